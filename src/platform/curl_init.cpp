/*
 * Runs libcurl's global setup once; concurrent callers wait until it is done.
 */
#include "platform/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace platform {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace platform

/*
 * Picks the temporary folder and builds each user's key holder name, such as "ktl_user:42" for id
 * 42.
 */
#include "models/accounts/passphrase_memory.h"

#include <cstdlib>

namespace models {

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

std::string UnlockedKeyHolder(int64_t ktlUserId) { return "ktl_user:" + std::to_string(ktlUserId); }

}  // namespace models

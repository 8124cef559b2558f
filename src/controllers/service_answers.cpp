/*
 * Holds the untemplated helpers that handlers use to read ids, settle on a valid HTTP status and
 * write an error body.
 */
#include "controllers/service_answers.h"

#include <charconv>

#include "framework/json_output.h"

namespace controllers {

int64_t ParseIntParam(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit: "12a" gives 12 but leaves ptr short of the
  // end, so the answer is 0.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

int ServiceStatus(int status) { return status >= 100 && status <= 599 ? status : 503; }

void WriteError(framework::Context& ctx, int status, const std::string& code, const std::string& description) {
  ctx.WriteJson(status, framework::ValidationError{code, description});
}

}  // namespace controllers

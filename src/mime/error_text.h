#pragma once
// Error texts that quote what came from outside (a header value, a server's
// reply, an address typed into an account) are logged by their callers, so
// the quote is bounded: a hostile or broken peer must not put a megabyte into
// one log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// The most of one input value an error text quotes.
inline constexpr size_t kMaxQuotedValue = 200;

// `text` when it is at most `limit` bytes; otherwise its first bytes up to
// `limit` (never ending inside a UTF-8 sequence), then "..." and the length
// in bytes of the whole, e.g. "abc... (1048576 bytes)".
std::string Excerpt(std::string_view text, size_t limit = kMaxQuotedValue);

// The value in double quotes with '"' and '\' escaped and control bytes and
// bytes outside ASCII as \xNN, its first `limit` bytes only when longer (as
// Excerpt marks it, outside the quotes).
std::string QuotedExcerpt(std::string_view text, size_t limit = kMaxQuotedValue);

}  // namespace mime

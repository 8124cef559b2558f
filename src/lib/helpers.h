#pragma once
// Small stateless helpers shared by every package: random texts (MIME
// boundaries, attachment ids, local API tokens), Message-ID helpers for
// sending and threading, and a few text and list utilities.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lib {

// (found, index of the first element equal to value, -1 when none).
// `list` must be a JSON array; anything else answers (false, -1). Equality is
// deep and type-sensitive: a number never equals a text.
std::pair<bool, int> InArray(const nlohmann::json& value, const nlohmann::json& list);

template <typename T>
std::pair<bool, int> InArray(const T& value, const std::vector<T>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

// "gmail", "yahoo", "hotmail", "outlook" or "other"; error "Invalid Email"
// unless the address holds exactly one "@".
ktl::Result<std::string> GetDomainFromEmailAddress(const std::string& email);

// Characters [start, start+length) of a UTF-8 text, counted in code points; an
// invalid byte counts as one character and comes out as U+FFFD.
std::string MultibyteSubstr(const std::string& text, int start, int length);

// n symbols of the 58-symbol alphabet (0-9, A-X, a-x) from the shared,
// non-cryptographic generator.
std::string GetRandomString(int n);

// A Message-ID without every "<", ">" and '"'.
std::string CleanMessageId(const std::string& message_id);

// "<" uuid "_" xid "@" domain ">", the domain after the last "@" of `email`
// (the whole argument when it has none).
std::string GenerateMessageId(const std::string& email);

// A References header split at single blanks, each piece cleaned; empty pieces
// are kept as empty entries.
std::vector<std::string> ReferenceMessageIds(const std::string& references);

// "ii_" + 9 + "_" + 16 symbols when inline, "f_" + 9 symbols otherwise, lower-cased.
std::string CreateAttachmentId(bool is_inline);

// A 33-symbol MIME boundary.
std::string CreateBoundary();

// The subject without one leading "fwd: ", "r: " or "re: " (any case).
std::string GetCleanConversationSubject(const std::string& subject);

// Downloads `url` into `file_path` (created or emptied). The response status
// is not examined: whatever body arrives is written. The server is chosen by
// the sender of a message, so the download is bounded: a body past
// `maxBytes`, a server that sends nothing for `stall` or takes longer than
// `connect` to accept fail it, and the partial file is removed.
ktl::Error SaveRemoteFile(const std::string& file_path, const std::string& url);

struct RemoteFileLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{60};
  uint64_t maxBytes = uint64_t{256} << 20;
  long maxRedirects = 10;
};
// Replaces the limits of later downloads (tests use small ones).
void SetRemoteFileLimits(const RemoteFileLimits& limits);

// n symbols of "abcdefghijklmnopqrstuvwxyz0123456789" from a cryptographically
// secure source: the local API tokens.
std::string RandStringBytesRmndr(int n);

// A new xid: 12 bytes of time, machine, process and counter as 20 lower-case
// base32hex characters.
std::string NewXid();

// Twelve bytes in an xid's text form: 20 lower-case base32hex characters.
std::string XidText(const uint8_t (&raw)[12]);

}  // namespace lib

#pragma once
// Armor headers, the armor reader and the blank trimmer shared by every part of
// the OpenPGP package.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ktlpgp::internal {

// The "Version" header every armored block of ours carries.
inline constexpr const char* kArmorVersion = "Kestrelle Version 1.3.0";
// Default of the "Comment" header (the product's web address); deployments
// replace it with SetArmorComment before the first block is written.
inline constexpr const char* kDefaultArmorComment = "https://kestrelle.com";

// The two headers ("Version", "Comment") of every armored block.
std::map<std::string, std::string> ArmorHeaders();

// Sets the "Comment" header value. Meant to be called once at start-up; safe
// to call from any thread.
void SetArmorComment(const std::string& comment);

// One decoded armored block.
struct ArmorBlock {
  std::string Type;                               // text between "-----BEGIN " and "-----"
  std::map<std::string, std::string> Headers;
  std::vector<uint8_t> Body;                      // the decoded data
};

// Why an armored block could not be read, for callers that word the
// failure their own way.
enum class ArmorFault {
  None,
  NoBlock,      // no begin line anywhere in the text
  BadChecksum,  // the body decodes, but not to what its checksum line says
  Damaged,      // anything else: bad Base64, missing or wrong end line, ...
};

// How many armor headers of a block are kept; further header lines are
// skipped.
inline constexpr size_t kMaxArmorHeaders = 64;

// Reads the first armored block found in the text. Any block type is
// accepted. A damaged body (bad Base64, checksum mismatch, missing end line)
// is an error.
ktl::Result<ArmorBlock> Unarmor(std::string_view text);

// The parts of the first armored block of a text, still encoded: what
// Unarmor reads, for callers that decode the body into a buffer of their own.
struct ArmorFrame {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string_view Body;      // the Base64 lines
  std::string_view Checksum;  // the four characters after "=", or empty
};
// On failure, fault (when given) tells why.
ktl::Result<ArmorFrame> FindArmor(std::string_view text, ArmorFault* fault = nullptr);
// Decodes the body into out, which has room for
// base::codec::Base64DecodedMaxSize(frame.Body.size()) bytes, checking the
// checksum in the same pass; answers the bytes written. On failure, fault
// (when given) tells why.
ktl::Result<size_t> DecodeArmorBody(const ArmorFrame& frame, uint8_t* out, ArmorFault* fault = nullptr);

// Removes every run of spaces and tabs that ends a line (before LF or at the
// end of the text). Blanks before the CR of a CRLF stay.
std::string TrimNewlines(const std::string& text);

}  // namespace ktlpgp::internal

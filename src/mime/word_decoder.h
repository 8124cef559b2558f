#pragma once
// Decoding of RFC 2047 encoded words ("=?charset?B|Q?text?=") in the header
// values of received mail. Lenient on purpose: a malformed word is left as it
// is in the output and never makes the value fail; only a charset that cannot
// be converted does.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mime {

class WordDecoder {
 public:
  // Converts the bytes of a word in a charset the decoder does not handle
  // itself (anything but UTF-8, US-ASCII and the ISO 8859 family) to UTF-8.
  // Gets the charset name in lower case.
  using CharsetHook = std::function<ktl::Result<std::string>(const std::string& charset, const std::string& bytes)>;
  CharsetHook CharsetReader;

  // The value with every well-formed encoded word decoded to UTF-8; white
  // space between two adjacent decoded words is dropped. Fails (with an empty
  // text) only when a word's charset cannot be converted.
  ktl::Result<std::string> DecodeHeader(const std::string& header) const;
};

// A charset converter for WordDecoder::CharsetReader over iconv: the whole
// text to UTF-8, or an error when iconv does not know the charset or a byte
// does not belong to it. Only plain charset names (letters, digits and
// "-_.:", at most 40 characters) reach iconv, so a name from a message cannot
// pass converter options ("//TRANSLIT") or pick a set by another syntax.
ktl::Result<std::string> IconvCharsetReader(const std::string& charset, const std::string& bytes);

// Standard Base64 with its "=" filling required: a whole number of
// four-character groups, "=" only as the last one or two characters. False
// (and `out` unspecified) for anything else.
bool DecodeStrictBase64(std::string_view text, std::string& out);

// The UTF-8 sequence that starts at text[i] (i < text.size()): its `size` in
// bytes (1 to 4) when well-formed, else the length of its maximal ill-formed
// subpart (at least 1), so that a reader moving on by `size` neither splits a
// character nor skips one.
struct Utf8Sequence {
  size_t size = 1;
  bool wellFormed = false;
};
Utf8Sequence Utf8SequenceAt(std::string_view text, size_t i);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string ValidUtf8(const std::string& text);

}  // namespace mime

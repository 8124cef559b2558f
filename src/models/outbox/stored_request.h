#pragma once
// A service record read back from its request file for posting, without its
// large texts: each attachment's content and each encrypted body stays in the
// file. The record is parsed with a marker in place of each of them, the
// small fields (recipients, passphrase) are read and changed as usual, and
// the post's body is the record's JSON text with each marker's text read
// from the file as it goes out. What the service receives is the same text
// the whole record would encode to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "ktl_api_sdk/client.h"

namespace models::outbox {

// A string longer than this (with its quotes) stays in the file.
inline constexpr size_t kLargeTextBytes = 4096;

class StoredRequest {
 public:
  StoredRequest() = default;
  StoredRequest(const StoredRequest&) = delete;
  StoredRequest& operator=(const StoredRequest&) = delete;
  ~StoredRequest();

  // Opens the file inside `root` (as the outbox reads its files) and reads
  // its structure; the error of a file that cannot be opened or read.
  ktl::Error Open(const std::string& root, const std::string& path);
  // The record with markers, or the reason it is not one JSON object (never
  // any of its text: the file carries the message).
  ktl::Result<nlohmann::json> Parse();
  // The text a value of the parsed record stands for: the value itself, or
  // for a marker the file's text it replaced.
  ktl::Result<std::string> Text(const std::string& value) const;
  // Takes the record's JSON text (with markers) as the post's body; the body
  // below streams it with each marker's text read from the file. The text is
  // wiped when this object goes.
  ktl::Error SetBody(std::string encoded);
  const ktl_api_sdk::BodySource& body() const { return source_; }
  // How many texts stayed in the file.
  size_t LargeTexts() const { return ranges_.size(); }

 private:
  struct Range {
    uint64_t offset = 0;  // the opening quote in the file
    uint64_t length = 0;  // with both quotes
  };
  struct Segment {
    bool fromFile = false;
    size_t textAt = 0;  // in body_, when not from the file
    Range range;        // when from the file
    uint64_t length = 0;
  };
  std::string Marker(size_t index) const;
  // The index of a marker's digits, when it is one of this file's.
  std::optional<size_t> MarkerIndex(const std::string& digits) const;
  ktl::Error ReadRange(const Range& range, std::string& out) const;
  long ReadAt(uint64_t offset, char* out, size_t len) const;

  base::Fd fd_;
  uint64_t size_ = 0;
  std::string token_;
  std::string small_;  // the file's text with markers
  std::vector<Range> ranges_;
  bool broken_ = false;  // a string that does not end
  std::string body_;
  std::vector<Segment> segments_;
  std::vector<uint64_t> starts_;  // each segment's offset in the body
  ktl_api_sdk::BodySource source_;
};

}  // namespace models::outbox

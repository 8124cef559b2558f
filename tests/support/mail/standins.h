#pragma once
// Stand-ins, on GMime, for what the MIME reader and the IMAP package will give
// the message store: the header envelope of a message, RFC 2047 decoding, the
// sending time, the address splitter, and the bodies and parts of a message.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/store/part_files.h"
#include "models/store/store_ports.h"

namespace kestrelle_test::mail {

// Headers given directly (names compared ASCII-case-insensitively).
class MapHeaderEnvelope : public models::MailHeaderEnvelope {
 public:
  MapHeaderEnvelope() = default;
  explicit MapHeaderEnvelope(std::map<std::string, std::string> headers);
  void Set(const std::string& name, const std::string& value);
  std::string Header(std::string_view name) const override;

 private:
  std::map<std::string, std::string> headers_;  // lower-case names
};

// The header of a message text parsed by GMime: first occurrence, unfolded,
// encoded words decoded.
class GMimeHeaderEnvelope : public models::MailHeaderEnvelope {
 public:
  static ktl::Result<std::unique_ptr<GMimeHeaderEnvelope>> Parse(const std::string& eml);
  std::string Header(std::string_view name) const override;

 private:
  MapHeaderEnvelope headers_;
};

ktl::Result<std::string> DecodeMailHeader(const std::string& value);
ktl::Result<models::TimeSent> ExtractEmailTimeSent(const std::string& date, const std::string& received);
ktl::Result<models::ParsedAddress> ParseImapEmailAddress(const std::string& text);

// The bodies and parts of a message text: the first text/plain and text/html
// parts that are not attachments, then inline parts and attachments in order.
ktl::Result<models::MailEnvelope> ParseMailEnvelope(const std::string& eml);

}  // namespace kestrelle_test::mail

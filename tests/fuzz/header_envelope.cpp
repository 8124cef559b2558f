// The header reader of the header pass over any header section a server may
// send: what the run stores from it (subject, sender, recipients, time sent,
// Message-ID) is read without crashing, is UTF-8, stays within a few times
// the section's bytes, and the Message-ID has the form the lookups compare:
// never empty, no brackets, quotes or line breaks, the same for the same
// section whether its lines end in LF or CRLF, and for a section without one
// the made id at the placeholder's domain.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "lib/helpers.h"
#include "mime/word_decoder.h"
#include "models/mail/header_envelope.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/message_sync.h"
#include "models/store/store_ports.h"
#include "support/html_audit/utf8_check.h"

namespace {

// The program's decoder hook: encoded words through the word decoder, a
// value it cannot decode kept as it came.
void InstallDecoder() {
  models::StorePorts ports = models::GetStorePorts();
  ports.DecodeMailHeader = [](const std::string& value) -> ktl::Result<std::string> {
    mime::WordDecoder decoder;
    decoder.CharsetReader = &mime::IconvCharsetReader;
    auto decoded = decoder.DecodeHeader(value);
    if (decoded.ok()) return decoded.value;
    return value;
  };
  models::SetStorePorts(std::move(ports));
}

const char* const kStored[] = {"Subject", "From", "To", "Cc", "Bcc", "Reply-To", "Date", "Received",
                               "Content-Type", "In-Reply-To", "References", "KTL-Message-ID",
                               "X-Microsoft-Original-Message-ID"};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What the run takes as the message's id: the cleaned header or the made one.
std::string MessageIdOf(const models::HeaderSection& h, const std::string& section, uint32_t size,
                        const std::string& placeholder) {
  auto id = lib::CleanMessageId(h.Raw("Message-ID"));
  return id.empty() ? models::SyntheticMessageId(section, size, placeholder) : id;
}

void CheckId(const std::string& id, const std::string& raw, const std::string& placeholderDomain) {
  FUZZ_CHECK(!id.empty());
  FUZZ_CHECK(id.find_first_of("<>\"\r\n") == std::string::npos);
  FUZZ_CHECK(fuzz::IsUtf8(id));
  if (lib::CleanMessageId(raw).empty()) {
    FUZZ_CHECK(id.size() == 64 + 1 + placeholderDomain.size());
    for (size_t i = 0; i < 64; ++i) FUZZ_CHECK(IsHex(id[i]));
    FUZZ_CHECK(id.substr(64) == "@" + placeholderDomain);
  } else {
    FUZZ_CHECK(id.size() <= 2 * raw.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (InstallDecoder(), true);
  (void)installed;
  const models::MessageSyncSettings config;
  // The store reads a section up to the run's cap; nothing longer reaches the reader.
  const std::string section = fuzz::Text(data, std::min(size, config.HeaderCap));
  const std::string domain = "kestrelle.invalid";
  const std::string placeholder = "no-message-id@" + domain;
  const uint32_t fetchedSize = static_cast<uint32_t>(section.size() * 3 + 7);

  auto parsed = models::HeaderSection::Parse(section);
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.err.Is(ktl::ErrorKind::MessageFailure));
    return 0;
  }
  const auto& h = *parsed.value;
  const size_t bound = 6 * section.size() + 64;
  for (const char* name : kStored) {
    const std::string value = h.Header(name);
    const std::string raw = h.Raw(name);
    FUZZ_CHECK(fuzz::IsUtf8(value));
    FUZZ_CHECK(fuzz::IsUtf8(raw));
    FUZZ_CHECK(value.size() <= bound);
    FUZZ_CHECK(raw.size() <= 2 * section.size());
  }

  const auto [name, address] = models::ParseImapEmailAddress(h.Header("From"));
  FUZZ_CHECK(fuzz::IsUtf8(name) && fuzz::IsUtf8(address));
  FUZZ_CHECK(name.size() + address.size() <= 2 * bound);

  const auto sent = models::ExtractEmailTimeSent(h.Header("Date"), h.Header("Received"));
  FUZZ_CHECK(sent.first == models::kUnreadableDate || (sent.first >= models::kUnreadableDate &&
                                                        sent.first <= int64_t{253402300799}));  // 9999-12-31
  if (h.Header("Date").empty() && h.Header("Received").empty()) FUZZ_CHECK(sent.first == 0);

  const std::string id = MessageIdOf(h, section, fetchedSize, placeholder);
  CheckId(id, h.Raw("Message-ID"), domain);
  // The same section read again gives the same id: a rerun finds its rows.
  {
    auto again = models::HeaderSection::Parse(section);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(MessageIdOf(*again.value, section, fetchedSize, placeholder) == id);
  }
  // A server that ends lines in LF and one that ends them in CRLF store one id.
  if (section.find('\r') == std::string::npos && section.find('\n') != std::string::npos) {
    std::string crlf;
    for (char c : section) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    auto other = models::HeaderSection::Parse(crlf);
    FUZZ_CHECK(other.ok());
    FUZZ_CHECK(MessageIdOf(*other.value, crlf, fetchedSize, placeholder) == id);
  }
  return 0;
}

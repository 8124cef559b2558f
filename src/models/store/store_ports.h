#pragma once
// What the message store calls in other packages: interface events, the JSON
// of messages and conversations, the single-message delete, and the
// mail-header readers of the MIME and IMAP code. Each is a settable function.
// The program installs its own at start-up: the events once the event hub
// runs (models::InstallEventPorts), the address splitter and the encoded-word
// decoder with the other mail operations (src/main, wiring.cpp). Tests install
// recording fakes (tests/support/mail). A port nothing installs (the
// formatters, the delete and the date reader, whose packages are not part of
// this build yet) logs "<name> not available in this build" at its call site
// and never reports success: formatters and the delete answer an error, the
// date reader answers an error and the message's time stays 0.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace models {

struct KtlEmail;
struct KtlEmailData;
struct EmailFolder;
struct KtlEmailConversationListItem;

// The parsed header of a received message as the MIME reader gives it: the
// first occurrence of a header with its encoded words decoded; "" when absent.
class MailHeaderEnvelope {
 public:
  virtual ~MailHeaderEnvelope() = default;
  virtual std::string Header(std::string_view name) const = 0;
};

// (Unix seconds, the date text used).
using TimeSent = std::pair<int64_t, std::string>;
// (display name, address).
using ParsedAddress = std::pair<std::string, std::string>;

struct StorePorts {
  // Publishes EMAIL_UPDATE / EMAIL_REMOVE for one copy.
  std::function<void(const KtlEmail&, const KtlEmailData&)> BroadcastEmailStatusNotification;
  // Publishes CONVERSATION_UPDATE for the conversation row id.
  std::function<void(int64_t)> BroadcastEmailConversationStatusNotification;
  // The list-row JSON of one message.
  std::function<ktl::Result<nlohmann::json>(const KtlEmail&, const EmailFolder&)> FormatKtlEmail;
  // The JSON of one conversation row, with the folder count shown for the folder.
  std::function<ktl::Result<nlohmann::json>(const KtlEmailConversationListItem&, const EmailFolder&, uint32_t)>
      FormatKtlEmailConversation;
  // Deletes one copy for good (copy, account directory name, publish EMAIL_REMOVE).
  std::function<ktl::Error(const KtlEmail&, const std::string&, bool)> DeleteSingleKtlEmail;
  // RFC 2047 decoding of a header value.
  std::function<ktl::Result<std::string>(const std::string&)> DecodeMailHeader;
  // The sending time from the Date header, else the last Received line.
  std::function<ktl::Result<TimeSent>(const std::string& date, const std::string& received)> ExtractEmailTimeSent;
  // Splits "Name <address>".
  std::function<ktl::Result<ParsedAddress>(const std::string&)> ParseImapEmailAddress;
};

// Installs the given ports; an empty member keeps the program's call site.
void SetStorePorts(StorePorts ports);
// The installed ports (empty members where none is installed).
StorePorts GetStorePorts();

// The calls through the ports.
namespace ports {
void BroadcastEmailStatusNotification(const KtlEmail& copy, const KtlEmailData& data);
void BroadcastEmailConversationStatusNotification(int64_t conversationId);
ktl::Result<nlohmann::json> FormatKtlEmail(const KtlEmail& copy, const EmailFolder& folder);
ktl::Result<nlohmann::json> FormatKtlEmailConversation(const KtlEmailConversationListItem& item,
                                                       const EmailFolder& folder, uint32_t folderCount);
ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish);
ktl::Result<std::string> DecodeMailHeader(const std::string& value);
ktl::Result<TimeSent> ExtractEmailTimeSent(const std::string& date, const std::string& received);
ktl::Result<ParsedAddress> ParseImapEmailAddress(const std::string& text);
}  // namespace ports

}  // namespace models

// A file of its own: the sync benchmark and the test's sync child link this
// alone, not the whole start-up that the rest of the wiring pulls in.
#include <string>
#include <utility>

#include "base/logs.h"
#include "main/wiring.h"
#include "mime/word_decoder.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/single_email_removal.h"
#include "models/reading/list_rows.h"
#include "models/store/store_ports.h"

namespace app::wiring {

void InstallSyncPorts() {
  models::StorePorts ports = models::GetStorePorts();
  ports.ParseImapEmailAddress = [](const std::string& text) -> ktl::Result<models::ParsedAddress> {
    return models::ParseImapEmailAddress(text);
  };
  // A value that cannot be decoded (a word in a character set we do not
  // convert) is logged and kept as it came, never dropped: the sender check
  // of the threading rule still finds the address in it.
  ports.DecodeMailHeader = [](const std::string& value) -> ktl::Result<std::string> {
    // Charsets beyond UTF-8, US-ASCII and ISO 8859 (windows-1252, say) go
    // through iconv.
    mime::WordDecoder decoder;
    decoder.CharsetReader = &mime::IconvCharsetReader;
    auto decoded = decoder.DecodeHeader(value);
    if (decoded.ok()) return decoded.value;
    base::logs::Error("decode mail header error", decoded.err.message());
    return value;
  };
  ports.ExtractEmailTimeSent = [](const std::string& date,
                                  const std::string& received) -> ktl::Result<models::TimeSent> {
    return models::ExtractEmailTimeSent(date, received);
  };
  ports.DeleteSingleKtlEmail = &models::DeleteSingleKtlEmail;
  ports.FormatKtlEmail = &models::FormatKtlEmail;
  models::SetStorePorts(std::move(ports));
}

}  // namespace app::wiring

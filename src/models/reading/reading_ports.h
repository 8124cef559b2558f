#pragma once
// What the message and conversation views call in packages that are not part
// of this build yet: the body download of a header-only copy, the completion
// of a service-held message, and the read-state action of a mailbox. Each is
// a settable function; one that nothing installs logs "<name> is not built
// yet" at its call site and answers an error, never success.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/store/ktl_email.h"

namespace models {

struct ReadingPorts {
  // Fetches the body of a header-only copy over IMAP and stores it; answers
  // the completed copy (no follow-up work started).
  std::function<ktl::Result<KtlEmail>(ServiceUser&, const KtlUser&, const EmailAccount&, const KtlEmail&)>
      DownloadPendingEmailByImap;
  // Completes a copy the service holds encrypted (changes the copy in place).
  std::function<ktl::Error(ServiceUser&, KtlEmail&)> SyncWithAPI;
  // The account's read-state action over message identifiers ("read" or not).
  std::function<ktl::Error(const EmailAccount&, const std::vector<std::string>&, const std::string&)> ReadUnreadEmails;
};

void SetReadingPorts(ReadingPorts ports);  // empty members keep what is installed
ReadingPorts GetReadingPorts();

namespace reading_ports {
ktl::Result<KtlEmail> DownloadPendingEmailByImap(ServiceUser& as, const KtlUser& user, const EmailAccount& account,
                                                 const KtlEmail& copy);
ktl::Error SyncWithAPI(ServiceUser& as, KtlEmail& copy);
ktl::Error ReadUnreadEmails(const EmailAccount& account, const std::vector<std::string>& ids, const std::string& mode);
}  // namespace reading_ports

}  // namespace models

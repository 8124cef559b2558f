#pragma once
// The IMAP connections of the e-mail accounts: one pool per account in a
// process-wide registry, the response budget all of an account's connections
// share, the dial-and-login each pool uses (LOGIN with the
// stored password, or XOAUTH2 with the stored token and one refresh), the
// tests that decide about reuse, the failed-login count with its interface
// event, the forgetting of all pools at sign-out, and the stand-alone check
// of incoming-server settings.
//
//   auto p = models::GetImapConnection(accountId);
//   if (p.err) return p.err;
//   auto c = p.value->Get();
//   if (c.err) return c.err;
//   c.value->Examine("INBOX");
//   c.value.Close();  // exactly once; the handle does it when it goes
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "imap/client.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_account.h"
#include "pool/pool.h"

namespace models {

using ImapPool = pool::Pool<imap::Client>;
using ImapConnection = pool::PooledConnection<imap::Client>;

// Deployment values the connection rules compare with (exactly, letter case
// included): the IMAP hosts with quirks, the provider catalogue's
// identifiers, and the mailbox of the diagnostic search.
struct ImapDeploymentSettings {
  std::string YahooImapHost = "imap.mail.yahoo.com";  // TLS 1.2 only, never reused
  std::string AolImapHost = "imap.aol.com";           // TLS 1.2 only, never reused
  std::string KestrelleImapHost = "imap.kestrelle.com";  // never reused
  std::string Office365ImapHost = "outlook.office365.com";   // expunges at once; Microsoft headers
  std::string OutlookImapHost = "imap-mail.outlook.com";     // expunges at once
  std::string YahooProviderId = "yahoo";
  std::string OutlookProviderId = "outlook";
  std::string AolProviderId = "aol";
  std::string HotmailProviderId = "hotmail";
  std::string GoogleProviderId = "googlemail";
  std::string DiagnosticMailbox = "INBOX";
};
ImapDeploymentSettings GetImapDeploymentSettings();
void SetImapDeploymentSettings(const ImapDeploymentSettings& settings);

// The account's pool. The account's settings must exist with
// IsAuthenticated 1 ("Invalid Email Settings" otherwise, checked on every
// call, also when the pool exists); an account that does not exist gets an
// error and no pool.
ktl::Result<std::shared_ptr<ImapPool>> GetImapConnection(int64_t emailAccountId);

// The budget the server responses read on the account's connections count
// against (its pool's and the others it opens), of
// imap::DefaultResponseLimits().AccountBytes.
std::shared_ptr<imap::ResponseBudget> ImapResponseBudget(int64_t emailAccountId);

// Sign-out: forgets every pool and closes it (idle connections now, lent
// ones when they come back).
void DeleteAllImapConnectionPools();

// Checks incoming-server settings: connects (verified TLS unless the label
// says plain/none or accept-all) and logs in. "Invalid incoming server." when
// the connection fails; the server's refusal when the login fails.
ktl::Error ValidateImapServer(int port, const std::string& host, const std::string& securityType,
                              const std::string& username, const std::string& password);

// "Imap Pool Connection: Total(a) Active(a-i) Idle(i)", the line every
// borrower logs after a borrow.
std::string ImapPoolCounts(const ImapPool& pool);

// The provider key for refreshing an XOAUTH2 account's token, from the
// settings' EmailProvider: "aol", "yahoo", "microsoft" (Hotmail or Outlook),
// "google", or "" for anything else.
std::string OauthRefreshProvider(const std::string& emailProvider);

// ---- what other parts of the program provide (set at start-up) ----

// Opens a stored e-mail password (the owner's service id, the stored text).
using EmailPasswordDecryptor = std::function<ktl::Result<std::string>(int64_t ktlUserId, const std::string& stored)>;
// nullptr restores the stand-in, which logs that decryption is not
// available in this build and answers an error.
void SetEmailPasswordDecryptor(EmailPasswordDecryptor decryptor);
// Opens a stored password through the decryptor above.
ktl::Result<std::string> DecryptEmailPasswordForImap(int64_t ktlUserId, const std::string& stored);

// Whether the program installed the decryptor above (the start-up's check
// that every port it can fill is filled).
bool EmailPasswordDecryptorInstalled();

// Tests: how many pools the registry holds.
size_t ImapConnectionPoolCount();

}  // namespace models

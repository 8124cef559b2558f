/*
 * Reads folder counts over a connection borrowed from the account's pool, and runs a logged test
 * search over a connection dialled for that one call. Both functions go through the same stages:
 * load stored state by account id, get a logged-in connection, select a mailbox with Examine, then
 * search. The order matters because an IMAP search acts on the mailbox currently selected. The
 * first stage that fails ends the call and later stages are not tried.
 */
#include "models/mail/imap_queries.h"

#include <sstream>

#include "base/logs.h"
#include "imap/client.h"
#include "models/accounts/email_settings.h"
#include "models/mail/imap_connection.h"
#include "sasl/sasl.h"

namespace models {

ktl::Result<ImapFolderCounts> GrabFolderStatus(const EmailAccount& account, const std::string& fullName) {
  const std::string tag = "GrabFolderStatus[" + account.EmailAccountEmail + "] " + fullName;
  // Loaded again by id, so the enabled flag comes from the store and not from the caller's copy. A
  // failed load and a disabled account give the same error.
  auto current = GetEmailAccountById(account.Id);
  if (current.err || current.value.EmailAccountEnabled == 0) return ktl::Error("Email account is not enabled.");

  base::logs::Info(tag, "Invoking GetImapConnection");
  auto pool = GetImapConnection(account.Id);
  if (pool.err) {
    base::logs::Error(tag, "GetImapConnection error", pool.err.message());
    return pool.err;
  }
  base::logs::Info(tag, "Invoking imapConnectionPool.Get()");
  auto conn = pool.value->Get();
  if (conn.err) {
    base::logs::Error(tag, "imapConnectionPool.Get error", conn.err.message());
    return conn.err;
  }
  // From here the handle gives the connection back on every way out.
  base::logs::Info(tag, ImapPoolCounts(*pool.value));

  // Examine selects read-only, so counting cannot change any flags. Both searches below run on
  // this selection.
  auto selected = conn.value->Examine(fullName);
  if (selected.err) {
    base::logs::Error(tag, "Folder selection error", selected.err.message());
    return selected.err;
  }
  // The two searches are independent and their results may overlap. A folder whose single message
  // is unread and marked \Deleted gives MailCount 0 and Unseen 1, so Unseen can exceed MailCount.
  auto undeleted = conn.value->UidSearch(imap::SearchKey::Undeleted());
  if (undeleted.err) {
    base::logs::Error(tag, "not deleted search error", undeleted.err.message());
    return undeleted.err;
  }
  auto unseen = conn.value->UidSearch(imap::SearchKey::Unseen());
  if (unseen.err) {
    base::logs::Error(tag, "unseen search error", unseen.err.message());
    return unseen.err;
  }
  return ImapFolderCounts{static_cast<uint32_t>(undeleted.value.size()), static_cast<uint32_t>(unseen.value.size())};
}

ktl::Error Search(const EmailAccount& account) {
  base::logs::Info("Imap search", "Search.Execute");
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  if (settings.err || settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  const EmailSettings& s = settings.value;
  const std::string address = s.IncomingServerHost + ":" + std::to_string(s.IncomingServerPort);

  // Tested before the port is cast to int for the dial: 1 and 65535 pass, 0 and 65536 end here as
  // BadInput without a connection attempt.
  if (s.IncomingServerPort <= 0 || s.IncomingServerPort > 65535) {
    base::logs::Info("DialTLS error at:", address);
    return ktl::Error(ktl::ErrorKind::BadInput, "dial tcp " + address + ": invalid port");
  }
  imap::DialOptions options;
  options.Host = s.IncomingServerHost;
  options.Port = static_cast<int>(s.IncomingServerPort);
  options.ImplicitTls = true;  // whatever the label says, and always verified
  options.Timeouts = mailtls::DefaultTimeouts();
  options.Budget = ImapResponseBudget(account.Id);  // shared with the account's pool
  auto client = imap::Client::Dial(options);
  if (client.err) {
    base::logs::Info("DialTLS error at:", address);
    return client.err;
  }
  base::logs::Info("Connected");
  imap::Client& c = *client.value;
  // Logged out on every way out.
  struct LogoutOnExit {
    // Borrowed from `client`, which is declared before `logout` and so destroyed after it; the
    // reference is still valid when the destructor runs.
    imap::Client& c;
    ~LogoutOnExit() { (void)c.Logout(); }  // the query's outcome is told already
  } logout{c};

  // Exactly 1 selects XOAUTH2; any other value means a password login.
  if (s.UseOauth == 1) {
    auto token = OpenOauthToken(s.AccessToken);
    // Holds either failure, opening the token or authenticating with it, so one block below
    // reports both.
    ktl::Error err = token.err;
    if (!err) {
      auto mechanism = sasl::NewXoauth2Client(s.IncomingUsername, token.value);
      err = c.Authenticate(*mechanism);
    }
    if (err) {
      base::logs::Error("Oauth failed:", err.message());
      return err;
    }
    base::logs::Info("NewXoauth2Client Authenticated");
  } else {
    auto password = DecryptEmailPasswordForImap(account.EmailAccountKtlUserId, s.IncomingPassword);
    if (password.err) {
      base::logs::Error("Netpgp decrypt email failed:", password.err.message());
      return password.err;
    }
    if (auto err = c.Login(s.IncomingUsername, password.value)) {
      base::logs::Error("Imap login err by username,password", err.message());
      return err;
    }
  }

  const std::string mailbox = GetImapDeploymentSettings().DiagnosticMailbox;
  auto status = c.Examine(mailbox);
  if (status.err) {
    base::logs::Error("Imap seq error ", status.err.message());
    return status.err;
  }
  base::logs::Info("inbox status", "name=" + status.value.Name, "messages=" + std::to_string(status.value.Messages),
                   "uidnext=" + std::to_string(status.value.UidNext),
                   "uidvalidity=" + std::to_string(status.value.UidValidity));

  // SINCE compares whole days and includes the day named, so a message from 17 July 2016 itself is
  // found.
  const auto criterion = imap::SearchKey::Since(2016, 7, 17);
  base::logs::Info("criteria", "since 2016-07-17 00:00:00 +0000 UTC", criterion.Text());
  auto uids = c.UidSearch(criterion);
  if (uids.err) {
    base::logs::Error("search error", uids.err.message());
    return uids.err;
  }
  std::ostringstream list;
  // A space goes before each UID except the first: 4, 7 and 9 are logged as "[4 7 9]", no matches
  // as "[]".
  for (size_t i = 0; i < uids.value.size(); ++i) list << (i ? " " : "") << uids.value[i];
  base::logs::Info("total mails", uids.value.size());
  base::logs::Info("seqNumbers", "[" + list.str() + "]");
  return {};
}

}  // namespace models

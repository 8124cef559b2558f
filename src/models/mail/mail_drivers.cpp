/*
 * Runs mail work over a user's accounts through one shared loop, ForEachEnabledEmailAccount, which
 * hands an account to one of two callbacks depending on its settings. The four drivers differ in
 * the callbacks they pass and in how they select accounts. Work runs on the calling thread, one
 * account after another, and its errors end in LogOutcome, so a driver's empty result does not
 * mean that the mail was fetched. InstallMailDrivers makes the drivers reachable as background
 * operations.
 */
#include "models/mail/mail_drivers.h"

#include <functional>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logs.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/jobs/background_operations.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace {

const char* Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// The event goes to the owner recorded in the account row, so callers pass no user id.
void BroadcastEmailAuthenticationFailed(const EmailAccount& account) {
  websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                nlohmann::json{{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                               {"data",
                                                {{"success", false},
                                                 {"email_account_id", account.Id},
                                                 {"email_address", account.EmailAccountEmail},
                                                 {"use_oauth", false}}}});
}

// Reads the account list with one query before the first callback. If that query fails, neither
// callback runs and the caller is not told; the log is the only trace.
void ForEachEnabledEmailAccount(int64_t userId, int64_t emailAccountId, bool primaryFirst,
                                const std::function<void(const EmailAccount&)>& unauthenticated,
                                const std::function<void(const EmailAccount&, const EmailSettings&)>& work) {
  std::map<std::string, std::string> filter{{"EmailAccountKtlUserId", std::to_string(userId)},
                                            {"EmailAccountEnabled", "1"}};
  // The id narrows the owner and enabled conditions rather than replacing them. Zero and negative
  // ids add nothing, so they select all the user's enabled accounts.
  if (emailAccountId > 0) filter["Id"] = std::to_string(emailAccountId);
  std::vector<std::string> sortby, order;
  if (primaryFirst) {
    sortby = {"EmailAccountIsPrimary"};
    order = {"desc"};
  }
  auto accounts = GetAllEmailAccount(filter, {}, sortby, order, 0, -1);
  if (accounts.err) {
    base::logs::Error("mail driver: accounts not read", accounts.err.message());
    return;
  }
  for (const auto& account : accounts.value.rows) {
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    // Settings that cannot be read say nothing about authentication, so neither callback is
    // called.
    if (settings.err) continue;
    // Only the value 1 counts as authenticated.
    if (settings.value.IsAuthenticated == 1) {
      work(account, settings.value);
    } else {
      unauthenticated(account);
    }
  }
}

namespace {

void BroadcastAuthenticationFailed(const EmailAccount& account) { BroadcastEmailAuthenticationFailed(account); }

void ForEachAccount(int64_t userId, int64_t emailAccountId, bool primaryFirst,
                    const std::function<void(const EmailAccount&)>& unauthenticated,
                    const std::function<void(const EmailAccount&, const EmailSettings&)>& work) {
  ForEachEnabledEmailAccount(userId, emailAccountId, primaryFirst, unauthenticated, work);
}

// Logs failures only; a success leaves no line here.
void LogOutcome(const char* what, const EmailAccount& account, const ktl::Error& err) {
  if (err) base::logs::Info(what, account.EmailAccountEmail, err.message());
}

}  // namespace

ktl::Error FetchAllEmailFolders(int64_t userId, bool fetchEmails, bool fetchHeadersOnly,
                                bool skipBroadcastAuthenticationFailure) {
  base::logs::Info("FetchAllEmailFolders.Exec skipBroadcastAuthenticationFailure",
                   Flag(skipBroadcastAuthenticationFailure));
  // One flag serves both rules. Starting as true, it silences every event; starting as false, it
  // lets the first unauthenticated account through and is then set. With accounts A
  // (authenticated), B and C (both not), only B is broadcast. Since the primary account comes
  // first, it is the one named if it is unauthenticated.
  bool reported = skipBroadcastAuthenticationFailure;
  ForEachAccount(
      userId, 0, true,
      [&](const EmailAccount& account) {
        if (reported) return;
        reported = true;
        BroadcastAuthenticationFailed(account);
      },
      [&](const EmailAccount& account, const EmailSettings& settings) {
        // Prefetching and IMAP idle stay off in this pass over all accounts; the single-account
        // driver lets its caller choose them.
        LogOutcome("FetchAllEmailFolders", account,
                   SyncFolders(account, settings, fetchEmails, false, fetchHeadersOnly, false, 0));
      });
  return {};
}

ktl::Error FetchAllEmailFoldersForEmailAccount(int64_t userId, int64_t emailAccountId, bool fetchEmails,
                                               bool prefetchNextEmails, bool startImaplIdle) {
  base::logs::Info("FetchAllEmailFoldersForEmailAccount.Exec", "ktlUserId", userId, "emailAccountId", emailAccountId,
                   "fetchEmails", Flag(fetchEmails), "prefetchNextEmails", Flag(prefetchNextEmails), "startImaplIdle",
                   Flag(startImaplIdle));
  // Only the account asked for: id 0 names none (it would select them all).
  if (emailAccountId <= 0) return {};
  // With the id in the filter there is no order to ask for, hence primaryFirst is false.
  ForEachAccount(userId, emailAccountId, false, BroadcastAuthenticationFailed,
                 [&](const EmailAccount& account, const EmailSettings& settings) {
                   LogOutcome("FetchAllEmailFoldersForEmailAccount", account,
                              SyncFolders(account, settings, fetchEmails, prefetchNextEmails, false, startImaplIdle, 0));
                 });
  return {};
}

ktl::Error FetchAllEmailFoldersStatus(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
  base::logs::Info("FetchAllEmailFoldersStatus[" + folderIdentifier + "]");
  // Unlike FetchAllEmailFolders, this sends one event for each unauthenticated account, with no
  // limit per call.
  ForEachAccount(userId, emailAccountId, true, BroadcastAuthenticationFailed,
                 [&](const EmailAccount& account, const EmailSettings& settings) {
                   LogOutcome("FetchAllEmailFoldersStatus", account,
                              SyncFoldersStatusByImapSearch(account, settings, folderIdentifier));
                 });
  return {};
}

ktl::Error FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
  ForEachAccount(userId, emailAccountId, true, BroadcastAuthenticationFailed,
                 [&](const EmailAccount& account, const EmailSettings& settings) {
                   base::logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername,
                                    account.Id);
                   auto folders = GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, folderIdentifier);
                   base::logs::Info("FetchAllEmails folder count", folders.size());
                   // SyncEmails answers an empty folder list with an error, so such an account is
                   // passed over first. The return leaves only this callback, and the loop goes on
                   // to the next account.
                   if (folders.empty()) {
                     base::logs::Info("skipping SyncEmails");
                     return;
                   }
                   // Both sequence bounds at 0 ask for the first batch, the newest messages,
                   // instead of a page further back. The three false flags mean no prefetch,
                   // bodies fetched along with headers, and no background download request.
                   LogOutcome("FetchAllEmails", account,
                              GetFolderSyncHooks().SyncEmails(account, settings, folders, 0, 0, false, false, false));
                 });
  return {};
}

// Assigns just these four fields inside the update callback and leaves the other operations as
// they are. A driver's parameters have to stay in step with the field it is assigned to.
void InstallMailDrivers() {
  UpdateBackgroundOperations([](BackgroundOperations& ops) {
    ops.EmailFetch.FetchAllEmails = FetchAllEmails;
    ops.EmailFetch.FetchAllEmailFoldersForEmailAccount = FetchAllEmailFoldersForEmailAccount;
    ops.EmailFetch.FetchAllEmailFolders = FetchAllEmailFolders;
    ops.EmailSync.FetchAllEmailFoldersStatus = FetchAllEmailFoldersStatus;
  });
}

}  // namespace models

#pragma once
// The drivers that turn a request for a user's mail into per-account work:
// the user's enabled accounts (primary first, or the one asked for), each
// account whose incoming server is not authenticated skipped and reported to
// its owner's interface (EMAIL_AUTHENTICATION_FAILED), the folder pass, the
// status refresh or the message synchronisation for the others. The outcome
// of the per-account work is logged, never answered: one account's failure
// does not stop the next.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"

namespace models {

// The common loop of the drivers: the user's enabled accounts (the one asked
// for when emailAccountId > 0), primary first when asked; accounts without
// settings skipped, unauthenticated ones to `unauthenticated`, the others to
// `work`.
void ForEachEnabledEmailAccount(int64_t userId, int64_t emailAccountId, bool primaryFirst,
                                const std::function<void(const EmailAccount&)>& unauthenticated,
                                const std::function<void(const EmailAccount&, const EmailSettings&)>& work);
// EMAIL_AUTHENTICATION_FAILED for the account, to its owner's interface.
void BroadcastEmailAuthenticationFailed(const EmailAccount& account);

// Folder pass of every account; at most one authentication event per call
// (none when skipBroadcastAuthenticationFailure).
ktl::Error FetchAllEmailFolders(int64_t userId, bool fetchEmails, bool fetchHeadersOnly,
                                bool skipBroadcastAuthenticationFailure);
// Folder pass of one account of the user.
ktl::Error FetchAllEmailFoldersForEmailAccount(int64_t userId, int64_t emailAccountId, bool fetchEmails,
                                               bool prefetchNextEmails, bool startImaplIdle);
// Status refresh of one account (0: all) and folder (empty: all).
ktl::Error FetchAllEmailFoldersStatus(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier);
// Message synchronisation of one account's (0: all) folders (empty identifier: all).
ktl::Error FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier);

// Installs the four drivers as the background operations of the e-mail
// fetch and sync workers.
void InstallMailDrivers();

}  // namespace models

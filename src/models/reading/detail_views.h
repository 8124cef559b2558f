#pragma once
// The two views the interface opens: one message in full, and one thread
// (conversation) with its newest message in full. Both act for the user
// whose request opened them (`as`): a copy, account or conversation of
// another user answers as a missing one (nothing).
//
// The message view completes a header-only copy, decrypts an encrypted one
// with the user's active private e-mail key (each time it is opened),
// re-verifies a detached signature once, sanitises the body with the
// message's inline parts mapped to their download routes, and fills the
// reply addresses, the sender's avatar, the attachments and the navigation.
// The thread view lists the newest 100 messages of the thread, oldest first,
// one copy per Message-ID (the current folder's, else the lowest id), the
// newest in full; opening it marks that newest message read in the
// background (on the account's executor, with ids only).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/accounts/email_account.h"
#include "models/accounts/service_tokens.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"

namespace models {

// At most this many messages of a thread are listed (the newest ones).
inline constexpr int64_t kThreadMessages = 100;
// A request file of an outgoing reply is read up to this size.
inline constexpr size_t kMaxRequestFileBytes = 1u << 20;

// The message view; an empty object when the copy has no content row;
// nothing when the account, the user, the folder or the body download is missing.
std::optional<nlohmann::json> FormatKtlEmailDetail(ServiceUser& as, const KtlEmail& copy,
                                                   const std::string& passphrase, const std::string& search,
                                                   int encryptedFolder);

// The thread view; nothing when the user has no local record or the account is another user's.
std::optional<nlohmann::json> FormatKtlEmailConversationDetail(ServiceUser& as,
                                                               const KtlEmailConversation& conversation,
                                                               const EmailAccount& account,
                                                               const KtlEmailConversationFolder& link,
                                                               const std::string& passphrase,
                                                               const std::string& search, int encryptedFolder,
                                                               EmailFolder folder);

// Tests: waits until the read-marking queued so far has run.
void WaitForReadMarking();

}  // namespace models

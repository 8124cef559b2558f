#pragma once
// Finished outgoing messages stored in a mailbox of the account's server
// with APPEND: one message (a sent copy or a draft filed in Sent or Drafts),
// or a list into one mailbox (the mail the service holds, into the inbox).
// Each message goes in the form it was sent in: PGP/MIME when it is
// encrypted, else the password-protected form, else the plain one (the
// choice the SMTP delivery makes), streamed from the message's pieces
// (smtp::Message::Pieces): the encrypted part is never copied beside a
// whole rendering.
//
// One store of the account is borrowed for the whole call and given back on
// every way out. The list is appended in order; the first refused APPEND
// ends the call with the server's error: the messages before it stay in the
// mailbox, the rest are not tried. Nothing is retried. The local store is
// not touched: the messages arrive there with the folder's next sync.
//
//   auto err = models::CopyEmailToImapFolder(account, settings, message, sent.FullName, {"\\Seen"});
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "smtp/message.h"

namespace models {

// What callers that must never store a message twice add.
struct CopyToImapOptions {
  // The mailbox is examined once and, before each APPEND, searched for the
  // message's Message-ID: a message found there (an earlier APPEND whose
  // answer was lost) is not appended again. A message without a Message-ID
  // is always appended.
  bool skipPresent = false;
  // Called with a message's position in the list once the mailbox holds it
  // (appended, or found there), before the next one is tried; the caller
  // records it so a later run does not append it again.
  std::function<void(size_t index)> stored = {};
};

// One message into `folderName` (a folder's FullName, used unchanged) with
// `flags` ("\\Seen", "\\Draft", or none). The settings are the account's; the
// APPEND needs nothing from them.
ktl::Error CopyEmailToImapFolder(const EmailAccount& account, const EmailSettings& settings, smtp::Message& message,
                                 const std::string& folderName, const std::vector<std::string>& flags,
                                 const CopyToImapOptions& options = {});

// Every message into `folderName`, one APPEND each in list order, each with
// `flags`. An empty list borrows a store and appends nothing.
ktl::Error CopyEmailsToImapFolder(const EmailAccount& account, std::vector<smtp::Message>& messages,
                                  const std::string& folderName, const std::vector<std::string>& flags,
                                  const CopyToImapOptions& options = {});

}  // namespace models

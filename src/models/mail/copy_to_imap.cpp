#include "models/mail/copy_to_imap.h"

#include <ctime>

#include "base/logs.h"
#include "imap/store.h"
#include "models/mail/folder_sync.h"

namespace models {
namespace {

// Appends the messages in order over one borrowed store; the first failure
// ends the run and is answered unchanged.
ktl::Error AppendAll(const EmailAccount& account, const std::vector<smtp::Message*>& messages,
                     const std::string& folderName, const std::vector<std::string>& flags,
                     const CopyToImapOptions& options, const std::string& prefix) {
  auto lease = BorrowImapStore(account.Id, prefix);
  if (lease.err) return lease.err;
  imap::Store& store = lease.value->Store();
  auto fail = [&](const std::string& text, const ktl::Error& err) {
    // A session that broke off mid-command is out of step: it goes back closed.
    if (err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
    base::logs::Error(prefix, text, folderName, err.message());
    return err;
  };

  bool examined = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    smtp::Message& m = *messages[i];
    bool present = false;
    if (options.skipPresent && !m.MessageId.empty()) {
      // SEARCH needs a selected mailbox; read-only is enough to look.
      if (!examined) {
        auto selected = store.Examine(folderName);
        if (selected.err) return fail("Imap folder selection error", selected.err);
        examined = true;
      }
      auto found = store.UidSearchHeader("Message-ID", "<" + m.MessageId + ">");
      if (found.err) return fail("Imap search error", found.err);
      present = !found.value.empty();
      if (present) base::logs::Info(prefix, "already in the folder, not appended again: uid", found.value.front());
    }
    if (!present) {
      // Streamed: the encrypted part goes from the message itself between
      // its rendered head and tail, never copied into a whole rendering.
      const smtp::RenderedPieces pieces = m.Pieces();
      // The machine's time of the APPEND is the message's internal date.
      if (auto err = store.AppendPieces(
              folderName, flags, [&pieces](const imap::PieceWriter& write) { return pieces.WriteTo(write); },
              std::time(nullptr)))
        return fail("Storing email to imap error", err);
    }
    if (options.stored) options.stored(i);
  }
  return {};
}

}  // namespace

ktl::Error CopyEmailToImapFolder(const EmailAccount& account, const EmailSettings& /*settings*/, smtp::Message& message,
                                 const std::string& folderName, const std::vector<std::string>& flags,
                                 const CopyToImapOptions& options) {
  const std::string prefix = "CopyEmailToImapFolder.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, "folderName", folderName);
  return AppendAll(account, {&message}, folderName, flags, options, prefix);
}

ktl::Error CopyEmailsToImapFolder(const EmailAccount& account, std::vector<smtp::Message>& messages,
                                  const std::string& folderName, const std::vector<std::string>& flags,
                                  const CopyToImapOptions& options) {
  const std::string prefix = "CopyEmailsToImapFolder.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, "folderName", folderName, "messages", messages.size());
  std::vector<smtp::Message*> list;
  list.reserve(messages.size());
  for (auto& m : messages) list.push_back(&m);
  return AppendAll(account, list, folderName, flags, options, prefix);
}

}  // namespace models

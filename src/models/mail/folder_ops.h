#pragma once
// Folder operations of an account: create, rename (with the folders below),
// remove (the folders below first) and empty the trash. Each runs on the
// server first, over one store borrowed for the whole operation and given
// back on every way out, then brings the folder rows and messages in line.
// No event is published: the next folder synchronisation refreshes the
// interface.
//
// Names come from the interface: one holding CR, LF or NUL is refused
// (BadInput) before anything is sent.
#include <optional>
#include <string>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder.h"

namespace models {

// Whether a folder name may go to the server (no CR, LF or NUL, not empty).
bool IsAcceptableFolderName(const std::string& name);

// CREATE of `name` below `parent` (or at the top), joined with the parent's
// delimiter ("/" when it has none); the inbox's delimiter "." turns every
// "/" into ".". Answers the new row; a CREATE that succeeded but whose row
// could not be written answers the write's error (the folder
// synchronisation adds the row later).
ktl::Result<EmailFolder> CreateFolder(const EmailAccount& account, const std::string& name,
                                      const std::optional<EmailFolder>& parent);
// RENAME; then the row and every descendant whose full name begins with the
// old one and a separator are rewritten in one transaction (a descendant
// that does not is left to the folder synchronisation).
ktl::Error RenameFolder(const EmailAccount& account, EmailFolder folder, const std::string& newName,
                        const std::optional<EmailFolder>& parent);
// DELETE of each descendant, parents first, each row removed after its
// DELETE; the first refusal stops with "sub folder deletion failed" (those
// before stay deleted on both sides). Then the folder itself.
ktl::Error RemoveFolder(const EmailAccount& account, const EmailFolder& folder);
// Every message of the trash marked \Deleted and expunged (only those UIDs
// where the server has UIDPLUS), then the folder owner's rows of it removed.
// An empty mailbox sends no STORE and keeps the rows.
ktl::Error EmptyTrashFolder(const EmailAccount& account, const EmailFolder& folder);

}  // namespace models

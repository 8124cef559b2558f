#pragma once
// The body pass of a message run, after its header pass over one folder: the
// full text of every message on the run's body list (UIDs whose copies were
// header-only) fetched in chunks, newest first, and each one completed:
//
// - a copy completed meanwhile (by the pending worker or an opening) only
//   gets its read state and conversation refreshed, and is announced;
// - a header-only copy is completed (DownloadPendingEmail); in conversation
//   view only for the first page of conversations of a first batch and for
//   conversations the header pass announced, the rest staying header-only
//   until they are needed;
// - a message without a copy in the folder is stored whole, and joins the
//   conversations of the stored messages related to it, as in the header
//   pass.
//
// The part files of every message of a fetched chunk are written first, then
// the rows of the whole chunk in one transaction (each message in a savepoint
// of its own); the files of what was not stored are removed, and events
// follow the commit. Meanwhile the next chunk is fetched and read by the MIME
// reader on the fetch's own thread, one chunk ahead at most.
//
// No failure of one message ends the pass; a failed command does, and the
// pass then reports that it did not go over its whole list.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "imap/store.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/mail/folder.h"

namespace models {

struct BodyPassInput {
  EmailAccount account;
  EmailSettings settings;
  KtlUser owner;
  EmailFolder folder;
  std::string prefix;
  bool firstBatch = false;
  std::vector<uint32_t> bodyList;
  std::set<int64_t> headerAnnounced;  // conversations the header pass announced
};

struct BodyPassOutcome {
  bool wentOverList = false;  // every chunk was fetched
  bool broken = false;        // the session was lost
};

BodyPassOutcome RunBodyPass(imap::Store& store, const BodyPassInput& input);

// The identifier (an xid's form) of the content row, and so of the part
// files, of a message stored by the body pass without a content row: derived
// from the account, the copy's folder and UID and the Message-ID, so that
// every attempt at the copy writes the same names.
std::string StableContentIdentifier(int64_t emailAccountId, int64_t folderId, uint32_t uid,
                                    const std::string& messageId);

}  // namespace models

#pragma once
// The files behind attachment rows: storing an upload as it arrives, and
// opening a stored file for a download only when it is one the program
// wrote itself.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "models/accounts/signature_attachment.h"
#include "models/store/email_attachment.h"

namespace models {

// The longest file name an upload keeps (bytes); the rest is cut.
inline constexpr size_t kMaxUploadNameBytes = 200;

// The part of an uploaded file's name after its last "/" or "\", cut to
// kMaxUploadNameBytes, with control characters as "_"; "file" when nothing
// usable is left ("", ".", "..").
std::string UploadBaseName(const std::string& name);

// How the stored files of one upload are named in their folder.
enum class UploadNaming {
  RandomSuffix,  // "<base><random digits>"
  AccountTime,   // "<account>_<unix seconds>_<base>", "<account>_<seconds>_<n>_<base>" when taken
};

struct StoredUpload {
  std::string path;
  uint64_t size = 0;
};

// Copies `in` into a new file of `dir` (0600, made with O_EXCL|O_NOFOLLOW, a
// fresh name when one is taken). Stops reading once `limit` + 1 bytes have
// come and then removes the file: that answers kind BadInput. A failed
// write removes the file as well.
ktl::Result<StoredUpload> StoreUpload(std::istream& in, const std::string& dir, const std::string& baseName,
                                      UploadNaming naming, int64_t accountId, uint64_t limit);

// The folder of signature files (the ktl_signature_attachment_dir setting),
// created 0700 when missing.
ktl::Result<std::string> SignatureAttachmentDir();

// The folders whose files attachment rows may name.
std::vector<std::string> EmailAttachmentRoots();
std::vector<std::string> SignatureAttachmentRoots();

struct ServedFile {
  base::Fd fd;
  uint64_t size = 0;
};

// Opens `path` for reading when it is a regular file, reached through no
// symbolic link, that lies inside one of `roots`; kind NotFound otherwise.
ktl::Result<ServedFile> OpenServedFile(const std::string& path, const std::vector<std::string>& roots);
// Removes `path` under the same conditions.
ktl::Error RemoveServedFile(const std::string& path, const std::vector<std::string>& roots);

// Whether the user with this service id owns the row: its uploader, or the
// owner of the account the row's message belongs to.
bool EmailAttachmentOwnedBy(const EmailAttachment& row, int64_t ktlUserId);
inline bool SignatureAttachmentOwnedBy(const SignatureAttachment& row, int64_t ktlUserId) {
  return ktlUserId != 0 && row.KtlUserId == ktlUserId;
}

}  // namespace models

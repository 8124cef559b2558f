#pragma once
// The parts of a received message on disk. When a body has been fetched, its
// plain text and HTML go to "<identifier>.text.txt" and "<identifier>.html.txt"
// in the account's mail folder, and every inline and attached part to the
// message's attachment folder "attachment/<identifier>"; three parts of
// protected mail become the message's encrypted-data, password and signature
// files instead of attachments. Parts of a message decrypted for display go
// to a private folder of their own that is emptied at start-up.
//
// Everything is written owner-only (folders 0700, files 0600). A part's name
// comes from the message: only a plain, bounded name of it reaches the disk,
// files are created anew (never through a link planted beside them), a body
// whose name is taken is written to a temporary file and renamed over it (a
// new name is written in place: no row names it before the rows stored after
// it), and a message completed again gets its attachment folder replaced
// whole. The temporary
// files and folders a run cut short left behind are removed by the first
// write into the account's folder.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "models/store/email_attachment.h"

namespace models {

// One inline or attached part as the MIME reader gives it.
struct MailPart {
  std::string FileName;       // as reported; may be empty or hostile
  std::string ContentId;      // the "Content-Id" header
  std::string XAttachmentId;  // the "X-Attachment-Id" header
  std::string Content;        // decoded bytes
};

// The bodies and parts of a received (or decrypted) message.
struct MailEnvelope {
  std::string Text;
  std::string HTML;
  std::vector<MailPart> Inlines;
  std::vector<MailPart> Attachments;
};

struct ProcessedParts {
  std::string HtmlPath;
  std::string Html;
  std::string TextPath;
  std::string Text;
  std::string EncryptedPath;
  std::string PasswordPath;
  std::string SignaturePath;
  std::string Signature;
  // FileName as reported (or "noname"), AttachmentPath, XAttachmentId and
  // Inline set; the caller fills EmailId, MessageId and KtlUserId.
  std::vector<EmailAttachment> Attachments;
};

// Names longer than this many bytes are shortened, keeping their extension.
inline constexpr size_t kMaxPartNameBytes = 180;

// At most this many inline and attached parts of one message are written
// (the first ones, inlines before attachments); the rest are logged and left
// out. Settable: SetMaxPartsPerMessage.
inline constexpr size_t kDefaultMaxPartsPerMessage = 10000;
size_t MaxPartsPerMessage();
void SetMaxPartsPerMessage(size_t limit);

// The plain name a reported part name is stored under: its last element at
// "/" and "\", control characters dropped, "", "." and ".." as "noname",
// shortened to kMaxPartNameBytes keeping the extension (never inside a UTF-8
// character).
std::string SafePartFileName(const std::string& reported);

// Removes what an open folder holds without following links (a link goes
// itself, never what it names); folders nested deeper than a part folder ever
// is are left. Answers the number of files removed.
int EmptyFolder(int fd, int depth = 0);
// The n-th name for a safe name already taken: "name.ext" -> "name (n).ext",
// shortened (keeping the extension) to stay within kMaxPartNameBytes.
std::string NumberedName(const std::string& name, int n);

// Writes the message's bodies and parts under the account's mail folder
// (framework setting ktl_mail_dir joined with `emailDir`). `emailDir` and
// `identifier` must be plain names, else an error and nothing is written.
// Otherwise it fails only when the mail folder cannot be used; a body or
// part that cannot be written is logged and left out.
ktl::Result<ProcessedParts> ProcessEmailParts(const MailEnvelope& envelope, const std::string& emailDir,
                                              const std::string& identifier, const std::string& prefix);

// ProcessEmailParts for the messages of one batch: the mail, account and
// attachment folders are opened by the first message that needs them and
// kept open for the rest (a writer is meant to live for one batch, not for
// a run: a folder replaced meanwhile is found again by the next writer).
// One thread at a time.
class PartFileWriter {
 public:
  PartFileWriter();
  ~PartFileWriter();
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;

  ktl::Result<ProcessedParts> Write(const MailEnvelope& envelope, const std::string& emailDir,
                                    const std::string& identifier, const std::string& prefix);

 private:
  std::string mailDir_, emailDir_;  // what account_ was opened for
  base::Fd account_, attachments_;
};

// The private folder of decrypted parts: $XDG_RUNTIME_DIR/<app name>/decrypted,
// else "decrypted" under the cache folder (AppUserCacheDir); created 0700.
ktl::Result<std::string> DecryptedPartsDir();
// Writes one part of a decrypted message to a new 0600 file
// "<safe name><random digits>" in the private folder, and answers its record.
ktl::Result<EmailAttachment> processEncryptedEmailsAttachment(const MailPart& part, const std::string& prefix,
                                                              int inlineFlag);
// Removes one file written by processEncryptedEmailsAttachment; a path
// outside the private folder is refused (BadInput).
ktl::Error RemoveDecryptedPart(const std::string& path);
// Empties the private folder (a missing one is left missing); answers the
// number of files removed.
ktl::Result<int> SweepDecryptedParts();

}  // namespace models

#pragma once
// The outgoing e-mail under construction: what the senders fill in and the
// renderings turn into MIME text. A Message owns its attachments and their
// content, all in memory, and belongs to one thread at a time.
//
// Three renderings: Bytes (plain: multipart/alternative, inside a
// multipart/mixed when there are attachments), EncryptedBytes (PGP/MIME
// after RFC 3156, framing the armored ciphertext in EncryptedParts) and
// SymmetricEncryptedBytes (the same with the password part added). None can
// fail: a CR, LF or NUL in a header value that is written unencoded is
// dropped, so no value can start a header or a part of its own. SendMail
// refuses such values before it connects (CheckHeaderValues).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace smtp {

// Which line ends quoted-printable text keeps as hard breaks (each written
// CRLF); any other CR is encoded "=0D".
enum class QpBreaks {
  LfAndCrlf,   // LF and CRLF (the composer's plain alternative)
  AnyLineEnd,  // LF, CRLF and a bare CR (the forms signatures are checked over)
};

// Quoted-printable (RFC 2045 6.7): "=", controls and 8-bit bytes as "=XX"
// (upper-case hex), a blank that ends a line encoded too, soft breaks keeping
// every line within 76 characters (an encoded byte is never split).
std::string QuotedPrintable(std::string_view s, QpBreaks breaks = QpBreaks::LfAndCrlf);

// One attachment part of an outgoing message.
struct Attachment {
  std::string Filename;      // base name of the source file; its extension chooses the media type
  std::string DisplayName;   // the name shown to the recipient; empty for parts added with Inline
  std::string Data;          // the content (bytes)
  bool Inline = false;       // disposition inline when set, attachment otherwise
  bool IsSignedAttachment = false;  // set exactly when DisplayName is "signature.asc"
  std::string XAttachmentId;  // written as X-Attachment-Id and Content-ID; empty means neither
};

// A display name and an address.
struct MailAddress {
  std::string Name;
  std::string Address;
};

// A rendering held as the pieces it is written in: the rendered text before
// the encrypted part, the encrypted part itself and the rendered text after
// it. Middle is a view of the message's EncryptedParts, not a copy: the
// message must outlive the pieces and stay unchanged. The plain form is all
// Head.
struct RenderedPieces {
  std::string Head;
  std::string_view Middle;
  std::string Tail;

  size_t size() const { return Head.size() + Middle.size() + Tail.size(); }
  // The pieces to `write` in order, empty ones left out; the first error of
  // `write` stops them and is returned. The same bytes at every call.
  ktl::Error WriteTo(const std::function<ktl::Error(std::string_view)>& write) const;
};

struct Message {
  MailAddress From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;  // written as a header only for drafts
  std::string ReplyTo;
  std::string Subject;
  std::string Body;          // the rich (HTML) body
  std::string TextBody;      // the plain alternative, already quoted-printable encoded
  std::string BodyContentType;
  // Every part in the order added, two files of the same base name included
  // (two pasted "image.png" keep their own content and Content-ID).
  std::vector<Attachment> Attachments;
  bool IsMixed = false;
  bool IsEncrypted = false;
  bool IsSymmetricEncrypted = false;
  bool IsDraft = false;
  std::string EncryptedParts;  // armored ciphertext of the encrypted forms
  std::optional<Attachment> PasswordAttachment;
  std::map<std::string, std::string> AdditionalHeaders;
  std::string HardcodedSentTime;  // a ready Date value; empty means the current time
  std::string MessageId;          // without angle brackets
  std::string ReplyToMessageId;   // without angle brackets; empty for a new message

  // Reads the whole file at `path` and adds it as an attachment named after
  // the path's base name. A read error is returned and nothing is added.
  ktl::Error Attach(const std::string& path, const std::string& display_name, const std::string& attachment_id,
                    bool is_inline);
  // An inline part without a display name.
  ktl::Error Inline(const std::string& path, const std::string& attachment_id);
  // Adds `content` under `filename` unchanged (no display name, no identifier).
  ktl::Error AttachBuffer(const std::string& filename, const std::string& content, bool is_inline);
  // To, then Cc, then Bcc, in their order, duplicates kept.
  std::vector<std::string> Tolist() const;

  // The plain form (headers and body, CRLF line ends).
  std::string Bytes() const;
  // The PGP/MIME form. Normalises the line ends of EncryptedParts to CRLF and
  // keeps the normalised text (a later rendering finds it done).
  std::string EncryptedBytes();
  // The PGP/MIME form plus the password part when PasswordAttachment is set.
  std::string SymmetricEncryptedBytes();
  // The length SymmetricEncryptedBytes would have, counted without
  // rendering (nor normalising) anything: a size check of a large message
  // needs no second copy of it.
  size_t SymmetricEncryptedSize() const;

  // The rendering SendMail sends (by the flags: PGP/MIME, the password form
  // or plain), handed to `write` in pieces, in order; the first error of
  // `write` stops it and is returned. The encrypted forms go out as a head,
  // EncryptedParts itself and a tail, so no whole copy of the message is
  // made (EncryptedParts is normalised as EncryptedBytes does); the plain
  // form in one piece. The same bytes as the rendering named by the flags.
  ktl::Error WriteTo(const std::function<ktl::Error(std::string_view)>& write);
  // The same rendering held as its pieces (see RenderedPieces), for a
  // writer that needs the length before the bytes, or the bytes twice.
  RenderedPieces Pieces();

  // The first header value written unencoded that holds a CR, LF or NUL,
  // named: "smtp: <field> holds a line break or NUL". Empty when none does.
  ktl::Error CheckHeaderValues() const;

 private:
  ktl::Error attach(const std::string& path, const std::string& display_name, bool is_inline,
                    const std::string& attachment_id);
  std::string encryptedForm(bool with_password);
};

// A fresh 33-symbol MIME boundary over 0-9, A-X and a-x. Safe from any thread.
std::string createBoundary();

// The From value: the address part in angle brackets (its local part quoted
// when it needs to be), preceded by the display name quoted or as RFC 2047
// encoded words.
std::string FormatAddress(const MailAddress& address);

namespace testing {
// Tests: boundaries come from `source` instead of the generator (nullptr
// restores the generator), so renderings can be compared byte for byte.
void SetBoundarySource(std::function<std::string()> source);
}  // namespace testing

}  // namespace smtp

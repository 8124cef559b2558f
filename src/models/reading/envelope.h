#pragma once
// The one reader of received MIME messages, for synchronised and decrypted
// mail alike: GMime parses, and this layer picks the bodies and parts and
// turns every text into UTF-8.
//
// Text bodies: the declared charset through iconv; a missing charset,
// us-ascii holding 8-bit bytes, an unknown charset or one the bytes do not
// fit are guessed (valid UTF-8 first, then uchardet), an HTML body also by its
// own <meta> charset; what stays invalid becomes U+FFFD. Nothing that leaves
// here is anything but UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/store/email_attachment.h"
#include "models/store/part_files.h"

namespace models {

// The parts of a decrypted message as they are stored.
struct KtlEmailParts {
  std::string Subject;
  std::string PlainTextMessage;  // already an HTML document
  std::string HtmlMessage;
  std::vector<EmailAttachment> Attachments;
};

struct EnvelopeLimits {
  size_t maxDepth = 64;  // multiparts nested deeper are not read further
};

// Text bytes as UTF-8, by the rules above. `declaredCharset` may be empty.
std::string TextToUtf8(std::string_view bytes, std::string_view declaredCharset, bool html);

// The bodies and parts of a raw message. Fails only when GMime finds no
// message at all.
ktl::Result<MailEnvelope> ReadEnvelope(std::string_view raw, const EnvelopeLimits& limits = {});

// True when the error's text holds "multiple Read calls return no data or
// error": a failure of a streaming reader that stopped handing out bytes.
bool isReadPartsError(const ktl::Error& err);

// The reader as synchronisation and decryption call it. GMime reads the bytes
// in one pass over memory and never fails that way; should such an error
// ever come, it is passed on as it is: the message is never rewritten to be
// read again (a reformatted text is no longer the message that was signed).
ktl::Result<MailEnvelope> EnMimeReadEnvelopeRetry(std::string_view raw);

// A decrypted message split into what is stored: the HTML body, the text body
// as an HTML document, and every inline part (then every attachment) written
// to the private folder of decrypted parts. A part named "OpenPGP_signature"
// is not kept. On a failure the files written so far are removed and the
// record's attachments are emptied, so nothing of a failed opening remains.
// The decrypted text is taken, and freed as soon as it is read: with the
// bodies made from it, it is the largest thing an opening holds.
ktl::Error ExtractNestedMailPartsByEnmime(KtlEmailParts& parts, std::string decrypted);

}  // namespace models

#pragma once
// The PGP/MIME payloads of outgoing mail: the inner MIME entity that the send
// path encrypts (to keys or with a password), and the detached signature of a
// signed body. The outer message is built by the message composer.
#include <string>

#include "base/error.h"
#include "smtp/message.h"

namespace lib {

// Lays out the body and the attachments of `message` as one MIME entity (CRLF
// line ends, a fresh boundary per call). Encrypts nothing itself; cannot fail.
std::string EncryptMessage(const smtp::Message& message);

// The armored detached "PGP SIGNATURE" of the body (made over its canonical
// form: trailing blanks removed, CRLF line ends). A wrong passphrase answers
// "Your passphrase might be wrong".
// `heldFor` as ktlpgp takes it: the holder the opened key stays open for.
ktl::Result<std::string> SignMessage(const std::string& rawMessageBody, const std::string& privateKey,
                                     const std::string& passphrase, const std::string& heldFor = {});

}  // namespace lib

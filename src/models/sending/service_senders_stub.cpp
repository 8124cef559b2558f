// Stand-ins until the service senders exist: each refuses, writing nothing.
#include "models/sending/service_senders.h"

namespace models {
namespace {
// The kind stays empty and the error alone marks the refusal, so a caller has to test `err`.
SendOutcome NotBuilt(const char* name) { return SendOutcome{"", ktl::Error(std::string(name) + " is not built yet")}; }
}  // namespace

// Same signature as the definition in service_senders.cpp: a program links one or the other, never
// both.
SendOutcome SendKtlEncryptedEmail(const EmailAccount&, const SendKtlEncryptedEmailRequest&, int64_t) {
  return NotBuilt("SendKtlEncryptedEmail");
}
SendOutcome SendKtlEncryptedEmailReply(const EmailAccount&, const SendKtlEncryptedEmailReplyRequest&, int64_t) {
  return NotBuilt("SendKtlEncryptedEmailReply");
}
// The request is not looked at, so an empty message password gets this same error.
SendOutcome SendKtlSymmetricEncryptedEmail(const EmailAccount&, const SendKtlEncryptedEmailRequest&, int64_t) {
  return NotBuilt("SendKtlSymmetricEncryptedEmail");
}
SendOutcome SendKtlSymmetricEncryptedEmailReply(const EmailAccount&, const SendKtlEncryptedEmailReplyRequest&, int64_t) {
  return NotBuilt("SendKtlSymmetricEncryptedEmailReply");
}

}  // namespace models

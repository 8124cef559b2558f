/*
 * Checks a mail's detached signature against the sender's public key, trying several forms of the
 * text because the signed bytes may differ from the text at hand. The sender's key comes from a
 * lookup function passed through every layer. Each attempt reports verified, not verified, or
 * retry, the last meaning that the key lookup failed and no verdict was reached; a retry ends the
 * whole run at once.
 */
#include "models/keys/mail_verify.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "ktlpgp/helper/helper.h"
#include "smtp/message.h"

namespace models {

// The service user is held by reference and must outlive the returned function; the person is
// copied, so later changes to it are not seen.
SenderKeyLookup ServiceSenderKeyLookup(ServiceUser& as, const KtlUser& current) {
  return [&as, current](const std::string& address) { return GetPublicKeyByEmail(current, as, address); };
}

VerifyOutcome VerifySignedMessage(const SenderKeyLookup& lookup, const std::string& message,
                                  const std::string& signature, const std::string& sender) {
  base::logs::Info("VerifySignedMessage.Exec len(message)", message.size());
  const PublicKeyLookup key = lookup(sender);
  // Without a key nothing can be checked. Failed is passed on as the retry mark, which separates a
  // lookup that failed from a sender who has no key.
  if (key.Key.empty()) return VerifyOutcome{false, ktl::Error("Invalid signature"), key.Failed};
  base::logs::Info("len(senderPublicKey)", key.Key.size());
  // The verifier takes its keys as a JSON array of Base64 texts, here with one entry.
  const std::string keys = nlohmann::json::array({base::codec::Base64Encode(key.Key)}).dump();
  auto ok = ktlpgp::helper::VerifyCleartextMessageArmored(keys, message, signature);
  if (ok.err) return VerifyOutcome{false, ok.err, false};
  if (ok.value) return VerifyOutcome{true, {}, false};
  return VerifyOutcome{false, ktl::Error("Invalid signature"), false};
}

RetryOutcome DoRetryVerifySignedMessage(const SenderKeyLookup& lookup, const std::string& raw,
                                        const std::string& signature, const std::string& sender) {
  base::logs::Info("DoRetryVerifySignedMessage len(rawMessage)", raw.size());
  struct Form {
    std::string text;
    const char* errorLabel;
    const char* successLabel;
  };
  const Form forms[] = {
      {raw, "Verification error", "Verification success"},
      // The signed bytes may be the part as it travelled; its bare CRs count
      // as line ends there.
      {smtp::QuotedPrintable(raw, smtp::QpBreaks::AnyLineEnd), "Verification error with quote printable",
       "Verification success with quote printable."},
  };
  for (const Form& f : forms) {
    const VerifyOutcome o = VerifySignedMessage(lookup, f.text, signature, sender);
    // Another form of the text cannot help while the key is unavailable, so this stops before
    // anything is logged as a bad signature.
    if (o.retry) return RetryOutcome{false, true};
    if (o.err) base::logs::Error(f.errorLabel, o.err.message());
    if (o.verified) {
      base::logs::Info(f.successLabel);
      return RetryOutcome{true, false};
    }
  }
  return RetryOutcome{};
}

// Makes up to four attempts: the raw text and its quoted-printable form, then both again with the
// outer line ends trimmed.
RetryOutcome RetryVerifySignedMessage(const SenderKeyLookup& lookup, const std::string& raw,
                                      const std::string& signature, const std::string& sender) {
  base::logs::Info("RetryVerifySignedMessage with raw message");
  const RetryOutcome first = DoRetryVerifySignedMessage(lookup, raw, signature, sender);
  if (first.verified || first.retry) return first;
  base::logs::Info("RetryVerifySignedMessage after trimming newlines to support legacy messages.");
  // Only CR and LF at the two ends go. For "\r\nHi\r\n" begin becomes 2 and end 4, leaving "Hi"; a
  // text of nothing but line ends becomes empty.
  size_t begin = 0, end = raw.size();
  while (begin < end && (raw[begin] == '\r' || raw[begin] == '\n')) ++begin;
  while (end > begin && (raw[end - 1] == '\r' || raw[end - 1] == '\n')) --end;
  return DoRetryVerifySignedMessage(lookup, raw.substr(begin, end - begin), signature, sender);
}

}  // namespace models

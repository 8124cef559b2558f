/*
 * Splits the recipient fields into parts, looks up the keys of all trimmed addresses in one call,
 * then counts how many recipients are verified and how many have a key. Those counts, the message
 * answered and, for a password-protected one, its stored recipients pick the form. The tests run
 * in order and the first that holds decides, so moving one changes the outcome.
 */
#include "models/outbox/send_form.h"

#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "models/outbox/recipient_info.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"

namespace models {
namespace {

constexpr const char* kFields[] = {"to", "cc", "bcc"};

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Parts of every non-empty field, in field order; empty parts stay.
std::vector<std::string> SplitFields(const std::map<std::string, std::string>& recipients) {
  std::vector<std::string> parts;
  for (const char* field : kFields) {
    auto it = recipients.find(field);
    if (it == recipients.end() || it->second.empty()) continue;
    const std::string& text = it->second;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return parts;
}

// A record that cannot be read counts as not protected, which leads the caller to
// "encrypted_emails".
bool IsPasswordProtectedServiceMessage(const KtlEmail& parent) {
  auto data = GetKtlEmailDataByMessageId(parent.EmailAccountId, parent.MessageId);
  if (!data.ok()) return false;
  return data.value.KtlApiEncryptedMessageType == "symmetric" ||
         (!data.value.EncryptedDataFileName.empty() && !data.value.PasswordDataFileName.empty());
}

}  // namespace

SendFormChoice ChooseSendForm(const KtlEmail* parent, const std::map<std::string, std::string>& recipients,
                              const PublicKeysLookup& lookup) {
  base::logs::Info("GetEncryptionTypeFromRecipients.Exec");
  const std::vector<std::string> parts = SplitFields(recipients);
  std::vector<std::string> addresses;
  addresses.reserve(parts.size());
  // addresses[i] is the trimmed form of parts[i]; the counting loop below relies on the shared
  // index.
  for (const auto& part : parts) addresses.push_back(TrimBlanks(part));

  PublicKeys found = lookup ? lookup(addresses) : PublicKeys{};
  if (found.Err) base::logs::Error("public key lookup error", found.Err.message());
  base::logs::Info("len(emailsPublicKeyHash)", found.Keys.size());

  SendFormChoice out;
  size_t n = 0, verified = 0, keyed = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    EmailRecipientInfo info = GetEmailRecipientInfoFromEmailsPublicKeyHash(parent, addresses[i], found.Keys);
    ++n;
    // Verified counts as keyed too, so n == keyed means nobody lacks a key. With three recipients,
    // two verified and one with only a local key, verified is 2 and keyed is 3: a reply becomes
    // "encrypted_replies", a new message "encrypted_emails".
    if (info.Verified) {
      ++verified;
      ++keyed;
    } else if (!info.PublicKey.empty()) {
      ++keyed;
    }
    out.Recipients[parts[i]] = std::move(info);
  }

  // Also holds with no parts at all, when both counts are 0.
  if (n == verified) {
    out.Form = "regular_encryption";
  } else if (!parent) {
    out.Form = "encrypted_emails";
  } else if (n == keyed) {
    out.Form = "encrypted_replies";
  } else if (IsPasswordProtectedServiceMessage(*parent)) {
    std::set<std::string> theirs;
    for (const auto& r : GetEmailRecipientsByMessageId(parent->MessageId)) theirs.insert(base::codec::AsciiLower(r.EmailAddress));
    // Counts parts, not distinct addresses, as n does: an address typed twice adds 2 to both, and
    // a single outsider or empty part keeps them apart.
    size_t among = 0;
    for (const auto& a : addresses)
      if (theirs.count(base::codec::AsciiLower(a))) ++among;
    out.Form = among == n ? "symmetric_encrypted_replies" : "encrypted_emails";
  } else {
    out.Form = "encrypted_emails";
  }
  return out;
}

SendFormChoice GetEncryptionTypeFromRecipients(const KtlUser& me, ServiceUser& as, const KtlEmail* parent,
                                               const std::map<std::string, std::string>& recipients) {
  return ChooseSendForm(parent, recipients,
                        [&](const std::vector<std::string>& addresses) { return GetPublicKeysByEmails(me, as, addresses); });
}

}  // namespace models

/*
 * Fronts the helper and crypto layers with functions over plain strings and records. A passphrase
 * is turned into bytes where the helper wants them, the helper does the work, and its result
 * returns on one of three paths: key results pass through JSON into a PGPKeyPair, decryption
 * results are picked apart field by field, and armored text or counts go back directly. Nothing is
 * kept here: the armor comment and the unlocked keys live in the layers below.
 */
#include "ktlpgp/ktlpgp.h"

#include "ktlpgp/crypto/unlocked_keys.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp {

namespace {

// Fields missing from the JSON keep their empty value.
template <typename T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing or null field leaves out as it was; a value of the wrong type throws. For IsSubKey,
  // null keeps false, while the string "yes" throws a json exception.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

ktl::Error Mapped(const ktl::Error& err) {
  // Gives callers one kind and one text to test for; other errors pass through untouched.
  if (helper::IsWrongPassphraseError(err)) return ktl::Error(ktl::ErrorKind::BadPassphrase, kWrongPassphrase);
  return err;
}

// Carries a map result into a record through its JSON form.
template <typename Record, typename Map>
ktl::Result<Record> ToRecord(const Map& map) {
  try {
    // Fields are matched by name alone: one the record doesn't read is dropped and one the map
    // lacks keeps its default, so a renamed key is lost without an error. Both conversions sit in
    // the try because either may throw.
    nlohmann::json j = map;
    return j.template get<Record>();
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("json: ") + e.what());
  }
}

template <typename Record, typename Map>
ktl::Result<Record> Finish(const ktl::Result<Map>& result, bool mapped) {
  // mapped is false for calls that unlock no existing key, such as generating one. The value is
  // read only once err is ruled out.
  if (result.err) return mapped ? Mapped(result.err) : result.err;
  return ToRecord<Record>(result.value);
}


// The decryption result carried into its record field by field; the message
// text is moved, not copied, since it may be large.
ktl::Result<DecryptedMessage> FinishDecryption(ktl::Result<nlohmann::json>&& result) {
  if (result.err) return Mapped(result.err);
  try {
    nlohmann::json& j = result.value;
    DecryptedMessage out;
    auto message = j.find("Message");
    // get_ref yields the string inside the JSON itself, so it can be moved out, and result is
    // spent afterwards. A Message that is missing or not a string leaves the text empty, while a
    // flag of the wrong type ends as an error.
    if (message != j.end() && message->is_string()) out.Message = std::move(message->get_ref<std::string&>());
    Take(j, "HasVerifiedSignature", out.HasVerifiedSignature);
    Take(j, "IsSigned", out.IsSigned);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("json: ") + e.what());
  }
}

}  // namespace

// Without internal:: the name would find this function and call itself endlessly.
void SetArmorComment(const std::string& comment) { internal::SetArmorComment(comment); }

void to_json(nlohmann::json& j, const PGPKeyPair& v) {
  j = nlohmann::json{{"KeyId", v.KeyId},           {"Fingerprint", v.Fingerprint}, {"PublicKey", v.PublicKey},
                     {"PrivateKey", v.PrivateKey}, {"UidEmails", v.UidEmails},     {"IsSubKey", v.IsSubKey}};
}

void from_json(const nlohmann::json& j, PGPKeyPair& v) {
  // Reset first, since Take skips absent fields and a reused v would keep its old values.
  v = PGPKeyPair{};
  Take(j, "KeyId", v.KeyId);
  Take(j, "Fingerprint", v.Fingerprint);
  Take(j, "PublicKey", v.PublicKey);
  Take(j, "PrivateKey", v.PrivateKey);
  Take(j, "UidEmails", v.UidEmails);
  Take(j, "IsSubKey", v.IsSubKey);
}

void to_json(nlohmann::json& j, const DecryptedMessage& v) {
  j = nlohmann::json{{"Message", v.Message}, {"HasVerifiedSignature", v.HasVerifiedSignature}, {"IsSigned", v.IsSigned}};
}

void from_json(const nlohmann::json& j, DecryptedMessage& v) {
  v = DecryptedMessage{};
  Take(j, "Message", v.Message);
  Take(j, "HasVerifiedSignature", v.HasVerifiedSignature);
  Take(j, "IsSigned", v.IsSigned);
}

void to_json(nlohmann::json& j, const EncryptMessage& v) { j = nlohmann::json{{"Message", v.Message}}; }

void from_json(const nlohmann::json& j, EncryptMessage& v) {
  v = EncryptMessage{};
  Take(j, "Message", v.Message);
}

ktl::Result<PGPKeyPair> AddUids(const std::string& privateKey, const std::string& passphrase,
                                const std::string& uidsJson) {
  return Finish<PGPKeyPair>(helper::AddUids(privateKey, helper::ToBytes(passphrase), uidsJson), true);
}

ktl::Result<PGPKeyPair> RemoveUids(const std::string& privateKey, const std::string& passphrase,
                                   const std::string& uidsJson) {
  return Finish<PGPKeyPair>(helper::RemoveUids(privateKey, helper::ToBytes(passphrase), uidsJson), true);
}

ktl::Result<PGPKeyPair> SyncUids(const std::string& privateKey, const std::string& passphrase,
                                 const std::string& addUidsJson, const std::string& removeUidsJson) {
  // The lists go in as add, then remove, though removal comes first in effect; both are strings,
  // so a swap would still compile.
  return Finish<PGPKeyPair>(
      helper::SyncUids(privateKey, helper::ToBytes(passphrase), addUidsJson, removeUidsJson), true);
}

ktl::Result<PGPKeyPair> ChangePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                                         const std::string& newPassphrase) {
  return Finish<PGPKeyPair>(helper::ChangePassphrase(privateKey, oldPassphrase, newPassphrase), true);
}

ktl::Result<DecryptedMessage> DecryptString(const std::string& armoredMessage, const std::string& privateKey,
                                            const std::string& passphrase, const std::string& heldFor) {
  return FinishDecryption(helper::DecryptString(armoredMessage, privateKey, helper::ToBytes(passphrase), heldFor));
}

ktl::Result<DecryptedMessage> DecryptStringWithMultipleKeys(const std::string& armoredMessage,
                                                            const std::string& privateKeysJson,
                                                            const std::string& senderPublicKeysJson,
                                                            const std::string& passphrase,
                                                            const std::string& heldFor) {
  // The helper takes the key lists first and the message fourth, unlike this function; the
  // compiler won't catch strings put in the wrong place.
  return FinishDecryption(helper::DecryptMessageArmored(privateKeysJson, senderPublicKeysJson,
                                                        helper::ToBytes(passphrase), armoredMessage, heldFor));
}

ktl::Result<EncryptMessage> EncryptAndSignString(const std::string& plainText, const std::string& publicKeysJson,
                                                 const std::string& privateKey, const std::string& passphrase,
                                                 const std::string& heldFor) {
  auto armored =
      helper::EncryptSignMessageArmored(publicKeysJson, privateKey, helper::ToBytes(passphrase), plainText, heldFor);
  // Signing opens the private key, so a wrong passphrase can turn up here, unlike in
  // EncryptString, which returns its error as it is.
  if (armored.err) return Mapped(armored.err);
  return EncryptMessage{std::move(armored.value)};
}

ktl::Result<EncryptMessage> EncryptString(const std::string& plainText, const std::string& publicKeysJson) {
  auto armored = helper::EncryptMessageArmored(publicKeysJson, plainText);
  if (armored.err) return armored.err;
  return EncryptMessage{std::move(armored.value)};
}

ktl::Result<PGPKeyPair> GenerateKeyPairWithUids(const std::string& uidsJson, const std::string& passphrase) {
  return Finish<PGPKeyPair>(helper::GenerateKey(uidsJson, helper::ToBytes(passphrase), "rsa", 4096), false);
}

ktl::Result<size_t> CountSecretKeys(const std::string& keyFile) {
  auto count = crypto::CountSecretKeysInBlocks(keyFile);
  if (count.err) return Mapped(count.err);
  return count;
}

ktl::Result<PGPKeyPair> ImportPrivateKey(const std::string& privateKey, const std::string& passphrase) {
  return Finish<PGPKeyPair>(helper::ImportPrivateKey(privateKey, helper::ToBytes(passphrase)), true);
}

ktl::Result<std::string> SignMessage(const std::string& privateKey, const std::string& passphrase,
                                     const std::string& text, const std::string& heldFor) {
  auto sig = helper::SignCleartextMessageArmored(privateKey, helper::ToBytes(passphrase), text, heldFor);
  // The signature already has the return type, so just the error needs changing.
  if (sig.err) return Mapped(sig.err);
  return sig;
}

ktl::Result<PGPKeyPair> VerifyPublicKey(const std::string& publicKey) {
  return Finish<PGPKeyPair>(helper::VerifyPublicKey(publicKey), false);
}

void DropUnlockedKeys(const std::string& heldFor) { crypto::unlocked_keys::Drop(heldFor); }

void RetainUnlockedKeys(const std::string& heldFor, const std::string& passphrase) {
  crypto::unlocked_keys::Retain(heldFor, helper::ToBytes(passphrase));
}

void DropAllUnlockedKeys() { crypto::unlocked_keys::DropAll(); }

size_t UnlockedKeyCount(const std::string& heldFor) {
  // An empty holder asks for the total, not for a holder with an empty name: with 3 keys open for
  // one holder and 2 for another, it gives 5.
  return heldFor.empty() ? crypto::unlocked_keys::Size() : crypto::unlocked_keys::Size(heldFor);
}

}  // namespace ktlpgp

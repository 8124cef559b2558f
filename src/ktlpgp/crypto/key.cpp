/*
 * Reads, generates, locks, unlocks and edits OpenPGP keys through RNP. A Key keeps exported
 * packets and the facts read from them, not library handles, so work that needs the library
 * imports the packets into a new RnpSession, acts there and has Describe export the outcome.
 * Locking, unlocking and user-id changes leave the original alone and return a new Key;
 * ClearPrivateParams instead strips the secret half in place. Armored input is looked up in the
 * key cache before it is parsed, and a damaged layout gets one repair attempt.
 */
#include "ktlpgp/crypto/key.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/key_cache.h"
#include "ktlpgp/internal/armor_headers.h"
#include "base/codec.h"
#include "ktlpgp/internal/rnp_session.h"

namespace ktlpgp::crypto {

using internal::LibError;
using internal::RnpKey;
using internal::RnpSession;
using internal::RnpString;
using internal::Passphrase;

namespace {

const char* kTooMany = "ktlpgp: the key contains too many entities";
const char* kNoEntity = "ktlpgp: the key does not contain any entity";
const char* kTooLarge = "ktlpgp: the key file is too large";
const char* kNotText = "ktlpgp: the key file holds binary data outside its armored blocks";
const char* kInvalidUid = "user id field contained invalid characters";
const char* kLastUid = "ktlpgp: a key must keep at least one user id";
const char* kNoUserId = "ktlpgp: invalid uid format";

// Strips spaces and tabs only; a text of nothing else becomes empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits a user id at its brackets: "Ann (work) <mail>" gives Name "Ann", Comment "work" and Email
// "mail". Without angle brackets Email stays empty, and a bare address ends up in Name.
Identity ParseUserId(const std::string& text) {
  Identity id;
  id.UserId = text;
  size_t lt = text.find('<');
  size_t gt = lt == std::string::npos ? std::string::npos : text.find('>', lt);
  if (lt != std::string::npos && gt != std::string::npos) id.Email = text.substr(lt + 1, gt - lt - 1);
  size_t lp = text.find('(');
  size_t rp = lp == std::string::npos ? std::string::npos : text.find(')', lp);
  // Parentheses count as a comment only before the '<'; later ones are ignored.
  if (lp != std::string::npos && rp != std::string::npos && (lt == std::string::npos || lp < lt)) {
    id.Comment = text.substr(lp + 1, rp - lp - 1);
  }
  // npos is the largest size_t, so min picks whichever bracket exists, and with neither the whole
  // text becomes the name.
  id.Name = Trim(text.substr(0, std::min(lp, lt)));
  return id;
}

// The library lists user attributes (photo ids) among the user ids; they
// carry no name or e-mail and take no part in user-id handling.
bool IsUserIdAt(rnp_key_handle_t primary, size_t i) {
  internal::RnpUid uid;
  // An entry that cannot be looked up counts as no user id, so callers pass over it.
  if (rnp_key_get_uid_handle_at(primary, i, uid.out()) != RNP_SUCCESS) return false;
  uint32_t type = 0;
  return rnp_uid_get_type(uid.get(), &type) == RNP_SUCCESS && type == RNP_USER_ID;
}

// How many user ids (not counting user attributes) the key has.
size_t UserIdCount(rnp_key_handle_t primary) {
  size_t count = 0;
  rnp_key_get_uid_count(primary, &count);
  size_t ids = 0;
  for (size_t i = 0; i < count; ++i) ids += IsUserIdAt(primary, i) ? 1 : 0;
  return ids;
}

// Reads every fact the package needs of the primary key held in the session.
ktl::Result<Key> Describe(const RnpSession& session, const std::string& fingerprint) {
  RnpKey primary = session.Locate(fingerprint);
  if (!primary) return ktl::Error(kNoEntity);
  Key key;
  Entity& e = key.entity;
  e.fingerprint = fingerprint;
  bool secret = false;
  bool protectedKey = false;
  rnp_key_have_secret(primary.get(), &secret);
  e.hasPrimarySecret = secret;
  if (secret) {
    rnp_key_is_protected(primary.get(), &protectedKey);
    e.primaryEncrypted = protectedKey;
  }

  // Keeps the latest end of validity among the primary key and the subkeys that may encrypt. It
  // stays 0 when none qualifies, which IsExpired reads as expired.
  auto considerEncryption = [&e](rnp_key_handle_t h) {
    bool canEncrypt = false;
    if (rnp_key_allows_usage(h, "encrypt", &canEncrypt) != RNP_SUCCESS || !canEncrypt) return;
    uint64_t till = 0;  // 0 when never valid; revocations and expiry count
    if (rnp_key_valid_till64(h, &till) != RNP_SUCCESS) return;
    e.encryptionValidTill = std::max(e.encryptionValidTill, till);
  };
  considerEncryption(primary.get());
  bool anySecret = secret;
  for (RnpKey& sub : internal::Subkeys(primary.get())) {
    bool subSecret = false;
    rnp_key_have_secret(sub.get(), &subSecret);
    if (subSecret) {
      bool subProtected = false;
      rnp_key_is_protected(sub.get(), &subProtected);
      // Only secret subkeys get an entry, so the size of this list is also their number;
      // ClearPrivateParams counts on that.
      e.subkeySecretEncrypted.push_back(subProtected);
      anySecret = true;
    }
    considerEncryption(sub.get());
  }

  size_t uids = 0;
  rnp_key_get_uid_count(primary.get(), &uids);
  for (size_t i = 0; i < uids; ++i) {
    // Keeps photo ids out of identities, so GetUidEmails has no entries for them.
    if (!IsUserIdAt(primary.get(), i)) continue;
    RnpString uid;
    if (rnp_key_get_uid_at(primary.get(), i, uid.out()) == RNP_SUCCESS) e.identities.push_back(ParseUserId(uid.str()));
  }

  auto pub = internal::ExportKey(primary.get(), false);
  if (pub.err) return pub.err;
  e.publicPackets = std::move(pub.value);
  // One secret part, even a subkey under a public primary key, is enough for packets to hold the
  // secret export. With none, packets and publicPackets are the same bytes.
  if (anySecret) {
    auto sec = internal::ExportKey(primary.get(), true);
    if (sec.err) return sec.err;
    e.packets = std::move(sec.value);
  } else {
    e.packets = e.publicPackets;
  }
  return key;
}

// Opens a session holding exactly one key; answers the primary fingerprint.
ktl::Result<std::string> LoadSingle(RnpSession& session, const Bytes& packets) {
  // A session that failed to open is reported before anything is imported into it, and empty input
  // gets the package's own message instead of a library error.
  if (session.status()) return session.status();
  if (packets.empty()) return ktl::Error(kNoEntity);
  if (auto err = session.Import(packets)) return err;
  std::vector<std::string> primaries = session.PrimaryFingerprints();
  // Counts primary keys only, so a key with several subkeys still passes as one.
  if (primaries.size() > 1) return ktl::Error(kTooMany);
  if (primaries.empty()) return ktl::Error(kNoEntity);
  return primaries.front();
}

// The secret key and its subkeys of the session, exported and read back.
ktl::Result<Key> Reread(const RnpSession& session, const std::string& fingerprint) {
  RnpKey primary = session.Locate(fingerprint);
  if (!primary) return ktl::Error(kNoEntity);
  auto bytes = internal::ExportKey(primary.get(), true);
  if (bytes.err) return bytes.err;
  // Parsing the exported bytes in another session makes the returned facts describe what was
  // really written out, not the state of this session.
  auto key = NewKey(bytes.value);
  internal::Wipe(bytes.value);
  return key;
}

// The explicit length 5 brings the NUL into the set; without it the string would stop short of it.
// The other four are the delimiters ParseUserId splits at, so a part containing one could not be
// read back as it was given.
bool HasBadCharacters(const std::string& s) {
  return s.find_first_of(std::string("()<>\0", 5)) != std::string::npos;
}

// Removes from the key every user id whose e-mail is exactly one of the given.
ktl::Error RemoveByEmail(rnp_key_handle_t primary, const std::vector<models::PGPKeyUid>& ids) {
  // Only Email decides, compared byte for byte, so case matters; Name and Comment of the given ids
  // play no part.
  for (const auto& id : ids) {
    size_t count = 0;
    rnp_key_get_uid_count(primary, &count);
    // Runs from the last index down because a removal shifts the entries behind it. With three
    // user ids i takes 2, 1, 0, and removing 2 leaves 1 and 0 where they were.
    for (size_t i = count; i-- > 0;) {
      if (!IsUserIdAt(primary, i)) continue;
      RnpString text;
      if (rnp_key_get_uid_at(primary, i, text.out()) != RNP_SUCCESS) continue;
      if (ParseUserId(text.str()).Email != id.Email) continue;
      internal::RnpUid uid;
      if (rnp_key_get_uid_handle_at(primary, i, uid.out()) != RNP_SUCCESS) continue;
      rnp_result_t rc = rnp_uid_remove(primary, uid.get());
      if (rc != RNP_SUCCESS) return LibError(rc);
    }
  }
  return {};
}

// Adds the ids in the given order, each after removing entries of identical text, so a repeated id
// ends up on the key once. The first failure stops the loop with earlier ids already added;
// ChangeUids then returns the error and drops the session, so no half-changed key gets out.
ktl::Error AddIds(rnp_key_handle_t primary, const std::vector<models::PGPKeyUid>& ids) {
  for (const auto& id : ids) {
    auto text = FormUserId(id.Name, id.Comment, id.Email);
    if (text.err) return text.err;
    // A user id with the same text is replaced, certifications included.
    size_t count = 0;
    rnp_key_get_uid_count(primary, &count);
    for (size_t i = count; i-- > 0;) {
      // Photo ids are passed over, so replacing a user id does not touch them.
      if (!IsUserIdAt(primary, i)) continue;
      RnpString existing;
      if (rnp_key_get_uid_at(primary, i, existing.out()) != RNP_SUCCESS || existing.str() != text.value) continue;
      internal::RnpUid uid;
      if (rnp_key_get_uid_handle_at(primary, i, uid.out()) != RNP_SUCCESS) continue;
      rnp_result_t rc = rnp_uid_remove(primary, uid.get());
      if (rc != RNP_SUCCESS) return LibError(rc);
    }
    // Certify and sign flags on the new self-signature.
    rnp_result_t rc = rnp_key_add_uid(primary, text.value.c_str(), "SHA256", 0, 0x03, false);
    if (rc != RNP_SUCCESS) return LibError(rc);
  }
  return {};
}

// Runs the user-id changes on an unlocked working copy and locks the result.
ktl::Result<Key> ChangeUids(const Key& locked, const Bytes& passphrase, const std::vector<models::PGPKeyUid>& add,
                            const std::vector<models::PGPKeyUid>& remove) {
  // Unlock refuses a public key, a key that is not fully locked and a wrong passphrase, so no user
  // id is changed without the passphrase that locks the result again.
  auto unlocked = locked.Unlock(passphrase);
  if (unlocked.err) return unlocked.err;
  // Refuses a bad addition before the session is opened or a user id removed.
  for (const auto& id : add) {
    if (HasBadCharacters(id.Name) || HasBadCharacters(id.Comment) || HasBadCharacters(id.Email)) {
      return ktl::Error(kInvalidUid);
    }
  }
  RnpSession session;
  auto fp = LoadSingle(session, unlocked.value.entity.packets);
  if (fp.err) return fp.err;
  RnpKey primary = session.Locate(fp.value);
  if (!primary) return ktl::Error(kNoEntity);
  // New self-signatures take their creation time from the session, so it has to follow the package
  // clock before AddIds signs.
  if (rnp_set_timestamp(session.ffi(), static_cast<uint64_t>(GetUnixTime())) != RNP_SUCCESS) {
    return ktl::Error("openpgp: unable to set the time");
  }
  // Removal comes first so that an e-mail in both lists ends up with its new user id; the other
  // way round the addition would be removed again.
  if (auto err = RemoveByEmail(primary.get(), remove)) return err;
  if (auto err = AddIds(primary.get(), add)) return err;
  // A key without user ids cannot be read back by OpenPGP implementations.
  if (UserIdCount(primary.get()) == 0) return ktl::Error(kLastUid);
  // Lock works on a Key, not on a session, so the changed key is exported and read back first.
  auto changed = Reread(session, fp.value);
  if (changed.err) return changed.err;
  return changed.value.Lock(passphrase);
}

}  // namespace

// packets may hold secret key material, so it is overwritten before its memory is released;
// publicPackets needs no such care.
Key::~Key() {
  internal::Wipe(entity.packets);
}

std::string UidEmailsJson(const std::vector<std::string>& emails) {
  // No e-mails give the JSON literal null, not an empty array. Otherwise the result is a compact
  // array on one line.
  if (emails.empty()) return "null";
  // User ids of keys made elsewhere may hold bytes that are not UTF-8 (old
  // keys in Latin-1); they become U+FFFD rather than failing the summary.
  return nlohmann::json(emails).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the non-empty parts with single spaces, the reverse of ParseUserId: name "Ann", no comment
// and e-mail "mail" give "Ann <mail>". Three empty parts give an empty text without an error,
// which generateKey has to catch itself.
ktl::Result<std::string> FormUserId(const std::string& name, const std::string& comment, const std::string& email) {
  if (HasBadCharacters(name) || HasBadCharacters(comment) || HasBadCharacters(email)) return ktl::Error(kInvalidUid);
  std::string out = name;
  if (!comment.empty()) {
    if (!out.empty()) out += " ";
    out += "(" + comment + ")";
  }
  if (!email.empty()) {
    if (!out.empty()) out += " ";
    out += "<" + email + ">";
  }
  return out;
}

// The session ends with this call; what the Key keeps are exported packets and copied facts. Input
// with no key, or with more than one primary key, is an error.
ktl::Result<Key> NewKey(const Bytes& packets) {
  RnpSession session;
  auto fp = LoadSingle(session, packets);
  if (fp.err) return fp.err;
  return Describe(session, fp.value);
}

namespace {

// Whether needle (lower-case) occurs in text, ASCII letters compared without
// regard to case.
bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  // Tries each start at which the needle still fits. Only the text is lowered, so an upper-case
  // letter in the needle would never match.
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < needle.size() && base::codec::AsciiLower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

// Calls f with every non-empty line of an LF-separated text, in order. The
// text may be a long damaged key from outside: it is walked, never held line
// by line.
template <typename F>
void ForEachNonEmptyLine(std::string_view text, F&& f) {
  size_t start = 0;
  // A text ending in LF leaves start equal to its size, where substr still gives an empty view and
  // the loop then ends. "a\n\nb" calls f with "a" and "b".
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

// Repairs the layout of armored text. Outer line breaks are cut off and CR LF or lone CR become
// LF. If a version or comment header is found and there are more than four lines, the blank lines
// are dropped too and a single one is put back between the headers and the Base64.
std::string FormatInvalidArmoredKey(const std::string& armored) {
  const size_t b = armored.find_first_not_of("\r\n");
  const size_t e = armored.find_last_not_of("\r\n");
  const std::string_view text =
      b == std::string::npos ? std::string_view() : std::string_view(armored).substr(b, e - b + 1);
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      // Skipping the LF of a CR LF pair keeps one break from becoming two, which would put a blank
      // line after every line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  size_t lineCount = 0;
  ForEachNonEmptyLine(normalised, [&lineCount](std::string_view) { ++lineCount; });
  // Starts at 1 for the begin line. With both headers present it reaches 3, the index of the first
  // line after them.
  size_t headerCount = 1;
  if (ContainsIgnoringCase(armored, "version:")) ++headerCount;
  if (ContainsIgnoringCase(armored, "comment:")) ++headerCount;
  // Without a known header there is no telling where the body starts, and a very short text is not
  // worth rebuilding; both keep their blank lines.
  if (lineCount <= 4 || headerCount == 1) return normalised;
  std::string out;
  // Dropping blank lines only shortens the text, and the one put back adds at most a single
  // character.
  out.reserve(normalised.size() + 1);
  size_t i = 0;
  ForEachNonEmptyLine(normalised, [&](std::string_view line) {
    if (i > 0) out += (i == headerCount) ? "\n\n" : "\n";
    out += line;
    ++i;
  });
  return out;
}

// Goes through the packets, so all facts are read anew and not copied; a Key without packets gives
// an error.
ktl::Result<Key> Key::Copy() const {
  auto bytes = Serialize();
  if (bytes.err) return bytes.err;
  return NewKey(bytes.value);
}

// True only if the primary key and each secret subkey are encrypted. A key with some parts
// encrypted and others open is neither locked nor unlocked, so this is not the negation of
// IsUnlocked. For a public key the value is true beside an error, so err has to be checked first.
ktl::Result<bool> Key::IsLocked() const {
  if (!entity.hasPrimarySecret) return ktl::Result<bool>(true, ktl::Error("ktlpgp: a public key cannot be locked"));
  for (bool encrypted : entity.subkeySecretEncrypted) {
    if (!encrypted) return false;
  }
  return entity.primaryEncrypted;
}

// The mirror of IsLocked: one encrypted part makes it false, and a public key again yields an
// error beside the value true.
ktl::Result<bool> Key::IsUnlocked() const {
  if (!entity.hasPrimarySecret) return ktl::Result<bool>(true, ktl::Error("ktlpgp: a public key cannot be unlocked"));
  for (bool encrypted : entity.subkeySecretEncrypted) {
    if (encrypted) return false;
  }
  return !entity.primaryEncrypted;
}

ktl::Result<Key> Key::Lock(const Bytes& passphrase) const {
  auto unlocked = IsUnlocked();
  if (unlocked.err) return unlocked.err;
  // A partly encrypted key stops here too, since IsUnlocked wants every secret part open.
  if (!unlocked.value) return ktl::Error("ktlpgp: key is not unlocked");
  Passphrase pass(passphrase);
  // The library takes the passphrase as a C string, which ends at the first NUL; using one would
  // protect the key with a shortened passphrase.
  if (!pass.representable()) {
    return ktl::Error::Wrap("ktlpgp: error in locking key", ktl::Error("passphrase contains a NUL character"));
  }
  RnpSession session;
  auto fp = LoadSingle(session, entity.packets);
  if (fp.err) return fp.err;
  RnpKey primary = session.Locate(fp.value);
  // AES-256 in CFB mode under iterated and salted SHA-256, count 65536.
  rnp_result_t rc = rnp_key_protect(primary.get(), pass.c_str(), "AES256", "CFB", "SHA256", 65536);
  if (rc != RNP_SUCCESS) return ktl::Error::Wrap("ktlpgp: error in locking key", LibError(rc));
  for (RnpKey& sub : internal::Subkeys(primary.get())) {
    bool secret = false;
    rnp_key_have_secret(sub.get(), &secret);
    // A subkey present only in public form has no secret to protect and does not keep the key from
    // being locked.
    if (!secret) continue;
    rc = rnp_key_protect(sub.get(), pass.c_str(), "AES256", "CFB", "SHA256", 65536);
    if (rc != RNP_SUCCESS) return ktl::Error::Wrap("ktlpgp: error in locking sub key", LibError(rc));
  }
  // The state is read back from the session, and the key is handed out only if every secret part
  // now reports as encrypted.
  auto locked = Describe(session, fp.value);
  if (locked.err) return locked.err;
  auto state = locked.value.IsLocked();
  if (state.err) return state.err;
  if (!state.value) return ktl::Error("ktlpgp: unable to lock key");
  return locked;
}

namespace {

// Unlocks the key that the session holds (locked is what was read of it).
ktl::Result<Key> UnlockInSession(const Key& locked, const RnpSession& session, const std::string& fingerprint,
                                 const Bytes& passphrase) {
  // Expects locked to describe the very key in the session, since its state is taken from there
  // and not from the library.
  auto state = locked.IsLocked();
  if (state.err) return state.err;
  if (!state.value) return ktl::Error("ktlpgp: key is not locked");
  Passphrase pass(passphrase);
  // Lock refuses such a passphrase as well, so here it is answered like a wrong one, with the same
  // error kind.
  if (!pass.representable()) {
    return ktl::Error::Wrap(ktl::ErrorKind::BadPassphrase, "ktlpgp: error in unlocking key", LibError(RNP_ERROR_BAD_PASSWORD));
  }
  RnpKey primary = session.Locate(fingerprint);
  if (!primary) return ktl::Error(kNoEntity);
  rnp_result_t rc = rnp_key_unprotect(primary.get(), pass.c_str());
  // Failure on the primary key is reported as a bad passphrase. A subkey failing later is wrapped
  // without that kind, as the passphrase has already opened the primary key.
  if (rc != RNP_SUCCESS) return ktl::Error::Wrap(ktl::ErrorKind::BadPassphrase, "ktlpgp: error in unlocking key", LibError(rc));
  for (RnpKey& sub : internal::Subkeys(primary.get())) {
    bool secret = false;
    rnp_key_have_secret(sub.get(), &secret);
    if (!secret) continue;
    rc = rnp_key_unprotect(sub.get(), pass.c_str());
    if (rc != RNP_SUCCESS) return ktl::Error::Wrap("ktlpgp: error in unlocking sub key", LibError(rc));
  }
  // Exports the now unprotected packets; the check after it turns a key with a part still
  // encrypted into an error.
  auto unlocked = Describe(session, fingerprint);
  if (unlocked.err) return unlocked.err;
  auto after = unlocked.value.IsUnlocked();
  if (after.err) return after.err;
  if (!after.value) return ktl::Error("ktlpgp: unable to unlock key");
  return unlocked;
}

// Reads the one key of an armored text in a context of its own.
ktl::Result<Key> ReadArmored(const std::string& armored) {
  auto attempt = [](const std::string& text) -> ktl::Result<Key> {
    auto block = internal::Unarmor(text);
    if (block.err) return block.err;
    RnpSession session;
    auto fp = LoadSingle(session, block.value.Body);
    // Wiped before the error check, so the unarmored packets are cleared whether or not the import
    // worked.
    internal::Wipe(block.value.Body);
    if (fp.err) return fp.err;
    return Describe(session, fp.value);
  };
  // A well-formed key is read as it is; only when that fails is the layout
  // repaired, so keys with further armor headers still read.
  auto first = attempt(armored);
  if (!first.err) return first;
  // If the repaired text fails as well, the caller sees this second error; the first is dropped.
  return attempt(FormatInvalidArmoredKey(armored));
}

}  // namespace

ktl::Result<Key> Key::Unlock(const Bytes& passphrase) const {
  auto state = IsLocked();
  if (state.err) return state.err;
  // Checked before a session is opened, so a key that is already open or only partly locked costs
  // no import.
  if (!state.value) return ktl::Error("ktlpgp: key is not locked");
  RnpSession session;
  auto fp = LoadSingle(session, entity.packets);
  if (fp.err) return fp.err;
  return UnlockInSession(*this, session, fp.value, passphrase);
}

// Decodes straight into a string of the largest possible size and then cuts it to the bytes
// written, so no second buffer holds the armored key.
ktl::Result<std::string> DecodeBase64Armored(const std::string& b64) {
  std::string armored(base::codec::Base64DecodedMaxSize(b64.size()), '\0');
  auto decoded = base::codec::Base64DecodeTo(b64, reinterpret_cast<uint8_t*>(armored.data()), base::codec::kLenient);
  if (!decoded.ok) {
    // A failed decode may already have written part of a private key, so the buffer is cleared
    // before it is released.
    std::fill(armored.begin(), armored.end(), '\0');
    return ktl::Error("illegal base64 data");
  }
  armored.resize(decoded.written);
  return armored;
}

namespace {

// Without this a begin or end line followed by blanks would not end in dashes, and IsArmorLine
// would miss it.
std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool HasControlBytes(std::string_view line) {
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
  // control bytes, so UTF-8 text around a block would be refused.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// The armor reader's begin and end lines, whatever the label.
bool IsArmorLine(std::string_view line, std::string_view start) {
  static constexpr std::string_view kDashes = "-----";
  // The strict comparison demands at least one label character: "-----BEGIN -----" has 16
  // characters, exactly 11 plus 5, and is not taken for a begin line.
  return line.size() > start.size() + kDashes.size() && line.starts_with(start) && line.ends_with(kDashes);
}

// The secret keys of one block's packets, in a context of their own.
ktl::Result<size_t> SecretKeysOfPackets(const Bytes& packets) {
  RnpSession session;
  if (session.status()) return session.status();
  if (packets.empty()) return ktl::Error(kNoEntity);
  if (auto err = session.Import(packets)) return err;
  internal::RnpIdentifiers it;
  if (rnp_identifier_iterator_create(session.ffi(), it.out(), "fingerprint") != RNP_SUCCESS)
    return ktl::Error(kNoEntity);
  size_t keys = 0, secrets = 0;
  const char* fp = nullptr;
  // Visits primary keys and subkeys alike. keys counts each of them before the secret test, so a
  // block of public keys answers 0 while one without keys is an error.
  while (rnp_identifier_iterator_next(it.get(), &fp) == RNP_SUCCESS && fp) {
    ++keys;
    RnpKey key = session.Locate(fp);
    bool secret = false, primary = false;
    if (!key || rnp_key_have_secret(key.get(), &secret) != RNP_SUCCESS || !secret) continue;
    if (rnp_key_is_primary(key.get(), &primary) != RNP_SUCCESS) return ktl::Error(kNoEntity);
    // A secret primary key with two secret subkeys counts as 1. Two secret subkeys whose primary
    // key is absent or only public count as 2.
    if (primary) {
      ++secrets;
      continue;
    }
    // A subkey counts with its primary key when that is here and secret.
    RnpString primaryFp;
    bool primarySecret = false;
    if (rnp_key_get_primary_fprint(key.get(), primaryFp.out()) == RNP_SUCCESS && primaryFp.str().size() > 0) {
      RnpKey owner = session.Locate(primaryFp.str());
      if (owner && rnp_key_have_secret(owner.get(), &primarySecret) == RNP_SUCCESS && primarySecret) continue;
    }
    // Reached only by a secret subkey without a secret primary key beside it; leaving it out would
    // hide secret material from the count.
    ++secrets;
  }
  if (keys == 0) return ktl::Error(kNoEntity);
  return secrets;
}

ktl::Result<size_t> SecretKeysOfBlock(const std::string& block) {
  auto attempt = [](const std::string& text) -> ktl::Result<size_t> {
    auto unarmored = internal::Unarmor(text);
    if (unarmored.err) return unarmored.err;
    auto count = SecretKeysOfPackets(unarmored.value.Body);
    // The count no longer needs the packets, so they are wiped on success and on failure alike.
    internal::Wipe(unarmored.value.Body);
    return count;
  };
  // The same repair of a damaged layout as when the key itself is read.
  auto first = attempt(block);
  if (!first.err) return first;
  return attempt(FormatInvalidArmoredKey(block));
}

}  // namespace

// Walks the text line by line, cuts out each armored block and adds up the secret keys in it. One
// unreadable block fails the whole count, so a number is returned only if every block was read.
// Text without blocks gives 0.
ktl::Result<size_t> CountSecretKeysInBlocks(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  constexpr size_t kMaxBlocks = 64;
  // The package reads about a MiB of keys a second, holding some 40 MB per
  // MiB of a block: nothing longer than a key file is read at all.
  if (text.size() > kMaxKeyFileBytes) return ktl::Error(kTooLarge);
  const std::string_view all(text);
  // The line starting at `at` (its end trimmed), and where the next begins.
  // A lone CR ends a line too: the repair of a damaged layout reads it so,
  // and a text of CR-ended lines would otherwise pass for one block and be
  // read for its first key alone.
  auto lineAt = [&all](size_t at, size_t& next) {
    const size_t nl = all.find_first_of("\r\n", at);
    const size_t end = nl == std::string_view::npos ? all.size() : nl;
    // next lands past the line break or at the end of the text, so both loops below move forward
    // on each call. A CR LF pair reads as a line and an empty one, which does no harm.
    next = nl == std::string_view::npos ? all.size() : nl + 1;
    return TrimLineEnd(all.substr(at, end - at));
  };
  size_t secrets = 0, blocks = 0, pos = 0, next = 0;
  while (pos < all.size()) {
    const std::string_view line = lineAt(pos, next);
    if (!IsArmorLine(line, kBegin)) {
      // Text around the blocks is kept with the key and handed on with it:
      // binary there may be key packets (gpg reads a file that opens with
      // one as binary), and every key packet holds control bytes.
      if (HasControlBytes(line)) return ktl::Error(kNotText);
      pos = next;
      continue;
    }
    if (++blocks > kMaxBlocks) return ktl::Error(kTooMany);
    // The block runs to its end line (or the text's end, which then fails to read).
    size_t stop = next;
    while (stop < all.size()) {
      const bool isEnd = IsArmorLine(lineAt(stop, next), kEnd);
      // Moves past the end line before the loop is left, so that line belongs to the block. A
      // further begin line met before it is taken as block content.
      stop = next;
      if (isEnd) break;
    }
    std::string block(all.substr(pos, stop - pos));
    auto count = SecretKeysOfBlock(block);
    // The copy may hold a private key, so it is wiped before the error is looked at.
    internal::Wipe(block);
    if (count.err) return count.err;
    secrets += count.value;
    pos = stop;
  }
  return secrets;
}

// The cache is asked with the exact text, so a difference in line breaks alone means a new parse.
// Only successful reads are remembered; a bad text is parsed and reported again each time.
ktl::Result<Key> NewKeyFromArmored(const std::string& armored) {
  if (auto seen = key_cache::Find(key_cache::Form::Armored, armored)) return std::move(*seen);
  auto key = ReadArmored(armored);
  if (!key.err) key_cache::Remember(key_cache::Form::Armored, armored, key.value);
  return key;
}

ktl::Result<Key> NewKeyFromBase64Armored(const std::string& b64) {
  // Looked up by the Base64 text itself, so a hit saves the decoding as well as the parsing. The
  // separate form keeps these entries apart from those of plain armored text.
  if (auto seen = key_cache::Find(key_cache::Form::Base64Armored, b64)) return std::move(*seen);
  auto armored = DecodeBase64Armored(b64);
  if (armored.err) return armored.err;
  auto key = ReadArmored(armored.value);
  // The decoded private key is no longer needed, so it is overwritten whatever the outcome of the
  // read.
  std::fill(armored.value.begin(), armored.value.end(), '\0');
  if (!key.err) key_cache::Remember(key_cache::Form::Base64Armored, b64, key.value);
  return key;
}

ktl::Result<Key> Key::AddUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& ids) const {
  return ChangeUids(*this, passphrase, ids, {});
}

// Fails if no user id would remain; ids that match nothing are ignored.
ktl::Result<Key> Key::RemoveUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& ids) const {
  return ChangeUids(*this, passphrase, {}, ids);
}

// Both lists are applied within one unlock and lock, and the check for a remaining user id comes
// after both. A key can thus swap its only user id here, while RemoveUids followed by AddUids
// would fail at the first step.
ktl::Result<Key> Key::SyncUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& add,
                               const std::vector<models::PGPKeyUid>& remove) const {
  return ChangeUids(*this, passphrase, add, remove);
}

// Hands out a copy, which for a private key holds secret material; Armor wipes its copy after use.
ktl::Result<Bytes> Key::Serialize() const {
  if (entity.packets.empty()) return ktl::Error(kNoEntity);
  return entity.packets;
}

ktl::Result<std::string> Key::Armor() const {
  auto bytes = Serialize();
  if (bytes.err) return ktl::Result<std::string>(std::string(), bytes.err);
  auto text = armor::ArmorWithType(bytes.value, "PGP PRIVATE KEY BLOCK");
  // Clears the binary copy only; the returned text still carries the same secret.
  internal::Wipe(bytes.value);
  return text;
}

ktl::Result<std::string> Key::GetArmoredPublicKey() const {
  if (entity.publicPackets.empty()) return ktl::Result<std::string>(std::string(), ktl::Error(kNoEntity));
  // The empty map leaves out the package's armor headers, which Armor does write for the private
  // block.
  return armor::ArmorWithHeaders(entity.publicPackets, "PGP PUBLIC KEY BLOCK", {});
}

bool Key::IsExpired() const {
  const int64_t now = GetUnixTime();
  // 0 means that nothing in the key can encrypt. A key valid till second 100 is still good at 100
  // and expired at 101. The test for now > 0 guards the cast: a negative time would turn into a
  // huge unsigned number and make nearly every key look expired.
  return entity.encryptionValidTill == 0 || (now > 0 && entity.encryptionValidTill < static_cast<uint64_t>(now));
}

std::string Key::KeyIdString() const {
  // The key id is the last 16 hex digits of the fingerprint: one of 40 characters is cut from
  // position 24. A shorter one gives an empty string, where the subtraction would otherwise wrap
  // around.
  return entity.fingerprint.size() >= 16 ? entity.fingerprint.substr(entity.fingerprint.size() - 16) : std::string();
}

std::vector<std::string> Key::GetUidEmails() const {
  std::vector<std::string> out;
  // One entry per user id in key order, empty when it has no address in angle brackets; duplicates
  // stay.
  for (const auto& id : entity.identities) out.push_back(id.Email);
  return out;
}

ktl::Result<std::map<std::string, std::string>> Key::GetPGPKeyPairMap() const {
  auto priv = Armor();
  if (priv.err) return priv.err;
  auto pub = GetArmoredPublicKey();
  auto emails = GetUidEmails();
  std::string emailsJson = UidEmailsJson(emails);
  return std::map<std::string, std::string>{{"KeyId", KeyIdString()},
                                            {"PublicKey", pub.value},
                                            {"PrivateKey", priv.value},
                                            {"Fingerprint", FingerPrint()},
                                            {"UidEmails", emailsJson}};
}

bool Key::ClearPrivateParams() {
  size_t wiped = (entity.hasPrimarySecret ? 1 : 0) + entity.subkeySecretEncrypted.size();
  // With no secret part recorded nothing is touched, and false tells the caller so; a second call
  // therefore answers false.
  if (wiped == 0) return false;
  // Overwritten first, because the assignment that follows may reuse or release the memory without
  // clearing it.
  internal::Wipe(entity.packets);
  entity.packets = entity.publicPackets;
  // With packets now equal to publicPackets, these fields have to follow, or IsLocked and Lock
  // would treat the key as private.
  entity.hasPrimarySecret = false;
  entity.primaryEncrypted = false;
  entity.subkeySecretEncrypted.clear();
  return true;
}

// Makes a primary key that certifies and signs and one subkey that encrypts, then reads both back
// as a Key. No passphrase is set at any point, so the result is unlocked and protecting it is left
// to the caller through Lock.
ktl::Result<Key> generateKey(const std::string& name, const std::string& email, const std::string& keyType,
                             int bits) {
  auto uid = FormUserId(name, "", email);
  if (uid.err) return uid.err;
  // An empty name and e-mail form the empty user id, which the library
  // cannot write: it would invent "... <(null)@localhost>" instead.
  if (uid.value.empty()) return ktl::Error(ktl::ErrorKind::BadInput, kNoUserId);
  // Every other keyType, unknown ones included, gives RSA with the given bits; for x25519 bits is
  // ignored.
  const bool eddsa = keyType == "x25519";
  RnpSession session;
  if (session.status()) return session.status();
  // Set before the operations are created, as the creation times of key and signatures come from
  // the session.
  if (rnp_set_timestamp(session.ffi(), static_cast<uint64_t>(GetUnixTime())) != RNP_SUCCESS) {
    return ktl::Error("openpgp: unable to set the time");
  }

  internal::RnpOpGenerate op;
  rnp_result_t rc = rnp_op_generate_create(op.out(), session.ffi(), eddsa ? "EDDSA" : "RSA");
  if (rc != RNP_SUCCESS) return LibError(rc);
  auto configure = [&](rnp_op_generate_t o, bool primary) -> rnp_result_t {
    // r carries the first failure through the chain: once it is not RNP_SUCCESS the later steps
    // are skipped and that code is returned.
    rnp_result_t r = RNP_SUCCESS;
    if (!eddsa) r = rnp_op_generate_set_bits(o, static_cast<uint32_t>(bits));
    // Only the ECDH subkey needs a curve named; the EDDSA algorithm already implies Ed25519.
    if (r == RNP_SUCCESS && eddsa && !primary) r = rnp_op_generate_set_curve(o, "Curve25519");
    if (r == RNP_SUCCESS) r = rnp_op_generate_set_hash(o, "SHA256");
    // Zero means that the key does not expire.
    if (r == RNP_SUCCESS) r = rnp_op_generate_set_expiration(o, 0);
    // Clears the default usages, so that the primary key cannot encrypt and the subkey can do
    // nothing else.
    if (r == RNP_SUCCESS) r = rnp_op_generate_clear_usage(o);
    if (primary) {
      if (r == RNP_SUCCESS) r = rnp_op_generate_add_usage(o, "certify");
      if (r == RNP_SUCCESS) r = rnp_op_generate_add_usage(o, "sign");
      if (r == RNP_SUCCESS) r = rnp_op_generate_set_userid(o, uid.value.c_str());
      // The library's default preferences are cleared before each addition, leaving SHA256 and
      // AES256 as the sole entries and no compression preference.
      if (r == RNP_SUCCESS) r = rnp_op_generate_clear_pref_hashes(o);
      if (r == RNP_SUCCESS) r = rnp_op_generate_add_pref_hash(o, "SHA256");
      if (r == RNP_SUCCESS) r = rnp_op_generate_clear_pref_ciphers(o);
      if (r == RNP_SUCCESS) r = rnp_op_generate_add_pref_cipher(o, "AES256");
      if (r == RNP_SUCCESS) r = rnp_op_generate_clear_pref_compression(o);
    } else {
      if (r == RNP_SUCCESS) r = rnp_op_generate_add_usage(o, "encrypt");
    }
    return r;
  };
  // The primary key has to be finished first, since the subkey is created under it and bound by
  // its signature.
  rc = configure(op.get(), true);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(op.get());
  RnpKey primary;
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_get_key(op.get(), primary.out());
  if (rc != RNP_SUCCESS) return LibError(rc);

  rc = rnp_op_generate_subkey_create(op.out(), session.ffi(), primary.get(), eddsa ? "ECDH" : "RSA");
  if (rc != RNP_SUCCESS) return LibError(rc);
  rc = configure(op.get(), false);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(op.get());
  if (rc != RNP_SUCCESS) return LibError(rc);

  RnpString fp;
  rc = rnp_key_get_fprint(primary.get(), fp.out());
  if (rc != RNP_SUCCESS) return LibError(rc);
  // Exports primary key and subkey together and parses them again, so a key that cannot be read
  // back is caught here and not at first use.
  auto key = Reread(session, fp.str());
  if (key.err) return key.err;
  if (!key.value.IsPrivate()) return ktl::Error("ktlpgp: error in generating private key");
  return key;
}

}  // namespace ktlpgp::crypto

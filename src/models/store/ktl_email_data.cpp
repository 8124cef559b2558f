/*
 * Stores the content record of a message, and beside it one row per Message-ID that its References
 * text names. Adding or fully updating a record runs in a transaction that also rebuilds those
 * rows from the parsed text, so both tables change together; deletion leaves their removal to a
 * database trigger. Bodies are not in the table: a record holds file names, and the part methods
 * read those files on each call.
 */
#include "models/store/ktl_email_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/codec.h"
#include "base/fd.h"
#include "base/logs.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

// The column model is built on the first call and shared afterwards; initialisation of a
// function-local static is thread-safe.
const orm::Model<KtlEmailData>& ModelOf(orm::Tag<KtlEmailData>) {
  using M = KtlEmailData;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("Identifier", &M::Identifier, {orm::Size(128)})
        .Col("MessageId", &M::MessageId, {orm::Size(128)})
        .Col("InReplyToMessageId", &M::InReplyToMessageId, {orm::Size(128)})
        .Col("FromEmailAddress", &M::FromEmailAddress, {orm::Size(128)})
        .Col("FromPersonalString", &M::FromPersonalString, {orm::Size(128)})
        .Col("FromUserId", &M::FromUserId)
        .Col("TimeSent", &M::TimeSent)
        .Col("ExpiresAt", &M::ExpiresAt)
        .Col("ContentType", &M::ContentType, {orm::Size(128)})
        .Col("HasAttachments", &M::HasAttachments)
        .Col("PlainTextMessageFileName", &M::PlainTextMessageFileName, {orm::Size(128)})
        .Col("HtmlMessageFileName", &M::HtmlMessageFileName, {orm::Size(128)})
        .Col("EncryptedDataFileName", &M::EncryptedDataFileName, {orm::Size(128)})
        .Col("PasswordDataFileName", &M::PasswordDataFileName, {orm::Size(128)})
        .Col("ToEmailAddress", &M::ToEmailAddress, {orm::Size(128)})
        .Col("Subject", &M::Subject, {orm::Size(128)})
        .Col("SignatureDataFileName", &M::SignatureDataFileName, {orm::Size(128)})
        .Col("KtlVerificationCode", &M::KtlVerificationCode, {orm::Size(128)})
        .Col("IsVerified", &M::IsVerified)
        .Col("IsSigned", &M::IsSigned)
        .Col("VerificationRetried", &M::VerificationRetried)
        .Col("IsDownloaded", &M::IsDownloaded)
        .Col("KtlMessageId", &M::KtlMessageId, {orm::Size(128)})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("References", &M::References, {orm::Size(128)})
        .Col("KtlApiEncryptedMessageType", &M::KtlApiEncryptedMessageType, {orm::Size(128)});
    // One content row per Message-ID and account. Messages without a
    // Message-ID each keep their own row.
    m.IndexWhere({"EmailAccountId", "MessageId"}, "message_id != ''", true);
    // The partial index serves only statements that repeat its term: joins
    // and lookups use this one.
    m.Index({"EmailAccountId", "MessageId"});
    // The virtual encrypted folder reads only the encrypted rows.
    m.IndexWhere({"EmailAccountId", "MessageId"}, "encrypted_data_file_name != ''");
    return m;
  }();
  return model;
}

// The model of the rows derived from References. They hold nothing of their own: WriteReferences
// can rebuild them from the content row at any time.
const orm::Model<KtlEmailDataReference>& ModelOf(orm::Tag<KtlEmailDataReference>) {
  using M = KtlEmailDataReference;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlEmailDataId", &M::KtlEmailDataId, {orm::Indexed()})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("Reference", &M::Reference, {orm::Size(128)});
    // Serves the search for an account's messages that name a given Message-ID. Stored keys are in
    // ASCII lower case, so a value compared with them must be lowered the same way.
    m.Index({"EmailAccountId", "Reference"});
    // Whoever deletes content rows (one, or an account's in bulk), their
    // reference rows go with them.
    m.Trigger("ktl_email_data_reference_cleanup",
              "CREATE TRIGGER ktl_email_data_reference_cleanup AFTER DELETE ON ktl_email_data "
              "BEGIN DELETE FROM ktl_email_data_reference WHERE ktl_email_data_id = old.id; END");
    return m;
  }();
  return model;
}

// Collects the text between angle brackets, lowered and without repeats, in order of first
// appearance: "<A@x> junk <b@y> <a@X>" gives "a@x", "b@y". Text outside brackets and empty pairs
// are dropped.
std::vector<std::string> ReferenceKeys(const std::string& references) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t open = std::string::npos;
  for (size_t i = 0; i < references.size(); ++i) {
    char c = references[i];
    if (c == '<') {
      // A second opening bracket before a closing one restarts the key, so "<a<b>" yields "b"; an
      // opening bracket that is never closed yields nothing.
      open = i;
    } else if (c == '>' && open != std::string::npos) {
      std::string key = base::codec::AsciiLower(references.substr(open + 1, i - open - 1));
      if (!key.empty() && seen.insert(key).second) out.push_back(std::move(key));
      open = std::string::npos;
    }
  }
  // Beyond the cap, the first key and the last cap - 1 keys remain. With a cap of 4 and ten keys,
  // positions 1 to 6 are erased and 0, 7, 8 and 9 stay.
  if (out.size() <= kMaxStoredReferences) return out;
  // The root and the nearest ancestors (the parent comes last) are what a
  // message arriving later names; the middle of a very long thread goes.
  out.erase(out.begin() + 1, out.end() - static_cast<long>(kMaxStoredReferences - 1));
  return out;
}

namespace {

// Replaces the message's reference rows: the old ones go first, so keys no longer named do not
// linger. Needs the stored row's id in m.Id and a surrounding transaction, since a failed insert
// would otherwise leave the set incomplete.
ktl::Error WriteReferences(const KtlEmailData& m) {
  if (auto err = orm::Exec("DELETE FROM ktl_email_data_reference WHERE ktl_email_data_id = ?", {orm::Value(m.Id)}))
    return err;
  for (const auto& key : ReferenceKeys(m.References)) {
    KtlEmailDataReference r;
    r.KtlEmailDataId = m.Id;
    r.EmailAccountId = m.EmailAccountId;
    r.Reference = key;
    auto id = orm::Insert(r);
    if (!id.ok()) return id.err;
  }
  return {};
}

// Larger than any part this program writes; a file beyond it is not read into memory.
constexpr off_t kMaxPartFileBytes = off_t(256) << 20;

// An empty path means the message has no such part and gives an empty text, not an error. Other
// failures to open or accept the file are logged with the path, and a missing file is answered as
// NotFound so that callers can tell it apart.
ktl::Result<std::string> ReadPartFile(const std::string& path) {
  if (path.empty()) return std::string();
  auto fail = [&](const std::string& why, ktl::ErrorKind kind = ktl::ErrorKind::Other) -> ktl::Result<std::string> {
    base::logs::Error(path + ": " + why);
    return ktl::Result<std::string>(std::string(), ktl::Error(kind, path + ": " + why));
  };
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(std::strerror(errno), errno == ENOENT ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other);
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxPartFileBytes) return fail("file too large");
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on from the offset reached; a
  // call interrupted by a signal is repeated.
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that shrank after its size was taken ends early; this cuts off the zero bytes that were
  // never filled.
  out.resize(got);
  return out;
}

}  // namespace

// Either sign is enough: the type the service gave, or an encrypted part stored together with a
// password part. An encrypted part alone does not count.
bool KtlEmailData::IsSymmetricallyEncrypted() const {
  if (KtlApiEncryptedMessageType == "symmetric") return true;
  return !EncryptedDataFileName.empty() && !PasswordDataFileName.empty();
}

ktl::Result<std::string> KtlEmailData::HtmlPart() const { return ReadPartFile(HtmlMessageFileName); }
ktl::Result<std::string> KtlEmailData::TextPart() const { return ReadPartFile(PlainTextMessageFileName); }
ktl::Result<std::string> KtlEmailData::EncryptedPart() const { return ReadPartFile(EncryptedDataFileName); }

// Inserts the record and its reference rows together or not at all; the new id is in m.Id by the
// time the references are written.
ktl::Result<int64_t> AddKtlEmailData(KtlEmailData& m) {
  int64_t id = 0;
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto added = orm::Insert(m);
    if (!added.ok()) return added.err;
    id = added.value;
    return WriteReferences(m);
  });
  if (err) {
    // The rolled-back row's id must not stay in the caller's record, where it would look like a
    // stored one.
    m.Id = 0;
    return err;
  }
  return id;
}

// Leaves the reference rows as they are, even when References is among the columns;
// UpdateKtlEmailDataById is the update that rebuilds them.
ktl::Error UpdateKtlEmailDataColumnsById(const KtlEmailData& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

ktl::Error UpdateKtlEmailDataById(const KtlEmailData& m) {
  return orm::Transaction([&]() -> ktl::Error {
    // Reading the row first ends the transaction with the missing-row error before reference rows
    // could be written for an id that has no content row.
    auto stored = orm::GetById<KtlEmailData>(m.Id);
    if (!stored.ok()) return stored.err;
    if (auto err = orm::UpdateById(m)) return err;
    return WriteReferences(m);
  });
}

// The reference rows go through the delete trigger. The part files on disk are not touched here.
ktl::Error DeleteKtlEmailData(int64_t id) { return orm::DeleteById<KtlEmailData>(id).err; }

ktl::Result<KtlEmailData> GetKtlEmailDataByMessageId(int64_t emailAccountId, const std::string& messageId) {
  // An account may hold many rows with an empty Message-ID, so matching on it would return an
  // unrelated message.
  if (messageId.empty()) return orm::ErrNoRows();
  auto rows = orm::Query(orm::detail::SelectAll(ModelOf(orm::Tag<KtlEmailData>{})) +
                             " WHERE \"email_account_id\" = ? AND \"message_id\" = ? ORDER BY \"id\" LIMIT 1",
                         {orm::Value(emailAccountId), orm::Value(messageId)});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return orm::ErrNoRows();
  return orm::detail::FromRow(ModelOf(orm::Tag<KtlEmailData>{}), std::move(rows.value.front()));
}

// The JSON library finds these two by argument-dependent lookup, so they must stay in the
// namespace of KtlEmailData.
void to_json(nlohmann::json& j, const KtlEmailData& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlEmailData& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

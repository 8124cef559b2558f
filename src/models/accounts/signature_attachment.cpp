/*
 * Maps the signature attachment record to its table and to JSON. ModelOf describes the columns
 * once, and the add, get, delete and list functions pass straight through to the generic orm calls
 * for this type.
 */
#include "models/accounts/signature_attachment.h"

namespace models {

const orm::Model<SignatureAttachment>& ModelOf(orm::Tag<SignatureAttachment>) {
  using M = SignatureAttachment;
  // Built on the first call and shared afterwards; initialisation of a function static is
  // thread-safe, and the returned reference stays valid.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("signature_attachment");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("FileName", &M::FileName, {orm::Size(128)})
        .Col("AttachmentPath", &M::AttachmentPath, {orm::Size(128)})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("XAttachmentId", &M::XAttachmentId, {orm::Size(128)})
        .Col("Inline", &M::Inline);
    // KtlUserId leads the index, so it can serve lookups by user alone as well as by user and
    // account.
    m.Index({"KtlUserId", "EmailAccountId"});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddSignatureAttachment(SignatureAttachment& m) { return orm::Insert(m); }

ktl::Result<SignatureAttachment> GetSignatureAttachmentById(int64_t id) {
  return orm::GetById<SignatureAttachment>(id);
}

ktl::Error DeleteSignatureAttachment(int64_t id) { return orm::DeleteAndReport<SignatureAttachment>(id); }

ktl::Result<orm::List<SignatureAttachment>> GetAllSignatureAttachment(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<SignatureAttachment>(query, fields, sortby, order, offset, limit);
}

void to_json(nlohmann::json& j, const SignatureAttachment& m) {
  // The keys repeat the column names; a new field has to be added both here and in ModelOf.
  j = nlohmann::json{{"Id", m.Id},
                     {"EmailAccountId", m.EmailAccountId},
                     {"FileName", m.FileName},
                     {"AttachmentPath", m.AttachmentPath},
                     {"KtlUserId", m.KtlUserId},
                     {"XAttachmentId", m.XAttachmentId},
                     {"Inline", m.Inline}};
}

}  // namespace models

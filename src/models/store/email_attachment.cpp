/*
 * Maps attachment records to their table and hands the insert, lookup, list and delete calls to
 * the generic orm helpers. Those helpers work from the column map that ModelOf builds, so a field
 * missing from the map is not stored.
 */
#include "models/store/email_attachment.h"

#include "models/store/list_window.h"
#include "orm/json.h"

namespace models {

// The lambda builds the model on the first call and the function-local static keeps it. Later
// calls return the same object, and C++ runs the initialization once even when threads race.
const orm::Model<EmailAttachment>& ModelOf(orm::Tag<EmailAttachment>) {
  using M = EmailAttachment;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailId", &M::EmailId)
        .Col("FileName", &M::FileName, {orm::Size(128)})
        .Col("MessageId", &M::MessageId, {orm::Size(128)})
        .Col("AttachmentPath", &M::AttachmentPath, {orm::Size(128)})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("XAttachmentId", &M::XAttachmentId, {orm::Size(128)})
        .Col("Inline", &M::Inline);
    // A message's rows, looked up and deleted by its copy or its Message-ID.
    m.Index({"EmailId"});
    m.Index({"MessageId"});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailAttachment(EmailAttachment& m) { return orm::Insert(m); }
ktl::Result<EmailAttachment> GetEmailAttachmentById(int64_t id) { return orm::GetById<EmailAttachment>(id); }

ktl::Result<orm::List<EmailAttachment>> GetAllEmailAttachment(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit) {
  // Must come before the query, which would otherwise receive the raw -1. Both numbers are this
  // function's own copies, so the caller's variables stay as they were.
  MinusOneMeansDefaultPage(offset, limit);
  return orm::GetAll<EmailAttachment>(query, fields, sortby, order, offset, limit);
}

ktl::Error DeleteEmailAttachment(int64_t id) { return orm::DeleteAndReport<EmailAttachment>(id); }

void to_json(nlohmann::json& j, const EmailAttachment& m) { j = orm::ToJson(m); }
// Throws on bad input, since a from_json hook has no return value to carry an error.
void from_json(const nlohmann::json& j, EmailAttachment& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

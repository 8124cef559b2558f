#pragma once
// Table email_attachment: every attachment file the program keeps on disk:
// compose uploads (EmailId 0, a temporary file), the attachments of outbox
// records and those of received and decrypted messages.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailAttachment {
  int64_t Id = 0;
  int64_t EmailId = 0;         // the message row; 0 for a compose upload
  std::string FileName;        // the name shown to the user
  std::string MessageId;       // Message-ID of the message; empty for uploads
  std::string AttachmentPath;  // full path of the file
  int64_t KtlUserId = 0;
  std::string XAttachmentId;   // X-Attachment-Id / Content-ID of the part
  int64_t Inline = 0;          // 1: an inline part

  static std::string TableName() { return "email_attachment"; }
  bool IsInline() const { return Inline == 1; }
};

const orm::Model<EmailAttachment>& ModelOf(orm::Tag<EmailAttachment>);

ktl::Result<int64_t> AddEmailAttachment(EmailAttachment& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<EmailAttachment> GetEmailAttachmentById(int64_t id);
// The generic list query (orm/query.h) with this table's row window: limit -1
// reads at most 1000 rows from the first one (the offset is ignored).
ktl::Result<orm::List<EmailAttachment>> GetAllEmailAttachment(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit);
// Deletes the row and prints the count line; the missing-row error when there is none.
ktl::Error DeleteEmailAttachment(int64_t id);

void to_json(nlohmann::json& j, const EmailAttachment& m);
void from_json(const nlohmann::json& j, EmailAttachment& m);

}  // namespace models

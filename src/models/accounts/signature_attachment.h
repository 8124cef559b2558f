#pragma once
// Table signature_attachment: files (mostly inline images) that an account's
// signature uses; EmailAccountId 0 is the global signature. The rows are
// listed with the account views; the upload routes write them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct SignatureAttachment {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string FileName;
  std::string AttachmentPath;
  int64_t KtlUserId = 0;  // the owner's service id
  std::string XAttachmentId;
  int64_t Inline = 0;

  static std::string TableName() { return "signature_attachment"; }
  bool IsInline() const { return Inline == 1; }
};

const orm::Model<SignatureAttachment>& ModelOf(orm::Tag<SignatureAttachment>);

ktl::Result<int64_t> AddSignatureAttachment(SignatureAttachment& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<SignatureAttachment> GetSignatureAttachmentById(int64_t id);
// Deletes the row and prints the count line; the missing-row error when there is none.
ktl::Error DeleteSignatureAttachment(int64_t id);
// The generic list query (orm/query.h).
ktl::Result<orm::List<SignatureAttachment>> GetAllSignatureAttachment(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit);

// The interface reads these rows by field name ("Id", "EmailAccountId", ...).
void to_json(nlohmann::json& j, const SignatureAttachment& m);

}  // namespace models

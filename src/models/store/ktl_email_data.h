#pragma once
// Table ktl_email_data: what the copies of one Message-ID in one account
// share (sender, To line, subject, time, part-file paths, signature and
// encryption state), and beside it the ids each content row's References
// header names (ktl_email_data_reference), which the threading rule looks up
// instead of reading every content row with LIKE.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlEmailData {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string Identifier;  // xid naming the message's part files and attachment folder
  std::string MessageId;
  std::string InReplyToMessageId;
  std::string FromEmailAddress;
  std::string FromPersonalString;
  int64_t FromUserId = 0;
  int64_t TimeSent = 0;
  int64_t ExpiresAt = 0;
  std::string ContentType;
  int HasAttachments = 0;
  std::string PlainTextMessageFileName;
  std::string HtmlMessageFileName;
  std::string EncryptedDataFileName;  // not empty: the message is stored encrypted
  std::string PasswordDataFileName;
  std::string ToEmailAddress;         // the To addresses joined by ","
  std::string Subject;
  std::string SignatureDataFileName;
  std::string KtlVerificationCode;
  int IsVerified = 0;
  int IsSigned = 0;
  int VerificationRetried = 0;
  int IsDownloaded = 0;
  std::string KtlMessageId;
  int64_t KtlUserId = 0;
  std::string References;             // the References header as received, brackets included
  std::string KtlApiEncryptedMessageType;

  static std::string TableName() { return "ktl_email_data"; }

  bool IsEncrypted() const { return !EncryptedDataFileName.empty(); }
  bool HasSignatureFile() const { return !SignatureDataFileName.empty(); }
  bool IsSymmetricallyEncrypted() const;
  // The whole file named by the path column; "" and no error for an empty
  // name; "" and the read error (logged) for a file that cannot be read.
  ktl::Result<std::string> HtmlPart() const;
  ktl::Result<std::string> TextPart() const;
  ktl::Result<std::string> EncryptedPart() const;
};

// One id named by a content row's References: each "<...>" run of the stored
// value, ASCII letters lower-cased (References match case-insensitively).
struct KtlEmailDataReference {
  int64_t Id = 0;
  int64_t KtlEmailDataId = 0;
  int64_t EmailAccountId = 0;
  std::string Reference;

  static std::string TableName() { return "ktl_email_data_reference"; }
};

const orm::Model<KtlEmailData>& ModelOf(orm::Tag<KtlEmailData>);
const orm::Model<KtlEmailDataReference>& ModelOf(orm::Tag<KtlEmailDataReference>);

// Inserts the row and its reference rows in one transaction. A second row of
// a non-empty Message-ID in the same account is refused by the unique index.
ktl::Result<int64_t> AddKtlEmailData(KtlEmailData& m);
// Reads the row by id, then writes every column and its reference rows, in
// one transaction; the missing-row error when there is none.
ktl::Error UpdateKtlEmailDataById(const KtlEmailData& m);
// Writes only the named columns (field or column names): what synchronisation
// sets keeps what a body download or a decryption stored meanwhile.
ktl::Error UpdateKtlEmailDataColumnsById(const KtlEmailData& m, const std::vector<std::string>& columns);
// Deletes the row (its reference rows go with it); prints nothing.
ktl::Error DeleteKtlEmailData(int64_t id);
// The content row of the Message-ID in the account; the missing-row error
// when there is none or the Message-ID is empty.
ktl::Result<KtlEmailData> GetKtlEmailDataByMessageId(int64_t emailAccountId, const std::string& messageId);

// The ids a References value names, as stored in ktl_email_data_reference:
// each run between a "<" and the next ">" with no "<" inside, lower-cased in
// ASCII; empty runs are dropped. At most kMaxStoredReferences runs are kept:
// the first and the last ones.
inline constexpr size_t kMaxStoredReferences = 1000;
std::vector<std::string> ReferenceKeys(const std::string& references);

void to_json(nlohmann::json& j, const KtlEmailData& m);
void from_json(const nlohmann::json& j, KtlEmailData& m);

}  // namespace models

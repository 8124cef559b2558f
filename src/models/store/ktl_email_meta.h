#pragma once
// Table email_meta: the sending state of a message composed here and held as
// a local outbox copy, advanced by the background send jobs.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlEmailMeta {
  int64_t Id = 0;
  int64_t EmailId = 0;               // the outbox copy in email
  std::string EmailType;             // "regular", "regular_encrypted", "ktl_api_encrypted", "ktl_api_encrypted_reply"
  std::string DraftEmailIdentifier;
  std::string Status;                // "upload", then "imap"
  std::string State;                 // "start", "ktlapi", "smtp", "imap"
  std::string RequestDataFilePath;
  bool IsDraft = false;

  static std::string TableName() { return "email_meta"; }

  bool Uploaded() const { return Status == "upload"; }
  bool InSmtpState() const { return State == "smtp"; }
  bool InImapState() const { return State == "imap"; }
  bool IsKtlApiState() const { return State == "ktlapi"; }
  bool IsKtlApiEncrypted() const { return EmailType == "ktl_api_encrypted"; }
  bool IsKtlApiEncryptedReply() const { return EmailType == "ktl_api_encrypted_reply"; }
};

const orm::Model<KtlEmailMeta>& ModelOf(orm::Tag<KtlEmailMeta>);

ktl::Result<int64_t> AddKtlEmailMeta(KtlEmailMeta& m);
// Reads the row by id, then writes every column; the missing-row error when there is none.
ktl::Error UpdateKtlEmailMetaById(const KtlEmailMeta& m);
// The first row of the copy; the missing-row error when there is none.
ktl::Result<KtlEmailMeta> GetKtlEmailMetaByEmailId(int64_t emailId);
// Logs, removes the row's request file (a missing file is only logged) and
// deletes the row; the missing-row error when there is none (nothing removed).
ktl::Error DeleteKtlEmailMeta(int64_t id);

void to_json(nlohmann::json& j, const KtlEmailMeta& m);
void from_json(const nlohmann::json& j, KtlEmailMeta& m);

}  // namespace models

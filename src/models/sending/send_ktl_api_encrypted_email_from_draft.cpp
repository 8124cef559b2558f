#include "models/sending/send_ktl_api_encrypted_email_from_draft.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/encrypted_emails.h"
#include "ktl_api_sdk/json_mapping.h"
#include "lib/log_api_response.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/jobs/background_operations.h"
#include "models/keys/pgp_key_ops.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/rebuild.h"
#include "models/outbox/stored_request.h"
#include "orm/db.h"
#include "tasker/msgq.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace {

namespace api = ktl_api_sdk::api;
namespace sdkjson = ktl_api_sdk::json;
using ktl_api_sdk::error::CommonError;
using ktl_api_sdk::response::EncryptedEmailSend;

constexpr const char* kNewType = "ktl_api_encrypted";
constexpr const char* kReplyType = "ktl_api_encrypted_reply";

// Secrets leave no copy behind in memory we let go of.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

// One run per record at a time in this process: two runs that both read
// "start" would both post. Only membership is guarded; the post itself runs
// outside the lock.
class PostSlot {
 public:
  explicit PostSlot(int64_t emailId) : id_(emailId) {
    std::lock_guard<std::mutex> lock(Mu());
    taken_ = Held().insert(id_).second;
  }
  ~PostSlot() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(Mu());
    Held().erase(id_);
  }
  PostSlot(const PostSlot&) = delete;
  PostSlot& operator=(const PostSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::set<int64_t>& Held() {
    static std::set<int64_t> held;
    return held;
  }
  int64_t id_;
  bool taken_ = false;
};

void PublishOutcome(int64_t ktlUserId, const char* type, const KtlEmail& email) {
  websocket_service::PublishFor(ktlUserId,
                                nlohmann::json{{"type", type}, {"data", {{"identifier", email.Identifier}}}});
}

// A refused new message queues the Drafts filing that settles it; while
// that job row exists (whatever its state) the refusal stands, also after a
// restart and before the filing has run.
ktl::Result<bool> RefusalFilingQueued(int64_t emailId) {
  CopyToImapFolderTask probe;
  probe.EmailId = emailId;
  probe.Folder = "draft";
  probe.UpdateStatus = 1;
  auto input = tasker::EncodeInput(probe);
  if (input.err) return input.err;
  auto rows = orm::Query("SELECT count(*) FROM task WHERE topic = ? AND input = ?",
                         {orm::Value(probe.Topic()), orm::Value(input.value)});
  if (rows.err) return rows.err;
  return !rows.value.empty() && orm::detail::ToInt(rows.value[0][0]) > 0;
}

// Moves the record on from "upload"/"start" only: a state some other step
// wrote meanwhile is not overwritten.
ktl::Error AdvanceState(int64_t metaId, const std::string& state) {
  return orm::Exec("UPDATE email_meta SET state = ? WHERE id = ? AND status = 'upload' AND state = 'start'",
                   {orm::Value(state), orm::Value(metaId)});
}

// What the result line shows of the service's answer: its bookkeeping, not
// the subject.
std::string ResultText(const EncryptedEmailSend& sent) {
  nlohmann::ordered_json j = {{"serial_num", sent.SerialNum},
                              {"recipients", sent.Recipients},
                              {"status", sent.Status},
                              {"expiration_time", sent.ExpirationTime},
                              {"has_attachment", sent.HasAttachment}};
  return j.dump();
}

// The record's JSON text as the service client writes a record; text that is
// not UTF-8 goes with U+FFFD, logged once for the call.
template <class Record>
std::string RecordText(const Record& record, const char* call) {
  bool replaced = false;
  std::string text = sdkjson::Encode(record, replaced);
  if (replaced) sdkjson::LogReplacedUtf8(call);
  return text;
}

struct Posted {
  api::Reply<EncryptedEmailSend, CommonError> answer;
  int status = 0;
  bool verified = false;
};

ktl::Error Deliver(const KtlEmail& given, bool reply, const std::string& tag) {
  KtlEmail email = given;
  const char* wantedType = reply ? kReplyType : kNewType;

  PostSlot slot(email.Id);
  if (!slot.taken()) {
    base::logs::Info(tag, "another service delivery of this record is under way");
    return {};
  }
  // Read afresh now that this run holds the record.
  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (meta.err) {
    base::logs::Error(tag, "ktl email meta not found.");
    if (!orm::IsNoRows(meta.err)) base::logs::Error(tag, "ktl email meta not found error", meta.err.message());
    return ktl::Error::Wrap(ktl::ErrorKind::NotFound, "ktl email meta not found.", meta.err);
  }
  const KtlEmailMeta& m = meta.value;
  if (m.EmailType != wantedType) {
    base::logs::Info(tag, "not a service-encrypted e-mail:", m.EmailType);
    return {};
  }
  if (!m.Uploaded()) {
    base::logs::Info(tag, "Already process[" + m.Status + "].");
    return {};
  }
  // Only a record the service has not seen is posted: "ktlapi" waits for
  // its SMTP leg, "smtp" is finished and waits for its Sent copy.
  if (m.State != "start") {
    base::logs::Info(tag, "Already process[" + m.State + "].");
    return {};
  }
  if (!reply) {
    auto refused = RefusalFilingQueued(email.Id);
    if (refused.err) return refused.err;
    if (refused.value) {
      base::logs::Info(tag, "Already process[refused]: the service refused it; its Drafts filing is queued.");
      return {};
    }
  }

  auto account = GetEmailAccountById(email.EmailAccountId);
  if (account.err) return ktl::Error::Wrap("Email Account not found.", account.err);
  auto settings = GetEmailSettingsByEmailAccountId(email.EmailAccountId);
  if (settings.err) return ktl::Error::Wrap("Invalid Email Settings", settings.err);
  if (settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  // The post goes out under the signed-in user's service tokens, so it is
  // made only for a record of that user's own account.
  const int64_t owner = account.value.EmailAccountKtlUserId;
  std::shared_ptr<ServiceUser> as = SignedInServiceUser();
  if (as->KtlUserId() <= 0 || as->KtlUserId() != owner) {
    base::logs::Warning(tag, "the record's account is not the signed-in user's; not posted");
    return ktl::Error(ktl::ErrorKind::NotFound, "Current user not found.");
  }
  auto user = GetKtlUserByKtlId(owner);
  if (user.err) return ktl::Error::Wrap(ktl::ErrorKind::NotFound, "Current user not found.", user.err);

  auto dir = AccountMailDir(email.EmailAccountId);
  if (dir.err) return dir.err;
  // The request file is posted as it stands, its large texts read from the
  // file as the body goes out; only the small fields are held.
  outbox::StoredRequest stored;
  if (auto err = stored.Open(dir.value, m.RequestDataFilePath)) return err;
  auto parsed = stored.Parse();
  if (parsed.err) {
    base::logs::Error(tag, "json decode failed", parsed.err.message());
    PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
    return parsed.err;
  }

  Posted posted;
  const auto start = std::chrono::steady_clock::now();
  if (reply) {
    ktl_api_sdk::request::EncryptedEmailReply record;
    sdkjson::Read(parsed.value, record);
    parsed.value = nullptr;
    posted.verified = record.HasVerifiedRecipient();
    if (auto err = stored.SetBody(RecordText(record, "SendEncryptedEmailReply"))) return err;
    const ServiceTokens tokens = as->Tokens();
    posted.answer =
        api::SendEncryptedEmailReplyStreamed(tokens.Access, tokens.Refresh, stored.body(), posted.status);
  } else {
    ktl_api_sdk::request::EncryptedEmail record;
    sdkjson::Read(parsed.value, record);
    parsed.value = nullptr;
    posted.verified = record.HasVerifiedRecipient();
    if (!record.Passphrase.empty()) {
      auto stated = stored.Text(record.Passphrase);
      if (stated.err) return stated.err;
      std::optional<std::string> sealed = base::codec::Base64Decode(stated.value, base::codec::kStrict);
      Wipe(stated.value);
      if (!sealed) {
        base::logs::Error(tag, "passphrase base64 decode failed:", "not valid standard Base64");
        PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
        return ktl::Error(ktl::ErrorKind::BadInput, "stored passphrase is not valid Base64");
      }
      auto opened = DecryptEmailPassword(email.KtlUserId, *sealed);
      Wipe(*sealed);
      if (opened.err) {
        base::logs::Error(tag, "passphrase decrypt failed:", opened.err.message());
        PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
        return opened.err;
      }
      Wipe(record.Passphrase);
      record.Passphrase = std::move(opened.value);
      Wipe(opened.value);
    }
    // The body holds the restored passphrase: `stored` wipes it when it goes.
    ktl::Error set = stored.SetBody(RecordText(record, "SendEncryptedEmail"));
    Wipe(record.Passphrase);
    if (set) return set;
    const ServiceTokens tokens = as->Tokens();
    posted.answer = api::SendEncryptedEmailStreamed(tokens.Access, tokens.Refresh, stored.body(), posted.status);
  }
  const auto tookUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  base::logs::Info(tag, ":: SendEncryptedEmail api took", std::to_string(tookUs / 1000) + "ms");
  // Whatever the answer: the service spent the old refresh token if it
  // renewed the pair.
  as->StoreRenewed(posted.answer.NewAccessToken);
  PublishOutcome(owner, "EMAIL_API", email);

  const int success = reply ? 201 : 202;
  const char* path = reply ? "/encrypted_replies" : "/encrypted_emails";
  const EncryptedEmailSend* sent = posted.answer.Get<EncryptedEmailSend>();
  if (posted.status == success && sent) {
    lib::LogApiResponseText("success", "POST", path, "", posted.status);
    if (reply) {
      base::logs::Info("ktl encrypt email reply result", ResultText(*sent));
    } else {
      base::logs::Info(tag, "ktl encrypt email result", ResultText(*sent));
    }
    email.KtlMessageId = sent->SerialNum;
    LogOperationFailure(tag, "UpdateKtlEmailById", UpdateKtlEmailColumnsById(email, {"KtlMessageId"}));
    if (posted.verified) {
      LogOperationFailure(tag, "UpdateKtlEmailMetaById", AdvanceState(m.Id, "ktlapi"));
      LogOperationFailure(tag, "ScheduleUploadedEmailsTask", ScheduleUploadedEmailsTask(email.Id));
    } else {
      LogOperationFailure(tag, "UpdateKtlEmailMetaById", AdvanceState(m.Id, "smtp"));
      PublishOutcome(owner, "EMAIL_SENT", email);
      LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "sent", 1));
    }
    if (!reply) base::logs::Info(tag, "completed");
    return {};
  }

  lib::LogApiResponse("error", "POST", path, posted.answer, posted.status);
  PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
  LogOperationFailure(tag, "ScheduleCopyToImapFolderTask",
                      ScheduleCopyToImapFolderTask(email.Id, "draft", reply ? 0 : 1));
  std::string reason = "Api Error";
  if (const CommonError* refusal = posted.answer.Get<CommonError>(); refusal && !refusal->Error.empty())
    reason = refusal->Error;
  if (reply) return ktl::Error(ktl::ErrorKind::Transport, reason);
  // A refused new message is final: answering an error would let the job's
  // retry post it again, and the filing queued above would then settle the
  // record before its verified recipients had their SMTP leg.
  base::logs::Error(tag, "refused by the service, not posted again:", reason);
  return {};
}

}  // namespace

ktl::Error SendKtlApiEncryptedEmailFromDraft(const KtlEmail& email) {
  const std::string tag = "SendKtlApiEncryptedEmailFromDraft[" + std::to_string(email.Id) + "]";
  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (meta.err) {
    base::logs::Error(tag, "ktl email meta not found.");
    if (!orm::IsNoRows(meta.err)) base::logs::Error(tag, "ktl email meta not found error", meta.err.message());
    return ktl::Error::Wrap(ktl::ErrorKind::NotFound, "ktl email meta not found.", meta.err);
  }
  if (meta.value.EmailType == kReplyType) return SendKtlApiEncryptedEmailReplyFromDraft(email, meta.value);
  base::logs::Info(tag, "started");
  return Deliver(email, /*reply=*/false, tag);
}

ktl::Error SendKtlApiEncryptedEmailReplyFromDraft(const KtlEmail& email, const KtlEmailMeta& meta) {
  const std::string tag = "SendKtlApiEncryptedEmailReplyFromDraft[" + std::to_string(email.Id) + "]";
  base::logs::Info(tag);
  // The meta is read again under the record's slot; the one given only chose
  // this branch.
  (void)meta;
  return Deliver(email, /*reply=*/true, tag);
}

}  // namespace models

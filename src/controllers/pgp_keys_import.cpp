// Key generation and import: a new pair, an uploaded key file, the private
// key the service holds, a secret key of the legacy keyring, and the active
// private key protected anew under a changed passphrase.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>

#include <streambuf>

#include "controllers/passphrase_session.h"
#include "controllers/pgp_keys_controller.h"
#include "controllers/pgp_keys_support.h"
#include "ktlpgp/ktlpgp.h"
#include "ktlpgp/models/pgp_key_uid.h"
#include "lib/netpgp/netpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/keys/pgp_key_ops.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"

namespace controllers {
namespace {

using namespace keys;

// The progress of the user's own key generation: theirs alone to see.
void PublishGenerating(int64_t owner, const std::string& step) {
  // "success" is fixed to true: a failure is told by the HTTP answer, and the steps simply stop.
  websocket_service::PublishFor(
      owner, nlohmann::json{{"type", "PGPKEY_GENERATING"}, {"data", {{"success", true}, {"step", step}}}});
}

// Both rows of a pair are built here and so share fingerprint and key id; type and content tell
// them apart. The row has no id until AddPgpKey has stored it.
models::PgpKey NewKeyRow(int64_t owner, const ktlpgp::PGPKeyPair& pair, const std::string& type,
                         const std::string& content, int64_t active) {
  models::PgpKey row;
  row.PgpKeyKtlUserId = owner;
  row.Fingerprint = pair.Fingerprint;
  row.KeyId = pair.KeyId;
  row.Content = content;
  row.KeyType = type;
  row.Purpose = "email";
  row.IsActive = active;
  return row;
}

// A refusal found inside a key change's transaction (rolled back, then answered).
struct Refusal {
  // 0 means that nothing was refused; AnswerFailedChange tests exactly this.
  int Status = 0;
  std::string Code, Description;
};

// Answers what stopped a key change: the refusal, else a database failure
// ("sqlite"). False when the change went through.
bool AnswerFailedChange(framework::Context& ctx, const Refusal& refusal, const ktl::Error& err) {
  // The refusal is tested first because a refused change also returns an error, to roll the
  // transaction back. In the other order a duplicate key would be answered as a "sqlite" failure.
  if (refusal.Status) {
    WriteError(ctx, refusal.Status, refusal.Code, refusal.Description);
    return true;
  }
  if (err) {
    WriteError(ctx, 401, "sqlite", err.message());
    return true;
  }
  return false;
}

// Reads what a request stream holds, up to a bound; past it the stream ends
// and `exceeded` tells so.
class CappedBuffer : public std::streambuf {
 public:
  // Holds the source by reference, so that stream must outlive the buffer. `left_` is the number
  // of bytes that may still be taken.
  CappedBuffer(std::istream& in, size_t cap) : in_(in), left_(cap) {}
  bool exceeded() const { return exceeded_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) {
      // The peek tells a body that ends exactly at the bound from a longer one: with a cap of 10,
      // a body of 10 bytes just ends, while one of 11 sets `exceeded_`.
      if (in_.good() && in_.peek() != traits_type::eof()) exceeded_ = true;
      return traits_type::eof();
    }
    // Never asks for more than is left: with a cap of 10000, the first read takes up to 8192 bytes
    // and, if that was full, the next up to 1808.
    in_.read(buf_, static_cast<std::streamsize>(std::min(sizeof buf_, left_)));
    const auto n = static_cast<size_t>(in_.gcount());
    // The count decides, not the stream state, because a short last read sets the fail bit
    // although it delivered bytes.
    if (n == 0) return traits_type::eof();
    left_ -= n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& in_;
  size_t left_;
  bool exceeded_ = false;
  char buf_[8192];
};

// Keeps the "pgp_file" part in memory, within the key-file bound.
class PgpFilePart : public Poco::Net::PartHandler {
 public:
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    std::string disposition;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
    // Only the first part named "pgp_file" is kept; a second one is read past like any other file.
    const bool ours = params.get("name", "") == "pgp_file" && !found_;
    char buf[8192];
    // read() fails on a last block that is not full, so gcount() is needed to keep it: 10000 bytes
    // arrive as 8192 and then 1808.
    while (stream.read(buf, sizeof buf) || stream.gcount() > 0) {
      if (!ours) continue;  // another file: read past it
      content_.append(buf, static_cast<size_t>(stream.gcount()));
      // Tested after each block, so the text can pass the bound by at most one block before it is
      // dropped. A file of exactly kMaxPgpFileSize bytes is accepted.
      if (content_.size() > kMaxPgpFileSize) {
        tooLarge_ = true;
        content_.clear();
        break;
      }
    }
    // Set for a file that was too large as well, so that Post reports a failed upload and not a
    // missing file.
    if (ours) found_ = true;
  }
  bool found() const { return found_; }
  bool tooLarge() const { return tooLarge_; }
  const std::string& content() const { return content_; }

 private:
  bool found_ = false;
  bool tooLarge_ = false;
  std::string content_;
};

constexpr const char* kPrivateBlock = "BEGIN PGP PRIVATE KEY BLOCK";

// The whole multipart body may hold the key file and a few short fields.
constexpr size_t kMaxKeyUploadBody = kMaxPgpFileSize + 64 * 1024;

}  // namespace

// Makes a pair, stores both halves as the active keys in one transaction, then uploads the public
// half. The private half is not sent to the service here.
void Pgp_keysController::Generate(framework::Context& ctx) {
  PgpKeyGenerateRequest request{ctx.Input("passphrase")};
  if (!ValidateRequest(ctx, request)) return;
  auto user = UserRowOr404(ctx);
  if (!user) return;
  nlohmann::json uids = nlohmann::json::array();
  for (const auto& account : models::GetAllEmailAccountWithSettings(user->KtlId, ""))
    uids.push_back(ktlpgp::models::PGPKeyUid{user->FirstName + " " + user->LastName, "", account.EmailAccountEmail});
  // Each email account adds one user id under the user's name. Without accounts the text "null" is
  // passed instead of an empty array.
  auto pair = ktlpgp::GenerateKeyPairWithUids(uids.empty() ? "null" : uids.dump(), request.Passphrase);
  if (!pair.ok()) return WriteError(ctx, 401, "netpgp", pair.err.message());
  PublishGenerating(user->KtlId, "generate");

  models::PgpKey pub = NewKeyRow(user->KtlId, pair.value, "public", pair.value.PublicKey, 1);
  models::PgpKey priv = NewKeyRow(user->KtlId, pair.value, "private", pair.value.PrivateKey, 1);
  priv.Uids = pair.value.UidEmails;
  models::KtlUser owner = *user;
  auto stored = orm::Transaction([&]() -> ktl::Error {
    // The new rows are inserted already active, so the old keys must be disabled first; afterwards
    // the new ones would be switched off too.
    if (auto err = models::DisableAllActivePgpKeys(owner.KtlId, "")) return err;
    if (auto err = models::AddPgpKey(pub).err) return err;
    if (auto err = models::AddPgpKey(priv).err) return err;
    // The ids exist only once AddPgpKey has filled them in, so the user row is updated last.
    owner.ActivePublicKeyId = pub.Id;
    owner.ActivePrivateKeyId = priv.Id;
    return models::UpdateKtlUserColumnsById(owner, {"ActivePublicKeyId", "ActivePrivateKeyId"});
  });
  if (stored) return WriteError(ctx, 401, "sqlite", stored.message());
  PublishGenerating(owner.KtlId, "storing");

  // The public row is read back from the table and that copy is uploaded. If it cannot be found
  // the answer is 404 with null, though the transaction has gone through.
  auto reread = OwnKeys(owner.KtlId, {{"KeyId", pair.value.KeyId}, {"KeyType", "public"}}, 1);
  if (reread.size() != 1) return ctx.WriteJson(404, nullptr);
  models::PgpKey uploaded = reread.front();
  Upload upload = UploadKey(uploaded, 0, *rest_api_auth::RequestUser(ctx));
  // Both steps are published once the upload attempt is over, whatever came of it; its result is
  // in the HTTP answer.
  PublishGenerating(owner.KtlId, "uploading");
  PublishGenerating(owner.KtlId, "completed");
  // Remembered even when the upload failed, because the pair is stored locally and needs this
  // passphrase.
  rememberPassphrase(ctx, request.Passphrase);
  if (!upload.Record()) return WriteServiceFailure(ctx, upload.Status, upload.Reply);
  ctx.WriteJson(201, {{"key", KeySummary(uploaded, true)}});
}

// Reads the form, decides by the text whether it is a private or a public key, and then runs one
// of two separate imports.
void Pgp_keysController::Post(framework::Context& ctx) {
  PgpFilePart part;
  // The bound sits between the request and the form parser, so it covers the whole body, including
  // parts that PgpFilePart reads past.
  CappedBuffer capped(ctx.Request().stream(), kMaxKeyUploadBody);
  std::istream body(&capped);
  Poco::Net::HTMLForm form;
  bool parsed = true;
  try {
    form.load(ctx.Request(), body, part);
  } catch (const std::exception&) {
    // The exception only sets a flag, so that the checks below can choose the answer together with
    // the size limits.
    parsed = false;
  }
  std::string text;
  if (part.found()) {
    text = part.content();
  } else if (form.has("pgp_file")) {
    text = form.get("pgp_file");  // sent as a plain field
  } else if (parsed && !capped.exceeded()) {
    return WriteError(ctx, 400, "upload", "Pgp key file is missing.");
  }
  // The text size is checked again for a key sent as a plain field, which PgpFilePart does not
  // measure.
  if (!parsed || capped.exceeded() || part.tooLarge() || text.size() > kMaxPgpFileSize)
    return WriteError(ctx, 400, "upload", "Pgp key file upload failed.");
  const std::string passphrase = form.has("passphrase") ? form.get("passphrase") : ctx.Query("passphrase");

  // Private wins: a text holding both kinds of block takes the private path and needs a
  // passphrase.
  const bool isPrivate = text.find(kPrivateBlock) != std::string::npos;
  if (!isPrivate && text.find("BEGIN PGP PUBLIC KEY BLOCK") == std::string::npos)
    return WriteError(ctx, 400, "upload", "Not a valid PGP file.");

  if (isPrivate) {
    // PostPrivateKey
    PgpKeyGenerateRequest request{passphrase};
    if (!ValidateRequest(ctx, request)) return;
    // The text is stored as it came, but only its first block is opened with
    // the passphrase: a second secret key in it would be kept unchecked
    // (unprotected, or another person's), whatever label its block carries.
    // So the keys are counted as the OpenPGP package reads them, block by block.
    auto secrets = ktlpgp::CountSecretKeys(text);
    if (!secrets.ok()) return WriteError(ctx, 400, "netpgp", secrets.err.message());
    // A count of 0 is not refused here; ImportPrivateKey decides what becomes of such a text.
    if (secrets.value > 1) return WriteError(ctx, 400, "netpgp", "ktlpgp: the key contains too many entities");
    auto pair = ktlpgp::ImportPrivateKey(text, passphrase);
    if (!pair.ok()) return WriteError(ctx, 400, "netpgp", pair.err.message());
    // The local user is looked up after the key has been opened, so a bad file answers 400 even
    // when there is no user row.
    auto user = UserRowOr404(ctx);
    if (!user) return;
    // The private row keeps the uploaded text itself, while the public row takes the public key
    // derived from it.
    models::PgpKey priv = NewKeyRow(user->KtlId, pair.value, "private", text, 1);
    models::PgpKey pub = NewKeyRow(user->KtlId, pair.value, "public", pair.value.PublicKey, 1);
    models::KtlUser owner = *user;
    Refusal refusal;
    auto stored = orm::Transaction([&]() -> ktl::Error {
      // Checked inside the transaction, so that check and insert are one change. Only a private
      // row counts as a duplicate: a user who has just the public key can still add its private
      // half.
      if (models::GetKtlUserPgpKeyByKeyIdAndType(owner.KtlId, pair.value.KeyId, "private").ok()) {
        refusal = {400, "netpgp", "Private key already exists in Keychain"};
        return ktl::Error(ktl::ErrorKind::Conflict, refusal.Description);
      }
      if (auto err = models::DisableAllActivePgpKeys(owner.KtlId, "")) return err;
      if (auto err = models::AddPgpKey(priv).err) return err;
      if (auto err = models::AddPgpKey(pub).err) return err;
      owner.ActivePublicKeyId = pub.Id;
      owner.ActivePrivateKeyId = priv.Id;
      return models::UpdateKtlUserColumnsById(owner, {"ActivePublicKeyId", "ActivePrivateKeyId"});
    });
    if (AnswerFailedChange(ctx, refusal, stored)) return;
    auto as = rest_api_auth::RequestUser(ctx);
    Upload upload = UploadKey(pub, 0, *as);
    if (upload.Record()) {
      // The private row is read again so that the user ids are written to the key as stored. A
      // failure there is only logged, because both keys are in place and the import still answers
      // 201.
      auto reread = models::GetPgpKeyById(priv.Id);
      if (reread.ok()) {
        base::logs::Info("sync uids for private key");
        if (auto err = owner.SyncUidsToOpenPGPKey(reread.value, passphrase, *as))
          base::logs::Error("sync uid error " + err.message());
      }
      ctx.WriteJson(201, {{"key", KeySummary(pub, false)}});
    } else {
      WriteServiceFailure(ctx, upload.Status, upload.Reply);
    }
    // Runs after both outcomes of the upload, since the private key is stored locally either way.
    rememberPassphrase(ctx, passphrase);
    return;
  }

  // PostPublicKey
  base::logs::Info("PostPublicKey");
  auto pair = ktlpgp::VerifyPublicKey(text);
  if (!pair.ok()) return WriteError(ctx, 400, "netpgp", pair.err.message());
  auto user = UserRowOr404(ctx);
  if (!user) return;
  models::PgpKey pub = NewKeyRow(user->KtlId, pair.value, "public", pair.value.PublicKey, 1);
  models::KtlUser owner = *user;
  Refusal refusal;
  auto stored = orm::Transaction([&]() -> ktl::Error {
    // No type is given here, so a private row with this key id also counts as a duplicate.
    if (models::GetKtlUserPgpKeyByKeyId(owner.KtlId, pair.value.KeyId).ok()) {
      refusal = {400, "netpgp", "Public key already exists in Keychain"};
      return ktl::Error(ktl::ErrorKind::Conflict, refusal.Description);
    }
    // Only public keys are disabled and only the public id is updated, so the active private key
    // stays in use beside the imported public one.
    if (auto err = models::DisableAllActivePgpKeys(owner.KtlId, "public")) return err;
    if (auto err = models::AddPgpKey(pub).err) return err;
    owner.ActivePublicKeyId = pub.Id;
    return models::UpdateKtlUserColumnsById(owner, {"ActivePublicKeyId"});
  });
  if (AnswerFailedChange(ctx, refusal, stored)) return;
  Upload upload = UploadKey(pub, 0, *rest_api_auth::RequestUser(ctx));
  if (!upload.Record()) return WriteServiceFailure(ctx, upload.Status, upload.Reply);
  ctx.WriteJson(201, {{"key", KeySummary(pub, false)}});
}

// Fetches the private key the service holds and makes it the active private key here, provided the
// passphrase opens it.
void Pgp_keysController::DownloadPrivateKey(framework::Context& ctx) {
  PgpKeyGenerateRequest request{ctx.Input("passphrase")};
  if (!ValidateRequest(ctx, request)) return;
  auto user = UserRowOr404(ctx);
  if (!user) return;
  auto [record, needed] = user->CheckPrivateKeySync(*rest_api_auth::RequestUser(ctx));
  // 406 is answered when no sync is needed or there is no record to take.
  if (!needed || !record) return ctx.SetStatus(406);
  auto pair = ktlpgp::ImportPrivateKey(record->Content, request.Passphrase);
  if (!pair.ok()) return WriteError(ctx, 401, "netpgp", pair.err.message());
  models::PgpKey priv = NewKeyRow(user->KtlId, pair.value, "private", record->Content, 1);
  // The key came from the service, so the row starts with its service id and marked as synced, and
  // no upload follows.
  priv.ServerKeyId = record->Id;
  priv.IsSynced = 1;
  priv.Uids = pair.value.UidEmails;
  models::KtlUser owner = *user;
  Refusal refusal;
  auto stored = orm::Transaction([&]() -> ktl::Error {
    // A duplicate is recognised by the service's id here, not by the key id as in Post.
    if (models::GetPgpKeyByServerId(priv.ServerKeyId).ok()) {
      refusal = {401, "netpgp", "Private key already exists in Keychain"};
      return ktl::Error(ktl::ErrorKind::Conflict, refusal.Description);
    }
    if (auto err = models::DisableAllActivePgpKeys(owner.KtlId, "private")) return err;
    if (auto err = models::AddPgpKey(priv).err) return err;
    owner.ActivePrivateKeyId = priv.Id;
    return models::UpdateKtlUserColumnsById(owner, {"ActivePrivateKeyId"});
  });
  if (AnswerFailedChange(ctx, refusal, stored)) return;
  ctx.WriteJson(200, {{"success", true}});
  rememberPassphrase(ctx, request.Passphrase);
}

// Copies a secret key out of the legacy keyring into the local table, for a public key the user
// already has there.
void Pgp_keysController::StoreSecretKey(framework::Context& ctx) {
  StoreSecretKeyRequest request{ctx.Input("passphrase"), ctx.Input("key_id")};
  if (!ValidateRequest(ctx, request)) return;
  const int64_t owner = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto publicRows = OwnKeys(owner, {{"KeyId", request.KeyId}, {"KeyType", "public"}}, 1);
  if (publicRows.size() != 1) return ctx.SetStatus(404);
  auto exported = netpgp::GetPrivateKeyContent(request.KeyId, request.Passphrase);
  if (!exported.ok()) return WriteError(ctx, 401, "netpgp", exported.err.message());
  models::PgpKey priv;
  priv.PgpKeyKtlUserId = owner;
  // The export yields only the key text, so fingerprint and key id are taken from the public row.
  priv.Fingerprint = publicRows.front().Fingerprint;
  priv.KeyId = publicRows.front().KeyId;
  priv.Content = exported.value;
  priv.KeyType = "private";
  priv.Purpose = "email";
  // Stored inactive: the active keys and the ids in the user row stay as they are, and a single
  // insert needs no transaction.
  priv.IsActive = 0;
  if (auto err = models::AddPgpKey(priv).err) return WriteError(ctx, 401, "sqlite", err.message());
  ctx.SetStatus(204);
  rememberPassphrase(ctx, request.Passphrase);
}

void Pgp_keysController::ChangePassphrase(framework::Context& ctx) {
  PgpKeyChangePassphraseRequest request{ctx.Input("old_passphrase"), ctx.Input("new_passphrase")};
  if (!ValidateRequest(ctx, request)) return;
  const int64_t owner = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto rows = OwnKeys(owner, kActiveEmailPrivate, 1);
  // "no_privateKey" tells the two failures apart: true for no active key (403), false when the key
  // could not be changed, as with a wrong old passphrase (401).
  if (rows.empty())
    return ctx.WriteJson(403, PrivateKeyMissingError{"netpgp", "No active private key exist", true});
  models::PgpKey row = rows.front();
  auto pair = ktlpgp::ChangePassphrase(row.Content, request.OldPassphrase, request.NewPassphrase);
  if (!pair.ok()) return ctx.WriteJson(401, PrivateKeyMissingError{"netpgp", pair.err.message(), false});
  // When the key text comes back unchanged there is nothing to store, and the update is skipped.
  if (pair.value.PrivateKey != row.Content) {
    // The old text is kept because row.Content is overwritten next, and the update compares the
    // stored content with it.
    const std::string read = row.Content;
    row.Fingerprint = pair.value.Fingerprint;
    row.KeyId = pair.value.KeyId;
    row.Content = pair.value.PrivateKey;
    // A user-id change stored meanwhile is not undone: the change is refused.
    if (auto err = models::UpdatePgpKeyColumnsIfContent(row, {"Fingerprint", "KeyId", "Content"}, read))
      return WriteError(ctx, 401, "sqlite", err.message());
  }
  auto settings = models::GetAccountSettingsByKtlUserId(owner);
  if (settings.ok()) {
    settings.value.SetPassphraseValue(request.NewPassphrase);
    // Saved directly and not through rememberPassphrase, so the unlocked keys are renewed along
    // with the session entry before the answer goes out. Without a settings row nothing is
    // remembered, but the change still answers true.
    if (!settings.value.NeverRemeberPassphrase()) SavePassphraseInSession(ctx, owner, request.NewPassphrase);
  }
  ctx.WriteJson(200, true);
}

}  // namespace controllers

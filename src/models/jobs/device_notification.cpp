/*
 * Copies notices from the service's feed into local rows and works the pending rows off. The
 * import stores new notices with Status 0 and moves the sync point forward; the dispatch reads the
 * signed-in user's pending rows and queues each on one of two channels; the workers of those
 * channels call back into the two processing steps, which act on the row and set Status 1. A row
 * whose action fails keeps Status 0, so a later dispatch queues it again. The import does nothing
 * until a first sync point has been saved.
 */
#include "models/jobs/device_notification.h"

#include <memory>
#include <optional>

#include "base/logs.h"
#include "ktl_api_sdk/api/encrypted_emails.h"
#include "ktl_api_sdk/api/keys.h"
#include "lib/log_api_response.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "models/accounts/installation.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "orm/json.h"

namespace models {
namespace {

// The notice's data as the service gives it.
struct NoticeData {
  std::string Type;
  std::string Name;
  // Stays 0 when the key is missing or null; the dispatch passes it on as the contact id.
  int64_t FriendId = 0;
};

// Reads a row's Data; an error when it is not an object of those keys and kinds.
ktl::Result<NoticeData> DecodeData(const std::string& text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line turns into an error answer.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ktl::Error(ktl::ErrorKind::BadInput, "notification data is not an object");
  NoticeData d;
  // Answers false only for a value of the wrong kind. A missing or null key counts as fine and
  // leaves the field empty, so {"type": null} decodes while {"type": 5} is an error.
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("type", d.Type) || !text_of("name", d.Name))
    return ktl::Error(ktl::ErrorKind::BadInput, "notification data has a field of the wrong kind");
  if (auto it = j.find("friend_id"); it != j.end() && !it->is_null()) {
    // Accepts whole numbers only: 7 passes, 7.0 and "7" are refused.
    if (!it->is_number_integer()) return ktl::Error(ktl::ErrorKind::BadInput, "notification data has a field of the wrong kind");
    d.FriendId = it->get<int64_t>();
  }
  return d;
}

// The counterpart of DecodeData: the three keys must stay the same in both. The ordered type keeps
// them in the order written here.
std::string EncodeData(const ktl_api_sdk::response::NotificationData& d) {
  nlohmann::ordered_json j;
  j["type"] = d.NotificationType;
  j["name"] = d.Name;
  j["friend_id"] = d.FriendId;
  // The replace handler puts a substitute character in place of invalid UTF-8; the default handler
  // would throw and end the import midway.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What the import and the sync point need before they ask the service.
struct FeedContext {
  std::shared_ptr<const OauthAccessToken> token;
  AccountSettings settings;
  Installation installation;
};

// All or nothing: when the user, the settings or the installation cannot be read, the answer is
// empty and the callers return without asking the service.
std::optional<FeedContext> LoadFeedContext() {
  FeedContext c;
  c.token = CurrentAccessToken();
  int64_t userId = c.token ? c.token->ResourceOwnerId : 0;
  if (!GetKtlUserByKtlId(userId).ok()) return std::nullopt;
  auto settings = GetAccountSettingsByKtlUserId(userId);
  if (!settings.ok()) return std::nullopt;
  c.settings = settings.value;
  auto installation = GetInstallationByKtlId(userId);
  if (!installation.ok()) return std::nullopt;
  c.installation = installation.value;
  return c;
}

// A missing token gives an empty string instead of a null dereference.
std::string ServerToken(const FeedContext& c) { return c.token ? c.token->ServerToken : ""; }
std::string ServerRefreshToken(const FeedContext& c) { return c.token ? c.token->ServerRefreshToken : ""; }

// Into the row whose pair the call sent: by now the current record may be
// another row (a request of another user makes its own record current).
template <typename Reply>
void StoreRenewedToken(const std::shared_ptr<const OauthAccessToken>& used, const Reply& reply) {
  // Most replies need no change here: the pair is written only when the service sent a new one and
  // the call was made with a stored token.
  if (reply.NewAccessToken && used)
    UpdateKtlAPIAccessToken(*used, reply.NewAccessToken->AccessToken, reply.NewAccessToken->RefreshToken);
}

// Works on its own copy of the settings and names the one column to write, so the other values in
// that copy, read before the service call, are not written back.
ktl::Error SaveSyncPoint(AccountSettings settings, const std::string& syncTime) {
  settings.LastNotificationSyncTime = syncTime;
  return UpdateAccountSettingsColumnsById(settings, {"LastNotificationSyncTime"});
}

// Asks the feed for what is newer than `syncTime` and logs the outcome under
// `logPath`; a renewed token is stored after a 200 or 304. Answers the
// notices of a 200, nothing otherwise.
std::optional<ktl_api_sdk::response::NotificationResponse> AskFeed(const FeedContext& ctx, const std::string& syncTime,
                                                                   const std::string& logPath) {
  int status = 0;
  auto reply = ktl_api_sdk::api::GetNotifications(ServerToken(ctx), ServerRefreshToken(ctx), syncTime,
                                                  ctx.installation.DeviceId, status);
  // Both tests are needed: a 200 whose body is of another type falls through to the error line at
  // the end.
  if (status == 200 && reply.template Is<ktl_api_sdk::response::NotificationResponse>()) {
    StoreRenewedToken(ctx.token, reply);
    const auto& answer = reply.template As<ktl_api_sdk::response::NotificationResponse>();
    lib::LogApiResponse("success", "GET", logPath, answer, 200);
    return answer;
  }
  // Nothing newer exists. The empty answer makes the callers leave the sync point as it is, but a
  // renewed token still has to be kept.
  if (status == 304) {
    StoreRenewedToken(ctx.token, reply);
    lib::LogApiResponse("success", "GET", logPath, std::string("Not modified"), 304);
    return std::nullopt;
  }
  lib::LogApiResponse("error", "GET", logPath, reply, status);
  return std::nullopt;
}

void MarkProcessed(DeviceNotification row) {
  row.Status = 1;
  // Only the status: the row's other columns are not ours to rewrite here.
  // A row left unmarked is applied again by the next pass.
  if (auto err = orm::UpdateColumnsById(row, {"Status"}))
    base::logs::Error("device notification", row.Id, "not marked processed:", err.message());
}

// The steps act with the signed-in user's service tokens and for that user:
// a row is applied only while its owner is the one signed in (a request
// queued before another user signed in, or naming another user's row, leaves
// the row pending).
// `forUser`: the user the step acts for (the row's owner when the request
// names none).
bool OwnedBySignedInUser(const DeviceNotification& row, const std::shared_ptr<const OauthAccessToken>& token,
                         const char* step, int64_t forUser) {
  // The test for an id above 0 keeps a row without an owner from matching a token without one.
  // With row owner 7 and user 7 signed in, a request made for user 9 is still refused.
  if (token && row.KtlUserId > 0 && row.KtlUserId == token->ResourceOwnerId && forUser == row.KtlUserId) return true;
  base::logs::Info(step, "row", row.Id, "is not the signed-in user's; left pending");
  return false;
}

// The dispatch logs rows of other channels and leaves their status alone.
bool ActedOnChannel(const std::string& channel) {
  return channel == "invited" || channel == "accepted" || channel == "keys";
}

}  // namespace

const orm::Model<DeviceNotification>& ModelOf(orm::Tag<DeviceNotification>) {
  using M = DeviceNotification;
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // run once even when threads race for it. The index on ServerId serves the lookup that the
  // import makes for each notice.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("device_notifications");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("ServerId", &M::ServerId)
        .Col("SenderId", &M::SenderId)
        .Col("ReceiverId", &M::ReceiverId)
        .Col("Channel", &M::Channel, {orm::Size(128)})
        .Col("Alert", &M::Alert, {orm::Size(128)})
        .Col("Priority", &M::Priority, {orm::Size(128)})
        .Col("Data", &M::Data, {orm::Size(128)})
        .Col("Status", &M::Status)
        .Index({"ServerId"});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddDeviceNotification(DeviceNotification& m) { return orm::Insert(m); }
ktl::Result<DeviceNotification> GetDeviceNotificationById(int64_t id) { return orm::GetById<DeviceNotification>(id); }
ktl::Result<DeviceNotification> GetDeviceNotificationBySeverId(int64_t serverId) {
  return orm::GetOneBy<DeviceNotification>("ServerId", orm::Value(serverId));
}
ktl::Error UpdateDeviceNotificationById(const DeviceNotification& m) {
  // Reads the row first, so an id without a row answers the lookup's error before an update is
  // tried.
  auto stored = GetDeviceNotificationById(m.Id);
  if (!stored.ok()) return stored.err;
  return orm::UpdateById(m);
}
ktl::Result<orm::List<DeviceNotification>> GetAllDeviceNotification(const std::map<std::string, std::string>& query,
                                                                    const std::vector<std::string>& fields,
                                                                    const std::vector<std::string>& sortby,
                                                                    const std::vector<std::string>& order,
                                                                    int64_t offset, int64_t limit) {
  return orm::GetAll<DeviceNotification>(query, fields, sortby, order, offset, limit);
}

// Can be repeated: notices already stored are recognised by their service id and skipped, so
// asking again from the same sync point adds no second row for them.
void ImportAllNotifications() {
  auto ctx = LoadFeedContext();
  // Without a sync point there is nothing to ask from; InitializeLastNotificationSyncTime sets the
  // first one.
  if (!ctx || ctx->settings.LastNotificationSyncTime.empty()) return;
  const int64_t userId = ctx->token->ResourceOwnerId;
  const std::string syncTime = ctx->settings.LastNotificationSyncTime;
  auto answer = AskFeed(*ctx, syncTime, "/notifications/" + ctx->installation.DeviceId + "?last_sync_time=" + syncTime);
  if (!answer) return;
  // One failure holds the sync point back for the whole batch. If the second of three notices
  // fails, the first and third are stored; the next run asks from the same point, skips those two
  // and tries the second again.
  bool allStored = true;
  for (const auto& notice : answer->Notifications) {
    auto existing = GetDeviceNotificationBySeverId(notice.Id);
    if (existing.ok()) continue;
    // Any error but "no such row" leaves open whether the notice is stored. Inserting could
    // duplicate it, so it is passed over and the sync point is held back.
    if (!orm::IsNoRows(existing.err)) {
      base::logs::Info("device_notification insert error", existing.err.message());
      allStored = false;
      continue;
    }
    DeviceNotification row;
    row.KtlUserId = userId;
    row.ServerId = notice.Id;
    row.SenderId = notice.SenderId;
    row.ReceiverId = notice.ReceiverId;
    row.Channel = notice.Channel;
    row.Alert = notice.Alert;
    row.Priority = notice.Priority;
    row.Data = EncodeData(notice.Data);
    // 0 is the pending state that the dispatch filters on; MarkProcessed sets 1.
    row.Status = 0;
    auto id = AddDeviceNotification(row);
    if (id.ok()) {
      base::logs::Info("device_notification_id", id.value);
    } else {
      base::logs::Info("device_notification insert error", id.err.message());
      allStored = false;
    }
  }
  // A notice that could not be stored is asked for again next time.
  if (allStored && !answer->LastSyncTime.empty()) {
    // Not saved, the same notices are asked for again next time.
    if (auto err = SaveSyncPoint(ctx->settings, answer->LastSyncTime))
      base::logs::Error("notification sync time not saved:", err.message());
  }
}

void InitializeLastNotificationSyncTime() {
  auto ctx = LoadFeedContext();
  // An existing sync point is left alone: moving it ahead would pass over notices that have not
  // been imported yet.
  if (!ctx || !ctx->settings.LastNotificationSyncTime.empty()) return;
  // Asks without a starting time and keeps only the time in the answer. The notices that come with
  // it are not stored, so the import begins with what arrives after this point.
  auto answer = AskFeed(*ctx, "", "/notifications/" + ctx->installation.DeviceId);
  if (answer && !answer->LastSyncTime.empty()) {
    if (auto err = SaveSyncPoint(ctx->settings, answer->LastSyncTime))
      base::logs::Error("notification sync time not saved:", err.message());
  }
}

void ProcessPendingNotifications() {
  auto token = CurrentAccessToken();
  const int64_t userId = token ? token->ResourceOwnerId : 0;
  // Limited to the signed-in user's rows, as the processing steps would refuse those of others.
  auto rows = GetAllDeviceNotification({{"KtlUserId", std::to_string(userId)}, {"Status", "0"}}, {}, {}, {}, 0, -1);
  if (!rows.ok() || rows.value.rows.empty()) return;
  // The channels of this run, taken once: a stop closes them (ending a wait
  // for room) and puts fresh ones in their place that no worker takes from.
  auto& process = PublishPendingNotificationProcess();
  auto& contact = PublishSingleContactRequest();
  for (const auto& row : rows.value.rows) {
    auto data = DecodeData(row.Data);
    // A row whose data cannot be read is passed over and stays pending.
    if (!data.ok()) continue;
    if (!ActedOnChannel(row.Channel)) {
      base::logs::Info(nlohmann::json(row).dump());
      continue;
    }
    // The data's type, not the row's channel, picks the queue: the two key updates go to the
    // process channel, everything else to the contact channel with its friend id. Send waits while
    // the queue is full. The row's status does not change here, so a row still waiting in a queue
    // is queued again by another run.
    const bool sent = data.value.Type == "public_key_update" || data.value.Type == "private_key_update"
                          ? process.Send({userId, row.Id})
                          : contact.Send({data.value.FriendId, row.Id});
    if (!sent) {
      base::logs::Info("ProcessPendingNotifications: the request channels are closed; dispatch ended");
      return;
    }
  }
}

void ProcessContactDeviceNotification(int64_t deviceNotificationId, int64_t contactId) {
  base::logs::Info("ProcessContactDeviceNotification", deviceNotificationId, contactId);
  auto row = GetDeviceNotificationById(deviceNotificationId);
  if (!row.ok()) return;
  // The request names no user, so the row's own owner stands in and the check comes down to
  // whether that owner is signed in.
  if (!OwnedBySignedInUser(row.value, CurrentAccessToken(), "ProcessContactDeviceNotification", row.value.KtlUserId)) return;
  auto data = DecodeData(row.value.Data);
  const std::string type = data.ok() ? data.value.Type : "";
  auto ops = GetBackgroundOperations();
  if (type == "invited") {
    // Imports the whole list of requested contacts, not just the one in the notice. The row is
    // marked only when the status is 200 and there is no error; otherwise it stays pending.
    auto [status, err] = ops.DeviceNotification.ImportAllContactsByType("requested");
    if (status == 200 && !err) MarkProcessed(row.value);
    return;
  }
  if (type == "accepted") {
    // An error counts as true, so the negation means the fetch succeeded.
    if (!ops.SingleContact.FetchSingleContact(contactId)) MarkProcessed(row.value);
    return;
  }
  // Other types have no action here; marking them keeps the dispatch from queueing them again.
  MarkProcessed(row.value);
}

void ProcessPendingDeviceNotification(int64_t ktlUserId, int64_t deviceNotificationId) {
  base::logs::Info("ProcessPendingDeviceNotification", ktlUserId, deviceNotificationId);
  auto row = GetDeviceNotificationById(deviceNotificationId);
  if (!row.ok()) return;
  // The record is needed for the key sync further down; if it cannot be read, the row stays
  // pending.
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (!user.ok()) return;
  // One token for the owner check and the key fetch.
  const auto token = CurrentAccessToken();
  // Here the request does name a user, and it must match both the row's owner and the signed-in
  // user.
  if (!OwnedBySignedInUser(row.value, token, "ProcessPendingDeviceNotification", ktlUserId)) return;
  // This step acts on key notices only. A row of another channel is marked done without any
  // action.
  if (row.value.Channel != "keys") {
    MarkProcessed(row.value);
    return;
  }
  auto data = DecodeData(row.value.Data);
  if (!data.ok()) return;
  auto ops = GetBackgroundOperations();
  if (data.value.Type == "public_key_update") {
    base::logs::Info("ProcessPendingNotifications for public_key_update");
    int status = 0;
    auto reply = ktl_api_sdk::api::GetPGPKeys(token ? token->ServerToken : "", token ? token->ServerRefreshToken : "",
                                              "email", status);
    // Null when the reply holds anything but a key list, so a 200 with another body is handled as
    // an error and the row stays pending.
    const auto* keys = reply.template Get<std::vector<ktl_api_sdk::models::PgpKey>>();
    if (status != 200 || !keys) {
      lib::LogApiResponse("error", "GET", "keys/", reply, status);
      return;
    }
    lib::LogApiResponse("success", "GET", "keys/", *keys, status);
    // Stored before the sync, so a sync that fails does not lose the renewed pair.
    StoreRenewedToken(token, reply);
    // Marked only after the keys were taken over; on an error the next dispatch leads to a new
    // fetch.
    if (!ops.DeviceNotification.SyncPGPKeys(user.value, *keys)) MarkProcessed(row.value);
    return;
  }
  if (data.value.Type == "private_key_update") {
    base::logs::Info("ProcessPendingNotifications for private_key_update");
    if (!ops.PrivateKeyCheck.NotifyNewPrivateKey(ktlUserId)) MarkProcessed(row.value);
    return;
  }
  // A key notice of any other type needs no work and is closed so that it does not come back.
  MarkProcessed(row.value);
}

// nlohmann finds this pair through argument-dependent lookup, so both must stay in the namespace
// of the type. The dispatch's log line for rows it does not act on goes through the first.
void to_json(nlohmann::json& j, const DeviceNotification& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, DeviceNotification& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

/*
 * Merges the service's record of a contact into the stored friendship row, then raises the events
 * the change calls for. InsertOrUpdateFriendship reads the row of the pair, lays the record over
 * it and writes it before any event goes out. Whether a row existed, and how its former status
 * differs from the new one, then decides between Notify, ContactChanged, both or silence. Both
 * helpers send through Publish, addressed by the owner's KtlId, while the rows are keyed by local
 * ids. TrustContact and UpdateContactStatusDirectly skip all of this and write one column.
 */
#include "models/contacts/friendship_ops.h"

#include <chrono>

#include "base/logs.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "models/accounts/service_time.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/ktl_notification.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

void Publish(int64_t owner, const char* type, nlohmann::json data) {
  if (owner <= 0) {
    base::logs::Warning("event", type, "has no owner: not sent");
    return;
  }
  websocket_service::PublishFor(owner, nlohmann::json{{"type", type}, {"data", std::move(data)}});
}

// An empty text returns before the write, so a row read from the table keeps its time and a new
// row stays at 0.
void SetTime(const std::string& text, int64_t& column) {
  if (text.empty()) return;
  auto t = ParseServiceTime(text);
  column = t ? *t : kUnparsableServiceTime;
}

// The template's "%s" replaced by the name; the text is ours, the name the
// service's, so no format function ever reads the name.
std::string Fill(const std::string& text, const std::string& name) {
  auto at = text.find("%s");
  if (at == std::string::npos) return text;
  // Only the first "%s" is replaced, and at + 2 steps over its two characters: "Hi %s!" with "Ann"
  // has at = 3 and gives "Hi " + "Ann" + "!".
  return text.substr(0, at) + name + text.substr(at + 2);
}

// Steps of a status change that need a notification: a request, or the
// acceptance of the owner's invitation. Answers the error the caller returns.
ktl::Error Notify(const KtlUser& owner, const ktl_api_sdk::models::KtlUser& contact, bool& duplicate) {
  duplicate = false;
  // The dumped text serves as the key of the duplicate lookup below and is stored in Params, so it
  // must come out identical each time. ordered_json keeps the insertion order; reordering or
  // adding a key would stop earlier notifications from matching.
  nlohmann::ordered_json paramsJson;
  paramsJson["event"] = contact.Status;
  paramsJson["ktlUserId"] = contact.Id;
  std::string params = paramsJson.dump();

  auto seen = GetAllKtlNotification({{"KtlUserId", std::to_string(owner.KtlId)},
                                     {"ResourceType", "KtlUser"},
                                     {"ResourceId", std::to_string(contact.Id)},
                                     {"Params", params}},
                                    {}, {}, {}, 0, 1);
  if (seen.ok() && !seen.value.empty()) {
    duplicate = true;
    return {};
  }
  // A failed lookup counts as not seen: the notification is still raised.
  if (!seen.ok()) base::logs::Error("notification lookup failed:", seen.err.message());

  std::string name = (!contact.FirstName.empty() || !contact.LastName.empty())
                         ? contact.FirstName + " " + contact.LastName
                         : contact.PrimaryEmailAddress;
  KtlNotification n;
  n.Title = name;
  if (contact.Status == "friend") {
    n.Content = Fill(conf::Config.FriendshipAcceptedNotificationText, name);
    n.Action = "/contacts/secure?order_by=first_name";
  } else {
    n.Content = Fill(conf::Config.FriendshipRequestedNotificationText, name);
    n.Action = "/contacts/requests?order_by=first_name";
  }
  n.NotificationType = "contact";
  n.ResourceType = "KtlUser";
  n.ResourceId = contact.Id;
  n.Params = params;
  n.KtlUserId = owner.KtlId;
  n.Status = 0;
  n.Icon = contact.Avatar.Thumb;
  auto id = AddKtlNotification(n);
  if (!id.ok()) return id.err;
  // The row is read back so that the push carries what the table holds, and the counts are taken
  // after the insert. If the read fails, the notification stays stored but nothing is pushed.
  auto stored = GetKtlNotificationById(id.value);
  if (!stored.ok()) {
    base::logs::Error("Notification reload failed for", id.value);
    return stored.err;
  }
  NotificationCounts counts = GetKtlNotificationCounts(owner.KtlId);
  nlohmann::json data = {{"notification", nlohmann::json::array({nlohmann::json(stored.value)})},
                         {"meta", {{"total", counts.total}, {"unread_count", counts.unread_count}}}};
  base::logs::Info("pushing at websocket", data.dump());
  Publish(owner.KtlId, "NOTIFICATIONS", std::move(data));
  return {};
}

// The lambda captures the two ids by value because it runs after the caller has returned. It reads
// the contact only then, so the broadcast shows the row as it is two seconds later; if that read
// fails, nothing is broadcast.
void ContactChanged(int64_t ownerKtlId, int64_t contactId) {
  Publish(ownerKtlId, "CONTACT_DELETED", contactId);
  bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(2),
      [ownerKtlId, contactId] {
        auto row = GetKtlUserById(contactId);
        if (row.ok()) BroadcastContactResponse(ownerKtlId, row.value);
      },
      "contact broadcast");
  if (!queued) base::logs::Warning("contact broadcast not queued: the delay runner has stopped");
}

// These must stay in step with the fields ApplyRecord sets: one set there but not listed here
// would be stored on insert and lost on update. EndedAt and the three ids are left out, so an
// update never touches them.
const std::vector<std::string> kImportedColumns = {"InvitedAt",    "FriendshipExpiresAt", "AcceptedAt",
                                                   "BlockedAt",    "RequestedAt",         "NumMutualContacts",
                                                   "TrustLevel",   "FriendshipStatus"};

void ApplyRecord(Friendship& row, const ktl_api_sdk::models::KtlUser& contact) {
  SetTime(contact.InvitedAt, row.InvitedAt);
  SetTime(contact.ExpiresAt, row.FriendshipExpiresAt);
  SetTime(contact.AcceptedAt, row.AcceptedAt);
  SetTime(contact.BlockedAt, row.BlockedAt);
  SetTime(contact.RequestedAt, row.RequestedAt);
  row.NumMutualContacts = static_cast<int64_t>(contact.MutualContacts.size());
  row.TrustLevel = contact.TrustLevel;
  row.FriendshipStatus = contact.Status;
}

// The column name and the member pointer must mean the same field. Only that column is written, so
// another column changed between the read and the write keeps its new value.
void SetColumn(const KtlUser& owner, const KtlUser& contact, const char* column,
               std::string Friendship::*member, const std::string& value) {
  auto row = GetFriendshipByPair(owner.Id, contact.Id);
  if (!row) return;
  (*row).*member = value;
  if (auto err = UpdateFriendshipColumnsById(*row, {column}))
    base::logs::Error("friendship", row->Id, column, "not written:", err.message());
}

}  // namespace

std::optional<Friendship> GetFriendshipByPair(int64_t userId, int64_t friendUserId) {
  auto rows = GetAllFriendship({{"UserId", std::to_string(userId)}, {"FriendUserId", std::to_string(friendUserId)}},
                               {}, {}, {}, 0, 1);
  if (!rows.ok() || rows.value.rows.empty()) return std::nullopt;
  return rows.value.rows.front();
}

FriendshipWrite InsertOrUpdateFriendship(const KtlUser& owner, int64_t contactId,
                                         const ktl_api_sdk::models::KtlUser& contact) {
  Friendship row;
  row.UserId = owner.Id;
  row.FriendUserId = contactId;
  row.ServerFriendUserId = contact.Id;
  // Taken from the stored row before ApplyRecord overwrites the status; the choice of events below
  // depends on it.
  std::string oldStatus;
  bool existed = false;
  if (auto stored = GetFriendshipByPair(owner.Id, contactId)) {
    row = *stored;
    oldStatus = row.FriendshipStatus;
    existed = true;
  }
  ApplyRecord(row, contact);

  if (existed) {
    if (auto err = UpdateFriendshipColumnsById(row, kImportedColumns))
      base::logs::Error("friendship", row.Id, "not written:", err.message());
  } else {
    Friendship fresh = row;
    auto id = AddFriendship(fresh);
    if (!id.ok()) {
      // Another import of the same pair got there first: its row is the one,
      // and this call is an update of it.
      if (auto stored = GetFriendshipByPair(owner.Id, contactId)) {
        // The status to compare with is now the one the other import wrote. If both calls bring
        // "requested", this one finds "requested" stored, sees no change and raises no second
        // notification.
        Friendship winner = *stored;
        oldStatus = winner.FriendshipStatus;
        existed = true;
        row = winner;
        ApplyRecord(row, contact);
        if (auto err = UpdateFriendshipColumnsById(row, kImportedColumns))
          base::logs::Error("friendship", row.Id, "not written:", err.message());
      } else {
        base::logs::Error("friendship of", owner.Id, "and", contactId, "not written:", id.err.message());
      }
    }
  }

  const std::string& status = contact.Status;
  bool notify = false;
  // A first import stays silent unless the contact is asking: a new row with "friend" or "invited"
  // ends here, one with "requested" goes on to Notify.
  if (!existed) {
    if (status != "requested") return {true, {}};
    notify = true;
  } else if (status == oldStatus) {
    return {false, {}};
  } else if (status == "requested") {
    notify = true;
  } else if (status == "friend") {
    // Only "invited" to "friend" is an acceptance of the owner's invitation. Any other step to
    // "friend", such as "requested" to "friend", is stored but raises neither a notification nor a
    // contact event.
    if (oldStatus != "invited") return {false, {}};
    notify = true;
  }

  if (notify) {
    bool duplicate = false;
    auto err = Notify(owner, contact, duplicate);
    // A duplicate or an error ends the call before ContactChanged, and a new row needs only its
    // notification. The friendship row has been handled by then, so an error returned here
    // concerns the notification alone.
    if (duplicate) return {!existed, {}};
    if (err) return {!existed, err};
    if (!existed) return {true, {}};
  }
  // Reached by a known row after its notification, or directly when the status changed to another
  // value, for example "friend" to "blocked".
  ContactChanged(owner.KtlId, contactId);
  return {false, {}};
}

void TrustContact(const KtlUser& owner, const KtlUser& contact, const std::string& trustLevel) {
  SetColumn(owner, contact, "TrustLevel", &Friendship::TrustLevel, trustLevel);
}

// Raises no event itself. A later import that brings the same status finds it already stored and
// stays silent too.
void UpdateContactStatusDirectly(const KtlUser& owner, const KtlUser& contact, const std::string& status) {
  SetColumn(owner, contact, "FriendshipStatus", &Friendship::FriendshipStatus, status);
}

}  // namespace models

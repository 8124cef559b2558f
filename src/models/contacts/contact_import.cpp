/*
 * Brings the service's contact listings into the local user and friendship rows. Both bulk
 * importers go through Import, which pages each kind with ListKind, gathers the records, deletes
 * what a complete run did not list and then writes the rest. A single fetch goes straight to the
 * writing step and deletes nothing. Writing turns each record into a user record, stores the user
 * row before the friendship that refers to it, and queues a broadcast when something changed.
 * InstallContactOperations hands these importers to the background jobs.
 */
#include "models/contacts/contact_import.h"

#include <chrono>
#include <set>

#include "base/logs.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "ktl_api_sdk/api/contacts.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/contacts/contact_queries.h"
#include "models/contacts/friendship_ops.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/device_notification.h"
#include "orm/rows.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

using ktl_api_sdk::models::GenericContact;

// The status the contacts of a kind carry (the deletion pass of one kind).
std::string StatusOfKind(const std::string& kind) { return kind == "friends" ? "friend" : kind; }

// How a listing ended decides what Import may do: Complete allows the deletion pass, Incomplete
// keeps the records but rules deletion out, and Unreachable (a 503) drops the whole run.
enum class Listing { Complete, Incomplete, Unreachable };

// Pages through one kind, appending what it lists.
Listing ListKind(ServiceUser& as, const std::string& kind, int64_t firstPage, ContactImport& out) {
  const int64_t perPage = ContactPageSize();
  // `n` counts requests apart from the page number, so the limit holds for any starting page: from
  // page 3, pages 3 to 502 are asked for before the listing is given up. A first page below 1
  // becomes 1.
  for (int64_t page = std::max<int64_t>(1, firstPage), n = 0;; ++page, ++n) {
    if (n >= kMaxContactPages) {
      base::logs::Error("contacts/" + kind, "lists more than", kMaxContactPages, "pages: taken as incomplete");
      return Listing::Incomplete;
    }
    // Read again for each page, since the previous answer may have brought a renewed token.
    const auto tokens = as.Tokens();
    int status = 0;
    auto reply = ktl_api_sdk::api::GetContacts(tokens.Access, tokens.Refresh, kind, page, perPage, status);
    as.StoreRenewed(reply.NewAccessToken);
    out.Status = status;
    const std::string path = "/contacts/" + kind + "?page=" + std::to_string(page);
    const auto* records = reply.Get<std::vector<GenericContact>>();
    if (status == 503) {
      lib::LogApiResponse("error", "GET", path, reply, status);
      return Listing::Unreachable;
    }
    // A 200 whose body is not a list of contacts is a failure too; taking it for an empty page
    // would let the deletion pass run.
    if (status != 200 || !records) {
      lib::LogApiResponse("error", "GET", path, reply, status);
      return Listing::Incomplete;
    }
    lib::LogApiResponse("success", "GET", path, reply, status);
    // Only an empty page ends a listing; a short one does not. Pages of 25, 25 and 10 records are
    // followed by a fourth request.
    if (records->empty()) return Listing::Complete;
    out.Records.insert(out.Records.end(), records->begin(), records->end());
  }
}

void Publish(int64_t owner, const char* type, nlohmann::json data) {
  if (owner <= 0) return;
  websocket_service::PublishFor(owner, nlohmann::json{{"type", type}, {"data", std::move(data)}});
}

// Deletes the user's contacts (of one status, when given) the run did not list.
void DeleteUnlisted(const KtlUser& user, const std::string& status, const std::vector<GenericContact>& records) {
  // Holds service ids, to be compared with the ktl_id column and not with the local row id. When a
  // complete run listed nothing the set is empty, and every contact the query finds is deleted
  // except the user's own row.
  std::set<int64_t> listed;
  for (const auto& r : records) listed.insert(r.Id);
  ContactParams params = {{"user_id", std::to_string(user.Id)}};
  if (!status.empty()) params["friendship_status"] = status;
  auto [conditions, values] = getContactsWhere(params);
  std::string sql =
      "SELECT ktl_user.id, ktl_user.ktl_id, friendship.friendship_status FROM ktl_user INNER JOIN friendship ON "
      "(ktl_user.id = friendship.friend_user_id)";
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  auto rows = orm::Query(sql, values);
  if (!rows.ok()) {
    base::logs::Error("contact deletion pass:", rows.err.message());
    return;
  }
  for (const auto& row : rows.value) {
    const int64_t id = orm::detail::ToInt(row[0]);
    const int64_t ktlId = orm::detail::ToInt(row[1]);
    if (listed.count(ktlId) || id == user.Id) continue;
    // A contact that cannot be deleted is logged and the pass goes on. The event is sent only
    // after a successful deletion; it carries the local id, while its receiver is named by service
    // id.
    if (auto err = DeleteKtlUser(id)) {
      base::logs::Error("contact", id, "not deleted:", err.message());
      continue;
    }
    AfterDeleteKtlUser(id, ktlId);
    Publish(user.KtlId, "CONTACT_DELETED", id);
  }
}

// The Status returned is that of the last answer, so a failed "friends" listing followed by good
// ones still ends with 200; only Complete tells of the gap.
ContactImport Import(ServiceUser& as, const std::vector<std::string>& kinds, int64_t firstPage,
                     const std::string& deletionStatus) {
  ContactImport out;
  auto user = GetKtlUserByKtlId(as.KtlUserId());
  if (!user.ok()) {
    out.Status = 500;
    return out;
  }
  bool complete = true;
  for (size_t i = 0; i < kinds.size(); ++i) {
    Listing l = ListKind(as, kinds[i], i == 0 ? firstPage : 1, out);
    if (l == Listing::Unreachable) {
      // Records of kinds already listed are dropped as well, so the caller does not take them for
      // stored.
      out.Records.clear();
      out.Status = 503;
      return out;
    }
    if (l == Listing::Incomplete) complete = false;
  }
  out.Complete = complete;
  if (complete) DeleteUnlisted(user.value, deletionStatus, out.Records);
  InsertOrUpdateGenericContacts(user.value, out.Records);
  return out;
}

// Only 503 becomes a Transport error, which lets a caller tell an unreachable service from other
// failures.
ktl::Error StatusError(const char* what, int status) {
  if (status == 200) return {};
  return ktl::Error(status == 503 ? ktl::ErrorKind::Transport : ktl::ErrorKind::Other,
                    std::string(what) + ": status " + std::to_string(status));
}

}  // namespace

const std::vector<std::string>& ContactListingKinds() {
  static const std::vector<std::string> kinds = {"friends", "invited", "not_invited", "requested", "blocked"};
  return kinds;
}

ContactImport ImportAllContacts(ServiceUser& as, int64_t firstPage) {
  base::logs::Info("ImportAllContacts.Exec", std::chrono::system_clock::now().time_since_epoch().count());
  auto out = Import(as, ContactListingKinds(), firstPage, "");
  // 500 stands both for a missing local user row and for a 500 from the service as the last
  // answer.
  if (out.Status != 500 && out.Status != 503) InitializeLastNotificationSyncTime();
  return out;
}

ContactImport ImportAllContactsByType(ServiceUser& as, const std::string& kind) {
  base::logs::Info("ImportAllContactsByType.Exec", kind);
  return Import(as, {kind}, 1, StatusOfKind(kind));
}

// The int is 0 when no request was made because the local user row is missing.
std::pair<ktl::Error, int> FetchSingleContact(ServiceUser& as, int64_t contactKtlId) {
  auto user = GetKtlUserByKtlId(as.KtlUserId());
  if (!user.ok()) return {ktl::Error(ktl::ErrorKind::NotFound, "Current user not found."), 0};
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetContact(tokens.Access, tokens.Refresh, contactKtlId, status);
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/contacts/" + std::to_string(contactKtlId);
  const auto* record = reply.Get<GenericContact>();
  // A 200 without a contact record also ends here, so callers must look at the error and not at
  // the status alone.
  if (status != 200 || !record) {
    lib::LogApiResponse("error", "GET", path, reply, status);
    return {ktl::Error(status == 404 ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other, "Contact fetch failed"),
            status};
  }
  lib::LogApiResponse("success", "GET", path, reply, status);
  // Failures to store are only logged there: the 200 below says that the contact was fetched, not
  // that it was written.
  InsertOrUpdateGenericContacts(user.value, {*record});
  return {{}, 200};
}

// Fields a status does not show keep their defaults. A "requested" contact gets Trusted, its
// links, mutual contacts and RequestedAt, but no Emails or PgpKeys; a "not_invited" one gets just
// the common fields.
ktl_api_sdk::models::KtlUser ContactToUserRecord(const GenericContact& c) {
  ktl_api_sdk::models::KtlUser u;
  u.Id = c.Id;
  u.KtlUser_ = c.KtlUser;
  u.Status = c.Status;
  u.Avatar = c.Avatar;
  u.FirstName = c.FirstName;
  u.LastName = c.LastName;
  u.CompanyName = c.CompanyName;
  u.PrimaryEmailAddress = c.Email;
  u.TrustLevel = c.TrustLevel;
  const bool isFriend = c.Status == "friend";
  if (isFriend) {
    // The first address marked primary replaces the record's plain Email, which stays when none is
    // marked.
    for (const auto& e : c.Emails)
      if (e.Primary) {
        u.PrimaryEmailAddress = e.Address;
        break;
      }
    u.AcceptedAt = c.AcceptedAt;
    u.Emails = c.Emails;
    u.PgpKeys = c.PgpKeys;
  }
  if (isFriend || c.Status == "requested") {
    u.Trusted = c.Trusted;
    u.VerificationLinks = c.VerificationLinks;
    u.MutualContacts = c.MutualContacts;
  }
  if (c.Status == "invited") {
    u.InvitedAt = c.InvitedAt;
    u.ExpiresAt = c.ExpiresAt;
  }
  if (c.Status == "blocked") u.BlockedAt = c.BlockedAt;
  if (c.Status == "requested") u.RequestedAt = c.RequestedAt;
  return u;
}

ktl::Error InsertOrUpdateContact(const KtlUser& user, const ktl_api_sdk::models::KtlUser& record) {
  auto stored = InsertOrUpdateKtlUser(record);
  if (!stored.ok()) return stored.err;
  auto friendship = InsertOrUpdateFriendship(user, stored.value.Row.Id, record);
  if (friendship.Err) return friendship.Err;
  // A rerun over unchanged contacts broadcasts nothing.
  if (friendship.IsNew || stored.value.Changed) {
    const int64_t owner = user.KtlId, contactId = stored.value.Row.Id;
    // The task may run after this call has returned, so it captures the two ids by value instead
    // of the references. It reads the row anew, and sends nothing if the contact can no longer be
    // found.
    bool queued = framework::DefaultDelayRunner().After(
        std::chrono::milliseconds(0),
        [owner, contactId] {
          auto row = GetKtlUserById(contactId);
          if (row.ok()) BroadcastContactResponse(owner, row.value);
        },
        "contact broadcast");
    // The rows are already stored, so a lost broadcast is not an error for the caller.
    if (!queued) base::logs::Warning("contact broadcast not queued: the delay runner has stopped");
  }
  return {};
}

void InsertOrUpdateGenericContacts(const KtlUser& user, const std::vector<GenericContact>& records) {
  for (const auto& r : records) {
    if (auto err = InsertOrUpdateContact(user, ContactToUserRecord(r)))
      base::logs::Info("Upsert friend fail.", r.Id, "Error:", err.message());
    else
      base::logs::Info("Upsert friend success. Id:", r.Id);
  }
  // A second pass, because a friend's mutual contact may come later in the same records: if friend
  // 7 names 9 and 9 follows it, 9 has its row only once the first loop is done.
  for (const auto& r : records) {
    if (r.Status != "friend" || r.MutualContacts.empty()) continue;
    auto contact = GetKtlUserByKtlId(r.Id);
    if (!contact.ok()) continue;
    // Copied, as its Status is set below. Mutual contacts without a local row are skipped, not
    // created.
    for (auto entry : r.MutualContacts) {
      auto mutual = GetKtlUserByKtlId(entry.Id);
      if (!mutual.ok()) continue;
      entry.Status = "friend";
      (void)InsertOrUpdateFriendship(contact.value, mutual.value.Id, entry);  // mutual rows: results not used
    }
  }
}

// Each operation asks for the signed-in user when it runs, not at installation, so a later sign-in
// is picked up.
void InstallContactOperations() {
  InstallContactQueries();
  UpdateBackgroundOperations([](BackgroundOperations& ops) {
    ops.Contacts.ImportAllContacts = [](int firstPage) {
      auto as = SignedInServiceUser();
      return StatusError("ImportAllContacts", ImportAllContacts(*as, firstPage).Status);
    };
    ops.SingleContact.FetchSingleContact = [](int64_t contactId) {
      auto as = SignedInServiceUser();
      return FetchSingleContact(*as, contactId).first;
    };
    ops.DeviceNotification.ImportAllContactsByType = [](const std::string& kind) {
      auto as = SignedInServiceUser();
      auto out = ImportAllContactsByType(*as, kind);
      return std::make_pair(out.Status, StatusError("ImportAllContactsByType", out.Status));
    };
  });
}

}  // namespace models

/*
 * Builds interface events from a payload or from database reads and publishes them through Send.
 * The contact events also depend on a set of query functions that SetContactEventQueries installs
 * at run time. That set is shared between threads under a mutex, and each broadcast works on its
 * own copy. A broadcast that lacks its user row or a needed query returns before Send, so no
 * partial event goes out.
 */
#include "models/broadcast.h"

#include <mutex>

#include "base/logs.h"
#include "models/oauth_access_token_auth.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

// Wraps the payload in the common envelope. Both the payload and the finished content are moved,
// which avoids copying large lists.
void Send(const char* type, nlohmann::json data) {
  nlohmann::json content = nlohmann::json::object();
  content["type"] = type;
  content["data"] = std::move(data);
  websocket_service::Publish(std::move(content));
}

std::mutex g_contactMu;
ContactEventQueries g_contactQueries;

// Returns a copy so that the queries run after the lock is released; a slow query then cannot
// block SetContactEventQueries, nor can a replacement change the set halfway through an event.
ContactEventQueries ContactQueries() {
  std::lock_guard<std::mutex> lock(g_contactMu);
  return g_contactQueries;
}

// 0 stands for nobody signed in, and BroadcastAddressBookContactResponse branches on it.
int64_t SignedInUserId() {
  auto token = CurrentAccessToken();
  return token ? token->ResourceOwnerId : 0;
}

nlohmann::json ZeroContactMeta() { return {{"fully_trusted", 0}, {"mostly_trusted", 0}, {"requested", 0}}; }

}  // namespace

void BroadcastEmails(const nlohmann::json& payload) {
  base::logs::Info("BroadcastEmails", "Started");
  Send("EMAILS", payload);
}

void BroadcastConversations(const nlohmann::json& payload) {
  base::logs::Info("BroadcastConversations", "Started");
  Send("CONVERSATIONS", payload);
}

void BroadcastUnreadEmailNotification() {}

void BroadcastVersionUpdateNotification(const KtlNotification& notification) {
  base::logs::Info("BroadcastVersionUpdateNotification.Exec");
  NotificationCounts counts = GetKtlNotificationCounts(notification.KtlUserId);
  // The record is wrapped in an explicit array, so the interface receives a list even though there
  // is one notification.
  Send("NOTIFICATIONS", {{"notification", nlohmann::json::array({nlohmann::json(notification)})},
                         {"meta", {{"total", counts.total}, {"unread_count", counts.unread_count}}}});
}

void SetContactEventQueries(ContactEventQueries queries) {
  std::lock_guard<std::mutex> lock(g_contactMu);
  g_contactQueries = std::move(queries);
}

void BroadcastContactResponse(const KtlUser& contact) {
  auto user = GetKtlUserByKtlId(SignedInUserId());
  if (!user.ok()) return;
  auto q = ContactQueries();
  // Calling an empty std::function throws, so the three queries used below are tested first.
  if (!q.GetTrustedContactsTotal || !q.GetRequestedContactsTotal || !q.GetUserContactsByType) {
    base::logs::Warning("BroadcastContactResponse: the contact queries are not built yet; no event sent");
    return;
  }
  ContactEventQueries::Filter filter = {{"user_id", std::to_string(user.value.Id)}};
  nlohmann::json meta = {{"fully_trusted", q.GetTrustedContactsTotal(filter, "full").value},
                         {"mostly_trusted", q.GetTrustedContactsTotal(filter, "partial").value},
                         {"requested", q.GetRequestedContactsTotal(user.value.Id, filter).value}};
  // Added after the totals are taken: the counters cover all the user's contacts, while the list
  // below is narrowed to this one. Setting it earlier would put the narrower filter into the
  // counts as well.
  filter["ktl_id"] = std::to_string(contact.KtlId);
  auto contacts = q.GetUserContactsByType(user.value.Id, contact.KtlUserStatus, filter);
  // A failed query or a result that is not a list becomes an empty array, so the event still goes
  // out with its counters.
  nlohmann::json list = contacts.ok() && contacts.value.is_array() ? contacts.value : nlohmann::json::array();
  Send("CONTACTS", {{"contacts", list}, {"meta", meta}});
}

void BroadcastAddressBookContactResponse(const std::string& primaryEmail,
                                         const std::function<nlohmann::json()>& combinedView) {
  nlohmann::json contacts = nlohmann::json::array();
  int64_t owner = SignedInUserId();
  if (owner > 0) {
    auto user = GetKtlUserByKtlId(owner);
    if (!user.ok()) {
      base::logs::Error("GetKtlUserByKtlId retrieve error");
      return;
    }
    auto q = ContactQueries();
    // Tests just the query this event uses; the other three may still be unset.
    if (!q.GetContactsIncludingAddressBook) {
      base::logs::Warning("BroadcastAddressBookContactResponse: the contact queries are not built yet; no event sent");
      return;
    }
    base::logs::Info("building from query");
    auto found = q.GetContactsIncludingAddressBook(user.value.Id, user.value.KtlId,
                                                   {{"limit", "1"}, {"email", primaryEmail}});
    // When the lookup fails, the list stays empty and the event is still sent.
    if (found.ok() && found.value.is_array()) contacts = found.value;
  } else {
    base::logs::Info("building from AddressBookContact object");
    // The view is built on demand, so the callback is not run when a user is signed in.
    contacts.push_back(combinedView());
  }
  Send("CONTACTS", {{"contacts", contacts}, {"meta", ZeroContactMeta()}});
}

}  // namespace models

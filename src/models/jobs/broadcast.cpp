/*
 * Turns changes of mail, conversations, notifications and contacts into typed JSON events for one
 * user. The mail functions reread the current rows, have them formatted where needed, find the
 * owner through the e-mail account and pass everything to one sender, which drops events without
 * an owner. Contact events depend on a set of query functions that must be installed first; until
 * then they log a warning and send nothing. InstallEventPorts connects the store layer to the two
 * status broadcasts.
 */
#include "models/jobs/broadcast.h"

#include <mutex>

#include "base/logs.h"
#include "models/store/conversation_folders.h"
#include "models/store/conversation_list.h"
#include "models/accounts/email_account.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/store_ports.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

void Send(int64_t owner, const char* type, nlohmann::json data) {
  nlohmann::json content = nlohmann::json::object();
  content["type"] = type;
  content["data"] = std::move(data);
  // Owner ids start at 1 here. A failed account lookup arrives as 0, so its event is dropped with
  // a warning instead of being published for nobody.
  if (owner <= 0) {
    base::logs::Warning("event", type, "has no owner: not sent");
    return;
  }
  websocket_service::PublishFor(owner, std::move(content));
}

// Never destroyed: background threads send events until the process ends.
std::mutex& g_contactMu = *new std::mutex;
ContactEventQueries& g_contactQueries = *new ContactEventQueries;

// Answers a copy so that the queries run after the mutex is released; a slow query then holds up
// no installation, and a replacement meanwhile does not change the set in use.
ContactEventQueries ContactQueries() {
  std::lock_guard<std::mutex> lock(g_contactMu);
  return g_contactQueries;
}

// Has the same three keys as the counted meta of BroadcastContactResponse, so both CONTACTS events
// share one shape.
nlohmann::json ZeroContactMeta() { return {{"fully_trusted", 0}, {"mostly_trusted", 0}, {"requested", 0}}; }

}  // namespace

int64_t EventOwnerOfAccount(int64_t emailAccountId) {
  auto account = GetEmailAccountById(emailAccountId);
  if (!account.ok()) return 0;
  return account.value.EmailAccountKtlUserId;
}

// The folder comes by value, so the fresh MailCount goes into the event and not into the caller's
// object. A failed count is sent as 0.
void BroadcastEmailFolderWithConversationTotal(EmailFolder folder, int64_t emailAccountId) {
  auto total = GetAllKtlEmailConversationTotal({{"FolderId", folder.Id}, {"IsDeleted", 0}, {"EmailAccountId", emailAccountId}});
  folder.MailCount = static_cast<uint32_t>(total.ok() ? total.value : 0);
  Send(EventOwnerOfAccount(emailAccountId), "FOLDER_UPDATE", {{"folder", nlohmann::json(folder)}});
}

void BroadcastSingleEmail(int64_t emailId) {
  auto email = GetKtlEmailById(emailId);
  // Deleted mail is not announced as an EMAIL event; the status broadcast tells of a removal. This
  // and the exits below end without a log line.
  if (!email.ok() || email.value.IsDeleted != 0) return;
  auto folder = GetEmailFolderById(email.value.FolderId);
  if (!folder.ok()) return;
  auto row = ports::FormatKtlEmail(email.value, folder.value);
  if (!row.ok()) return;
  Send(EventOwnerOfAccount(email.value.EmailAccountId), "EMAIL", std::move(row.value));
}

// The event carries the conversation as one folder shows it, so a conversation that lies in two
// folders needs a call for each. If the list query finds no row for that folder, an error is
// logged and nothing is sent.
void BroadcastSingleConversation(int64_t conversationId, int64_t folderId) {
  auto conversation = GetKtlEmailConversationById(conversationId);
  if (!conversation.ok()) {
    base::logs::Error("ktlEmailConversation is empty");
    return;
  }
  const std::string label = "BroadcastSingleConversation(" + conversation.value.ConversationID + ", " +
                            std::to_string(folderId) + ", " + conversation.value.Subject + ")";
  auto folder = GetEmailFolderById(folderId);
  if (!folder.ok()) {
    base::logs::Error(label, "EmailFolder is empty");
    return;
  }
  const EmailFolder& f = folder.value;
  // This is the total of the whole folder, passed on to the formatter; the query below is narrowed
  // to the one conversation and would give at most 1.
  auto total = GetAllKtlEmailConversationTotal({{"FolderId", f.Id}, {"IsDeleted", 0}, {"EmailAccountId", f.FolderEmailAccountId}});
  auto rows = GetAllFormattedKtlEmailConversation({{"FolderId", f.Id},
                                                   {"KtlUserId", f.KtlUserId},
                                                   {"IsDeleted", 0},
                                                   {"EmailAccountId", f.FolderEmailAccountId},
                                                   {"ConversationId", conversation.value.ConversationID}},
                                                  {"latest_time_sent"}, {"desc"}, 0, 1, f,
                                                  static_cast<uint32_t>(total.ok() ? total.value : 0), true);
  if (!rows.ok() || rows.value.empty()) {
    base::logs::Error(label, "KtlEmailConversationList is empty");
    return;
  }
  Send(EventOwnerOfAccount(conversation.value.EmailAccountId), "CONVERSATION", std::move(rows.value.front()));
}

// A deleted message sends EMAIL_REMOVE, whose data is the bare identifier string; otherwise
// EMAIL_UPDATE sends an object with the flags. A receiver has to look at the type before it reads
// the data.
void BroadcastEmailStatusNotification(KtlEmail email, KtlEmailData data) {
  const int64_t owner = EventOwnerOfAccount(email.EmailAccountId);
  if (email.IsDeleted == 1) {
    Send(owner, "EMAIL_REMOVE", email.Identifier);
    return;
  }
  // Three flags are derived or taken from the content row: is_locked is 1 when an encrypted file
  // name is present, and has_uid is 1 once the message has a unique identifier. An encrypted
  // message without one gives is_locked 1 and has_uid 0.
  Send(owner, "EMAIL_UPDATE", {{"identifier", email.Identifier},
                        {"is_read", email.IsRead},
                        {"is_flagged", email.IsFlagged},
                        {"is_signed", data.IsSigned},
                        {"is_verified", data.IsVerified},
                        {"has_attachment", data.HasAttachments},
                        {"is_locked", data.EncryptedDataFileName.empty() ? 0 : 1},
                        {"has_uid", email.UniqueIdentifier.empty() ? 0 : 1}});
}

void BroadcastEmailConversationStatusNotification(int64_t conversationId) {
  const std::string label = "BroadcastEmailConversationStatusNotification(" + std::to_string(conversationId) + ")";
  auto conversation = GetKtlEmailConversationById(conversationId);
  if (!conversation.ok()) {
    base::logs::Error(label, "ktlEmailConversation is empty");
    return;
  }
  const KtlEmailConversation& c = conversation.value;
  // The identifier is set first because the event is sent even if the meta query fails; the flag
  // and count keys are then absent, not zero.
  nlohmann::json payload = {{"identifier", c.ConversationID}};
  auto meta = GetKtlEmailConversationMeta(c.EmailAccountId, c.Id);
  if (!meta.ok()) {
    base::logs::Error("GetKtlEmailConversationMeta error", meta.err.message());
  } else {
    const auto& m = meta.value;
    payload["has_attachments"] = m.HasAttachments;
    payload["is_locked"] = m.IsLocked;
    payload["is_signed"] = m.IsSigned;
    payload["is_verified"] = m.IsVerified;
    payload["num_messages"] = m.NumMessages;
    payload["num_messages_trashed"] = m.NumMessagesTrashed;
    payload["is_read"] = m.IsRead;
    payload["is_flagged"] = m.IsFlagged;
    payload["has_uid"] = m.HasUid;
    payload["is_draft"] = m.IsDraft;
  }
  auto folders = GetKtlEmailFoldersByConversationId({{"ConversationId", c.Id}, {"EmailAccountId", c.EmailAccountId}});
  payload["folders"] = nlohmann::json(folders.value);
  Send(EventOwnerOfAccount(c.EmailAccountId), "CONVERSATION_UPDATE", std::move(payload));
}

void InstallEventPorts() {
  // Starts from the ports already set and replaces two of them, so ports installed by others stay
  // in place.
  StorePorts p = GetStorePorts();
  p.BroadcastEmailStatusNotification = [](const KtlEmail& e, const KtlEmailData& d) {
    BroadcastEmailStatusNotification(e, d);
  };
  p.BroadcastEmailConversationStatusNotification = [](int64_t id) { BroadcastEmailConversationStatusNotification(id); };
  SetStorePorts(std::move(p));
}

void BroadcastEmails(int64_t ktlUserId, const nlohmann::json& payload) {
  base::logs::Info("BroadcastEmails", "Started");
  Send(ktlUserId, "EMAILS", payload);
}

void BroadcastConversations(int64_t ktlUserId, const nlohmann::json& payload) {
  base::logs::Info("BroadcastConversations", "Started");
  Send(ktlUserId, "CONVERSATIONS", payload);
}

void BroadcastUnreadEmailNotification() {}

void BroadcastVersionUpdateNotification(const KtlNotification& notification) {
  base::logs::Info("BroadcastVersionUpdateNotification.Exec");
  // The counts are read when the event is sent, so they describe the user's notifications at that
  // moment. The notification itself travels as an array with one element.
  NotificationCounts counts = GetKtlNotificationCounts(notification.KtlUserId);
  Send(notification.KtlUserId, "NOTIFICATIONS", {{"notification", nlohmann::json::array({nlohmann::json(notification)})},
                         {"meta", {{"total", counts.total}, {"unread_count", counts.unread_count}}}});
}

ContactEventQueries InstalledContactEventQueries() { return ContactQueries(); }

void SetContactEventQueries(ContactEventQueries queries) {
  std::lock_guard<std::mutex> lock(g_contactMu);
  g_contactQueries = std::move(queries);
}

// Sends one contact together with the user's contact totals. The event is addressed by the ktl id,
// while the queries take the id of the user's own row, which is why the user is loaded first.
void BroadcastContactResponse(int64_t ktlUserId, const KtlUser& contact) {
  if (ktlUserId <= 0) return;
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (!user.ok()) return;
  auto q = ContactQueries();
  // Calling an empty std::function throws std::bad_function_call, so all three queries must be
  // present before the first one runs.
  if (!q.GetTrustedContactsTotal || !q.GetRequestedContactsTotal || !q.GetUserContactsByType) {
    base::logs::Warning("BroadcastContactResponse: the contact queries are not built yet; no event sent");
    return;
  }
  ContactEventQueries::Filter filter = {{"user_id", std::to_string(user.value.Id)}};
  nlohmann::json meta = {{"fully_trusted", q.GetTrustedContactsTotal(filter, "full").value},
                         {"mostly_trusted", q.GetTrustedContactsTotal(filter, "partial").value},
                         {"requested", q.GetRequestedContactsTotal(user.value.Id, filter).value}};
  // The ktl_id is added only after the totals are taken: they cover all the user's contacts, while
  // the list below is narrowed to this one.
  filter["ktl_id"] = std::to_string(contact.KtlId);
  auto contacts = q.GetUserContactsByType(user.value.Id, contact.KtlUserStatus, filter);
  // A failed query or a result that is not an array becomes an empty list, and the event with the
  // totals is still sent.
  nlohmann::json list = contacts.ok() && contacts.value.is_array() ? contacts.value : nlohmann::json::array();
  Send(ktlUserId, "CONTACTS", {{"contacts", list}, {"meta", meta}});
}

void BroadcastAddressBookContactResponse(int64_t ktlUserId, const std::string& primaryEmail) {
  if (ktlUserId <= 0) {
    base::logs::Info("BroadcastAddressBookContactResponse: no user; no event sent");
    return;
  }
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (!user.ok()) {
    base::logs::Error("GetKtlUserByKtlId retrieve error");
    return;
  }
  auto q = ContactQueries();
  if (!q.GetContactsIncludingAddressBook) {
    base::logs::Warning("BroadcastAddressBookContactResponse: the contact queries are not built yet; no event sent");
    return;
  }
  base::logs::Info("building from query");
  nlohmann::json contacts = nlohmann::json::array();
  // The limit of 1 and the address narrow the result to a single entry. If nothing is found or the
  // query fails, the event goes out with an empty list.
  auto found = q.GetContactsIncludingAddressBook(user.value.Id, user.value.KtlId, {{"limit", "1"}, {"email", primaryEmail}});
  if (found.ok() && found.value.is_array()) contacts = found.value;
  // The zeros in meta are fixed values, not counts, so a receiver must not take them as the user's
  // totals.
  Send(ktlUserId, "CONTACTS", {{"contacts", contacts}, {"meta", ZeroContactMeta()}});
}

}  // namespace models

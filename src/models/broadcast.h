#pragma once
// The interface events: each Broadcast function reads what its event needs,
// builds the content {"type": NAME, "data": payload} and hands it to the
// event hub (websocket_service::Publish), waiting while the hub's queue is
// full. None answers an error: a record that cannot be found ends the
// function without an event (with an Error line where noted).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/folder.h"
#include "models/ktl_email.h"
#include "models/ktl_email_data.h"
#include "models/ktl_notification.h"
#include "models/ktl_user.h"

namespace models {

// ----- message and folder events

// "FOLDER_UPDATE": {"folder": the folder with its MailCount replaced by the
// number of conversations in it} (the stored row is not changed).
void BroadcastEmailFolderWithConversationTotal(EmailFolder folder, int64_t emailAccountId);
// "EMAIL": the message's list row; nothing for a missing or deleted message
// or a missing folder.
void BroadcastSingleEmail(int64_t emailId);
// "CONVERSATION": the conversation's list row in the folder; nothing (an
// Error line) when the conversation, the folder or the row is missing.
void BroadcastSingleConversation(int64_t conversationId, int64_t folderId);
// "EMAIL_REMOVE" with the bare identifier for a deleted copy (IsDeleted 1),
// else "EMAIL_UPDATE" with its flags as integers. Reads nothing.
void BroadcastEmailStatusNotification(KtlEmail email, KtlEmailData data);
// "CONVERSATION_UPDATE": the identifier, the aggregate flags and counts
// (left out when they cannot be read) and the folders it is filed in.
void BroadcastEmailConversationStatusNotification(int64_t conversationId);
// Start-up: the message store publishes its status events through the two
// functions above.
void InstallEventPorts();

// "EMAILS" with the caller's payload.
void BroadcastEmails(const nlohmann::json& payload);
// "CONVERSATIONS" with the caller's payload.
void BroadcastConversations(const nlohmann::json& payload);
// Sends nothing.
void BroadcastUnreadEmailNotification();
// "NOTIFICATIONS": {"notification": [the record], "meta": {"total", "unread_count"}}
// with the counts of the notification's owner.
void BroadcastVersionUpdateNotification(const KtlNotification& notification);

// ----- contact events
// The contact queries of the "CONTACTS" events belong to the contacts
// subsystem, which installs them; until then the events are not sent (one
// log line says so).
struct ContactEventQueries {
  using Filter = std::map<std::string, std::string>;
  // Contacts of the user (filter {"user_id": row id}) at a trust level ("full", "partial").
  std::function<ktl::Result<int64_t>(const Filter& filter, const std::string& trustLevel)> GetTrustedContactsTotal;
  std::function<ktl::Result<int64_t>(int64_t userRowId, const Filter& filter)> GetRequestedContactsTotal;
  // The matching contacts as a JSON list of UserContact views.
  std::function<ktl::Result<nlohmann::json>(int64_t userRowId, const std::string& contactType, const Filter& filter)>
      GetUserContactsByType;
  // The user's contacts merged with address-book entries, as a JSON list of
  // UserContactCombined views.
  std::function<ktl::Result<nlohmann::json>(int64_t userRowId, int64_t ktlId, const Filter& filter)>
      GetContactsIncludingAddressBook;
};
void SetContactEventQueries(ContactEventQueries queries);

// "CONTACTS" for one contact of the signed-in user: {"contacts": the contact's
// views, "meta": {"fully_trusted", "mostly_trusted", "requested"}}.
void BroadcastContactResponse(const KtlUser& contact);

// "CONTACTS" for an address-book entry, all three counters 0. With a
// signed-in user the contacts are looked up by the entry's address, else the
// entry's own view (`combinedView`, its UserContactCombined JSON) is sent.
void BroadcastAddressBookContactResponse(const std::string& primaryEmail,
                                         const std::function<nlohmann::json()>& combinedView);
// The same for the contacts subsystem's record (PrimaryEmail, UserContactCombined()).
template <typename AddressBookContact>
void BroadcastAddressBookContactResponse(const AddressBookContact& entry) {
  BroadcastAddressBookContactResponse(entry.PrimaryEmail, [&entry] { return nlohmann::json(entry.UserContactCombined()); });
}

}  // namespace models

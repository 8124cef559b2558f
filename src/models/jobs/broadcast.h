#pragma once
// The interface events: each Broadcast function reads what its event needs,
// builds the content {"type": NAME, "data": payload} and hands it to the
// event hub (websocket_service::PublishFor), waiting while the hub's queue is
// full. None answers an error: a record that cannot be found ends the
// function without an event (with an Error line where noted).
//
// Every one of these events carries a user's data, so each names its owner
// (a service id), found from what it is given: a message, conversation or
// folder through its e-mail account, a notification by its own user. Only
// that user's signed-in interfaces receive it; an event whose owner cannot
// be found is sent to no one.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/jobs/ktl_notification.h"
#include "models/accounts/ktl_user.h"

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
// else "EMAIL_UPDATE" with its flags as integers. Reads only the copy's
// account, for its owner.
void BroadcastEmailStatusNotification(KtlEmail email, KtlEmailData data);
// "CONVERSATION_UPDATE": the identifier, the aggregate flags and counts
// (left out when they cannot be read) and the folders it is filed in.
void BroadcastEmailConversationStatusNotification(int64_t conversationId);
// Start-up: the message store publishes its status events through the two
// functions above.
void InstallEventPorts();

// The owner of an e-mail account: its EmailAccountKtlUserId, 0 when the
// account cannot be read.
int64_t EventOwnerOfAccount(int64_t emailAccountId);

// "EMAILS" with the caller's payload, for the user with that service id.
void BroadcastEmails(int64_t ktlUserId, const nlohmann::json& payload);
// "CONVERSATIONS" with the caller's payload, for the user with that service id.
void BroadcastConversations(int64_t ktlUserId, const nlohmann::json& payload);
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
// The queries as installed (empty members where none is).
ContactEventQueries InstalledContactEventQueries();

// "CONTACTS" for one contact of the user with service id `ktlUserId` (the
// user the caller works for): {"contacts": the contact's views, "meta":
// {"fully_trusted", "mostly_trusted", "requested"}}.
void BroadcastContactResponse(int64_t ktlUserId, const KtlUser& contact);

// "CONTACTS" for an address-book entry of the user with service id
// `ktlUserId`, all three counters 0: that user's contacts looked up by the
// entry's address. With no user (0) nothing is sent: an address book is
// nobody's to see then.
void BroadcastAddressBookContactResponse(int64_t ktlUserId, const std::string& primaryEmail);
// The same for the contacts subsystem's record (PrimaryEmail).
template <typename AddressBookContact>
void BroadcastAddressBookContactResponse(int64_t ktlUserId, const AddressBookContact& entry) {
  BroadcastAddressBookContactResponse(ktlUserId, entry.PrimaryEmail);
}

}  // namespace models

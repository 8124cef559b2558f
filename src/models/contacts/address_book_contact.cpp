/*
 * Stores address-book entries and the per-user tracks that hide them or mark them as invited, and
 * carries out the removal of an entry from one user's lists. DeleteAddressBookContactForKtlUser
 * drives that removal: it loads the entry, looks for a contact with the same address, deletes that
 * contact at the service and then locally, and finally marks the track. The track updates share
 * UpdateTracks, which runs the SQL and logs the number of rows changed. Entries are shared by the
 * local users, so hiding one goes through a track and leaves the entry's row in place.
 */
#include "models/contacts/address_book_contact.h"

#include <filesystem>
#include <system_error>

#include "base/logs.h"
#include "ktl_api_sdk/api/contacts.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/contacts/address_book_pictures.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<AddressBookContact>& ModelOf(orm::Tag<AddressBookContact>) {
  using M = AddressBookContact;
  // Created once, on first use, and then shared by reference. The same column table serves the
  // queries and the JSON conversion at the end, so a field left out here is missing from both.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("FirstName", &M::FirstName, {orm::Size(128)})
        .Col("LastName", &M::LastName, {orm::Size(128)})
        .Col("PrimaryEmail", &M::PrimaryEmail, {orm::Size(128)})
        .Col("Avatar", &M::Avatar, {orm::Size(128)})
        .Col("Uid", &M::Uid, {orm::Size(128)});
    return m;
  }();
  return model;
}

const orm::Model<AddressBookContactTrack>& ModelOf(orm::Tag<AddressBookContactTrack>) {
  using M = AddressBookContactTrack;
  // Invited and Deleted are integer flags, and the SQL further down sets them as 0 or 1 under the
  // column names invited and deleted.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("PrimaryEmail", &M::PrimaryEmail, {orm::Size(128)})
        .Col("KtlId", &M::KtlId)
        .Col("Invited", &M::Invited)
        .Col("Deleted", &M::Deleted);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddAddressBookContact(AddressBookContact& m) { return orm::Insert(m); }
ktl::Result<AddressBookContact> GetAddressBookContactById(int64_t id) { return orm::GetById<AddressBookContact>(id); }
ktl::Result<orm::List<AddressBookContact>> GetAllAddressBookContact(const std::map<std::string, std::string>& query,
                                                                   const std::vector<std::string>& fields,
                                                                   const std::vector<std::string>& sortby,
                                                                   const std::vector<std::string>& order,
                                                                   int64_t offset, int64_t limit) {
  return orm::GetAll<AddressBookContact>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateAddressBookContactById(const AddressBookContact& m) { return orm::UpdateById(m); }

ktl::Error DeleteAddressBookContact(int64_t id) {
  // The row is read first because it holds the picture's path, which is lost once the row is gone.
  // The picture is removed after the row, so a failed delete leaves an entry that still has its
  // picture.
  auto row = GetAddressBookContactById(id);
  if (!row.ok()) return row.err;
  if (auto err = orm::DeleteAndReport<AddressBookContact>(id)) return err;
  // Only a regular file directly in the avatar folder is removed: a path
  // that leads elsewhere, or a link, is left alone.
  RemoveAvatarPicture(row.value.Avatar);
  return {};
}

ktl::Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address) {
  return orm::GetOneBy<AddressBookContact>("PrimaryEmail", address);
}
ktl::Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid) {
  return orm::GetOneBy<AddressBookContact>("Uid", uid);
}

ktl::Result<int64_t> AddAddressBookContactTrack(AddressBookContactTrack& m) { return orm::Insert(m); }
ktl::Result<orm::List<AddressBookContactTrack>> GetAllAddressBookContactTrack(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<AddressBookContactTrack>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateAddressBookContactTrackById(const AddressBookContactTrack& m) { return orm::UpdateById(m); }
ktl::Error DeleteAddressBookContactTrack(int64_t id) {
  // Looks the track up first, so an unknown id returns the lookup's error and the delete is not
  // attempted.
  auto row = orm::GetById<AddressBookContactTrack>(id);
  if (!row.ok()) return row.err;
  return orm::DeleteAndReport<AddressBookContactTrack>(id);
}
ktl::Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address) {
  return orm::GetOneBy<AddressBookContactTrack>("PrimaryEmail", address);
}

// Avatar is compared as a path: new picture contents stored under the same path do not make two
// entries differ.
bool AddressBookContact::Equal(const AddressBookContact& other) const {
  return FirstName == other.FirstName && LastName == other.LastName && PrimaryEmail == other.PrimaryEmail &&
         Avatar == other.Avatar;
}

// An entry with Id 12 and a picture gets the id "address_book_contact-12" and the address
// "/address_book_avatar/preview/12". The prefix keeps entry ids apart from plain numeric ids, and
// the route exposes the row id instead of the file path on disk.
CombinedContact AddressBookContact::UserContactCombined() const {
  CombinedContact c;
  c.Id = "address_book_contact-" + std::to_string(Id);
  c.View.FirstName = FirstName;
  c.View.LastName = LastName;
  c.View.PrimaryEmailAddress = PrimaryEmail;
  if (!Avatar.empty()) c.View.MediumAvatarUrl = "/address_book_avatar/preview/" + std::to_string(Id);
  c.View.KtlUserStatus = "address_book_contact";
  c.FriendshipStatus = "not-invited";
  return c;
}

namespace {

// The statement must have exactly two placeholders, the service id first and the address second.
// Matching no row is not an error: it is logged as 0 affected rows and returns success.
ktl::Error UpdateTracks(const char* sql, const char* label, int64_t ktlId, const std::string& address) {
  if (auto err = orm::Exec(sql, {ktlId, address})) {
    base::logs::Error(label, "error", err.message());
    return err;
  }
  // Read straight after the statement, since another write on this thread in between would change
  // the count.
  base::logs::Info(label, "affected rows", orm::ChangesOnThisThread());
  return {};
}

}  // namespace

// Asks for an existing track before choosing between update and insert, because an update that
// matches nothing also reports success and could not show that a track is needed.
ktl::Error DeleteAddressBookContactTrackByPrimaryEmailForce(int64_t ktlId, const std::string& address) {
  base::logs::Info("DeleteAddressBookContactTrackByPrimaryEmailForce");
  auto found = orm::Query(
      "SELECT id FROM address_book_contact_tracks WHERE ktl_id = ? AND primary_email = ? COLLATE NOCASE LIMIT 1",
      {ktlId, address});
  if (found.ok() && !found.value.empty()) return DeleteAddressBookContactTrackByPrimaryEmail(ktlId, address);
  // A failed lookup counts as no track: the insert below still marks the entry.
  AddressBookContactTrack track;
  track.PrimaryEmail = address;
  track.KtlId = ktlId;
  // A removed entry is also not invited, the same pair of values that the update of an existing
  // track writes.
  track.Invited = 0;
  track.Deleted = 1;
  if (auto added = AddAddressBookContactTrack(track); !added.ok())
    base::logs::Error("AddAddressBookContactTrack error", added.err.message());
  return {};
}

// Changes every track of this user that matches the address, should there be more than one.
ktl::Error DeleteAddressBookContactTrackByPrimaryEmail(int64_t ktlId, const std::string& address) {
  return UpdateTracks(
      "UPDATE address_book_contact_tracks SET deleted = 1, invited = 0 WHERE ktl_id = ? AND primary_email = ? "
      "COLLATE NOCASE",
      "DeleteAddressBookContactTrackByPrimaryEmail", ktlId, address);
}

// Leaves the deleted flag as it is, so an entry the user removed stays removed when its invitation
// is withdrawn.
ktl::Error MarkAddressBookContactTrackNotInvitedByPrimaryEmail(int64_t ktlId, const std::string& address) {
  base::logs::Info("MarkAddressBookContactTrackNotInvitedByPrimaryEmail ktlId", ktlId, "primaryEmail", address);
  return UpdateTracks(
      "UPDATE address_book_contact_tracks SET invited = 0 WHERE ktl_id = ? AND primary_email = ? COLLATE NOCASE",
      "MarkAddressBookContactTrackNotInvitedByPrimaryEmail", ktlId, address);
}

// The service call comes before the local changes, so a refused deletion leaves the contact and
// its track as they were. After the service has agreed, local failures are logged and the answer
// is still 204, because the contact no longer exists there.
AddressBookRemoval DeleteAddressBookContactForKtlUser(const KtlUser& me, ServiceUser& as, int64_t id) {
  base::logs::Info("DeleteAddressBookContactForKtlUser cKtlUser", me.Id);
  auto entry = GetAddressBookContactById(id);
  if (!entry.ok()) return {404, entry.err};
  // The empty type together with ignore_contact_type asks for a match whatever the contact's
  // status. One result is enough, as just the first is used below.
  auto contacts = GetUserContactsByType(me.Id, "",
                                        {{"user_id", std::to_string(me.Id)},
                                         {"ignore_contact_type", "yes"},
                                         {"primary_email_address", entry.value.PrimaryEmail},
                                         {"limit", "1"}});
  base::logs::Info("addressBookContact details", entry.value.PrimaryEmail);
  base::logs::Info("contactsResult", contacts.size());
  // No contact has this address, or the match is the user's own record. There is nothing to delete
  // at the service, so hiding the entry through the track completes the removal.
  if (contacts.empty() || contacts.front().Id == me.Id) {
    if (auto err = DeleteAddressBookContactTrackByPrimaryEmailForce(me.KtlId, entry.value.PrimaryEmail))
      base::logs::Error("DeleteAddressBookContactTrackByPrimaryEmailForce error", err.message());
    return {204, {}};
  }
  // Refers into the contacts vector, which holds copies of the data. Its fields therefore stay
  // usable after the local row is deleted below.
  const UserContact& contact = contacts.front();
  const auto tokens = as.Tokens();
  int status = 0;
  auto result = ktl_api_sdk::api::DeleteContact(tokens.Access, tokens.Refresh, contact.KtlId, status);
  // Done before the status is examined, so that a token renewed during the call is kept even when
  // the deletion itself is refused.
  as.StoreRenewed(result.NewAccessToken);
  const std::string path = "contacts/" + std::to_string(contact.KtlId);
  // Anything but 204 counts as a refusal and is passed on as the answer's status; a 403, for
  // example, returns 403 with the error text.
  if (status != 204) {
    lib::LogApiResponse("error", "DELETE", path, std::string(), status);
    return {status, ktl::Error("Ktl user contact deletion failed")};
  }
  if (auto err = DeleteKtlUser(contact.Id))
    base::logs::Error("contact", contact.Id, "not deleted locally:", err.message());
  // Takes both the local id and the service id from the copy, and runs even when the local delete
  // above failed.
  AfterDeleteKtlUser(contact.Id, contact.KtlId);
  lib::LogApiResponse("success", "DELETE", path, std::string(), status);
  // Without this mark the address-book entry could show up again in the user's lists once the
  // contact is gone. The address comes from the contact and may differ in letter case from the
  // entry's, which the track lookup tolerates.
  if (auto err = DeleteAddressBookContactTrackByPrimaryEmailForce(me.KtlId, contact.PrimaryEmailAddress))
    base::logs::Error("DeleteAddressBookContactTrackByPrimaryEmailForce error", err.message());
  return {204, {}};
}

void to_json(nlohmann::json& j, const AddressBookContact& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AddressBookContact& m) { orm::FromJsonOrThrow(j, m); }
void to_json(nlohmann::json& j, const AddressBookContactTrack& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AddressBookContactTrack& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

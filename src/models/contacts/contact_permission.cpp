#include "models/contacts/contact_permission.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "lib/address_book/address_book.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/address_book_pictures.h"
#include "models/contacts/contact_permission_oauth_settings.h"
#include "models/contacts/general_settings_ops.h"
#include "models/jobs/broadcast.h"
#include "platform/secret_store.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

// One import at a time: the read and every table write happen under it.
std::mutex& ImportLock() {
  static std::mutex mu;
  return mu;
}

nlohmann::json StatusEvent(bool approved) {
  return {{"type", "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS"},
          {"data", {{"status", approved ? 1 : 0}, {"os", "darwin"}}}};
}

// What a run tells the interfaces once the lock is let go.
struct Announcements {
  bool hasStatus = false;
  bool approved = false;
  std::vector<AddressBookContact> changed;
  std::vector<int64_t> deleted;

  void Send(int64_t ktlUserId) const {
    if (hasStatus) websocket_service::PublishFor(ktlUserId, StatusEvent(approved));
    for (const auto& row : changed) BroadcastAddressBookContactResponse(ktlUserId, row);
    for (int64_t id : deleted)
      websocket_service::PublishFor(ktlUserId, nlohmann::json{{"type", "CONTACT_DELETED"},
                                                              {"data", "address_book_contact-" + std::to_string(id)}});
  }
};

// Stores the outcome of a read, unless the stored decision already says it.
void StoreDecision(const std::optional<GeneralSettings>& stored, bool approved) {
  const int64_t value = approved ? 1 : 0;
  if (stored && stored->ContactPermissionAllowed == value) return;
  GeneralSettings next = stored.value_or(GeneralSettings{});
  next.ContactPermissionAllowed = value;
  if (auto err = CreateOrUpdateGeneralSettings(next))
    base::logs::Error("contact permission not stored:", err.message());
}

// The stored rows by id order, with their indexes by uid and by address
// (lower-cased); the first row of each key wins.
struct StoredRows {
  std::vector<AddressBookContact> rows;
  std::unordered_map<std::string, size_t> byUid;
  std::unordered_map<std::string, size_t> byAddress;

  void Index(size_t i) {
    const auto& r = rows[i];
    if (!r.Uid.empty()) byUid.emplace(r.Uid, i);
    byAddress.emplace(base::codec::AsciiLower(r.PrimaryEmail), i);
  }
};

ktl::Result<std::vector<AddressBookContact>> ReadEveryRow() {
  // Limit -1: every row, however many the book has.
  auto all = GetAllAddressBookContact({}, {}, {"Id"}, {"asc"}, 0, -1);
  if (!all.ok()) return all.err;
  return std::move(all.value.rows);
}

// The picture step of one entry: `next` gets the picture's path, or keeps the
// row's stored values when the picture cannot be decoded or written.
void TakePicture(const std::string& image, const AddressBookContact& before, AddressBookContact& next) {
  if (image.empty()) {
    next.Avatar.clear();
    if (!before.Avatar.empty()) RemoveAvatarPicture(before.Avatar);
    return;
  }
  auto bytes = base::codec::Base64Decode(image);
  if (!bytes) {
    base::logs::Error("Address book contacts avatar base64 image decode error for", next.PrimaryEmail);
    next = before;
    return;
  }
  auto written = StoreAvatarPicture(next.Id, *bytes);
  if (!written.ok()) {
    base::logs::Error("Address book contacts avatar write error:", written.err.message());
    next = before;
    return;
  }
  next.Avatar = AvatarPathOf(next.Id);
  if (!before.Avatar.empty() && before.Avatar != next.Avatar) RemoveAvatarPicture(before.Avatar);
}

// The import of an approved read. -1 when a new row cannot be added or the
// rows cannot be read; else 1.
int Mirror(const address_book::data_model::AddressBookContactResponse& book, Announcements& out) {
  auto stored = ReadEveryRow();
  if (!stored.ok()) {
    base::logs::Error("GetAllAddressBookContact error", stored.err.message());
    return -1;
  }
  StoredRows rows;
  rows.rows = std::move(stored.value);
  for (size_t i = 0; i < rows.rows.size(); ++i) rows.Index(i);

  // Cards sharing an address (any case) are one entry: the last of them
  // gives its values, so every run writes the entry once and a rerun over
  // the same book finds it unchanged.
  std::unordered_map<std::string, size_t> lastOfAddress;
  for (size_t i = 0; i < book.Contacts.size(); ++i)
    lastOfAddress[base::codec::AsciiLower(book.Contacts[i].PrimaryEmail)] = i;

  std::set<int64_t> kept;  // rows claimed by a card of this run
  size_t added = 0, updated = 0, pictures = 0;
  for (size_t i = 0; i < book.Contacts.size(); ++i) {
    const auto& card = book.Contacts[i];
    const std::string key = base::codec::AsciiLower(card.PrimaryEmail);
    if (lastOfAddress[key] != i) continue;

    AddressBookContact next;
    next.FirstName = card.FirstName;
    next.LastName = card.LastName;
    next.PrimaryEmail = card.PrimaryEmail;
    next.Uid = card.Uid;

    // A row already claimed in this run (two cards with one uid) is not
    // taken again: the second card falls back to its address.
    std::optional<size_t> at;
    if (auto u = rows.byUid.find(card.Uid);
        !card.Uid.empty() && u != rows.byUid.end() && !kept.count(rows.rows[u->second].Id))
      at = u->second;
    else if (auto a = rows.byAddress.find(key); a != rows.byAddress.end() && !kept.count(rows.rows[a->second].Id))
      at = a->second;

    AddressBookContact before;
    const bool isNew = !at;
    if (isNew) {
      if (auto id = AddAddressBookContact(next); !id.ok()) {
        base::logs::Error("Address book contact", card.PrimaryEmail, "addition failed due to", id.err.message());
        return -1;
      }
      base::logs::Info("new address book contact created", card.PrimaryEmail, next.Id);
      ++added;
      before = next;
      rows.rows.push_back(next);
      at = rows.rows.size() - 1;
    } else {
      before = rows.rows[*at];
      next.Id = before.Id;
    }

    TakePicture(card.ImageBase64, before, next);
    if (next.Avatar != before.Avatar && !next.Avatar.empty()) ++pictures;
    const bool changed = !next.Equal(before) || next.Uid != before.Uid;
    if (changed) {
      if (auto err = UpdateAddressBookContactById(next))
        base::logs::Error("address book contact", next.PrimaryEmail, "not updated:", err.message());
      else if (!isNew)
        ++updated;
    }
    // The indexes follow the row's new uid and address.
    if (!isNew && before.Uid != next.Uid) {
      if (auto u = rows.byUid.find(before.Uid); u != rows.byUid.end() && u->second == *at) rows.byUid.erase(u);
    }
    if (!isNew && !base::codec::AsciiEqualFold(before.PrimaryEmail, next.PrimaryEmail)) {
      auto a = rows.byAddress.find(base::codec::AsciiLower(before.PrimaryEmail));
      if (a != rows.byAddress.end() && a->second == *at) rows.byAddress.erase(a);
    }
    rows.rows[*at] = next;
    rows.Index(*at);
    kept.insert(next.Id);

    if (isNew || !next.Equal(before)) {
      base::logs::Info("address book contact", next.PrimaryEmail);
      out.changed.push_back(next);
    }
  }

  // Every row no card claimed goes, with its picture: people no longer in
  // the book, and second rows of an address another row holds.
  auto all = ReadEveryRow();
  if (!all.ok()) {
    base::logs::Error("GetAllAddressBookContact error", all.err.message());
    return -1;
  }
  for (const auto& row : all.value) {
    if (kept.count(row.Id)) continue;
    if (auto err = DeleteAddressBookContact(row.Id)) {
      base::logs::Error("address book contact", row.Id, "not deleted:", err.message());
      continue;
    }
    out.deleted.push_back(row.Id);
  }
  base::logs::Info("address book import: added", added, "updated", updated, "pictures written", pictures, "deleted",
                   out.deleted.size());
  return 1;
}

}  // namespace

int TriggerContactPermission(int64_t ktlUserId, bool force) {
  base::logs::Info("TriggerContactPermission..., force", force);
  auto settings = GetGeneralSettings();
  if (!settings.ok()) {
    base::logs::Error("general settings fetch error", settings.err.message());
    return -1;
  }
  if (!settings.value && !force) {
    base::logs::Info("user hasn't allowed or denied the contact permission.");
    return -1;
  }
  if (settings.value && settings.value->ContactPermissionAllowed == 0 && !force) {
    websocket_service::PublishFor(ktlUserId, StatusEvent(false));
    base::logs::Info("contact permission status is denied.");
    return 0;
  }

  Announcements out;
  int result = 0;
  {
    std::lock_guard<std::mutex> hold(ImportLock());
    base::logs::Info("triggering contact permission to os");
    auto book = address_book::GetContacts();
    if (!book.ok()) base::logs::Error("Get address book contacts error.", book.err.message());
    const bool approved = book.value.NumericStatus() == 1;
    // The decision read before the lock may be stale; the one stored now is
    // compared against.
    auto now = GetGeneralSettings();
    StoreDecision(now.ok() ? now.value : settings.value, approved);
    out.hasStatus = true;
    out.approved = approved;
    base::logs::Info("address book status", book.value.Status, "total", book.value.Contacts.size());
    if (!approved) {
      base::logs::Error("User denied the permission");
    } else {
      result = Mirror(book.value, out);
    }
  }
  out.Send(ktlUserId);
  return result;
}

int SaveOauthContactPermissionSettings(const KtlUser& user, const std::string& provider,
                                       const oauth2utils::Token& token) {
  auto settings = GetGeneralSettings();
  StoreDecision(settings.ok() ? settings.value : std::nullopt, true);

  ContactPermissionOauthSettings row;
  row.KtlId = user.KtlId;
  row.OauthServiceProvider = provider;
  row.TokenExpiresAt = token.Expiry;
  row.IsAuthenticated = 1;
  auto& secrets = platform::SecretStore::Default();
  auto access = secrets.Seal(token.AccessToken);
  auto refresh = secrets.Seal(token.RefreshToken);
  if (!access.ok() || !refresh.ok()) {
    // Never stored in the clear: without the seal the grant is not kept.
    base::logs::Error("contact permission grant not stored: the tokens could not be sealed:",
                      (access.ok() ? refresh.err : access.err).message());
  } else {
    row.AccessToken = access.value;
    row.RefreshToken = refresh.value;
    auto found = GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(user.KtlId, provider);
    ktl::Error err;
    if (found.ok()) {
      row.Id = found.value.Id;
      err = UpdateContactPermissionOauthSettingsById(row);
    } else {
      err = AddContactPermissionOauthSettings(row).err;
    }
    if (err) base::logs::Error("contact permission grant not stored:", err.message());
  }

  auto book = address_book::GetContacts();
  if (!book.ok()) base::logs::Error("Get address book contacts error.", book.err.message());
  for (const auto& card : book.value.Contacts) base::logs::Error("address book contact", card.PrimaryEmail);
  return 1;
}

}  // namespace models

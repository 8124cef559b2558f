/*
 * Builds the SQL of the contact lists and their counters from fixed fragments and turns the rows
 * into records for JSON. The list queries start from a SELECT that ends inside its WHERE clause;
 * helpers then append conditions to the text and their values to a separate vector. Values are
 * bound by position, so both must grow in the same order. The merged lists join the owner's
 * friendships and the address book in one UNION, then sort and page from outside it. Contacts get
 * their addresses and social media from further lookups after the main query.
 */
#include "models/contacts/contact_queries.h"

#include <charconv>
#include <mutex>

#include "base/logs.h"
#include "conf/config.h"
#include "models/accounts/email_account.h"
#include "models/accounts/social_media.h"
#include "models/jobs/broadcast.h"
#include "orm/json.h"
#include "orm/rows.h"

namespace models {
namespace {

// The "id" of a row is the contact's own ktl_user id; friendship.id is left out so that it cannot
// compete for that name. The owner's row id must be the first bound value, and further conditions
// can be appended with " AND ".
const char* const kContactSelection =
    "SELECT ktl_user.*, friendship.user_id, friendship.friend_user_id, server_friend_user_id, invited_at, "
    "friendship_expires_at, accepted_at, ended_at, trust_level, blocked_at, requested_at, friendship_status, "
    "num_mutual_contacts, (ktl_user.first_name || ' ' || ktl_user.last_name) AS full_name "
    "FROM ktl_user INNER JOIN friendship ON (ktl_user.id = friendship.friend_user_id) WHERE friendship.user_id = ?";
const char* const kContactCount =
    "SELECT COUNT(*) AS total FROM ktl_user INNER JOIN friendship ON (ktl_user.id = friendship.friend_user_id) "
    "WHERE friendship.user_id = ?";
const char* const kDefaultStatusFilter = " AND friendship_status NOT IN ('invited', 'requested', 'blocked')";
// One search text is bound three times: for the full name, the primary address and the linked
// accounts. The name is put together again here because kContactCount has no full_name column. A
// subquery, unlike a join, keeps a person with several matching addresses on one row.
const char* const kContactSearch =
    " AND ((first_name || ' ' || last_name) LIKE ? OR ktl_user.primary_email_address LIKE ? OR ktl_user.ktl_id IN "
    "(SELECT email_account.email_account_ktl_user_id FROM email_account WHERE email_account.email_account_email "
    "LIKE ?))";
const char* const kByKtlId = " AND ktl_user.ktl_id = ?";
const char* const kByEmail =
    " AND ktl_user.ktl_id IN (SELECT email_account.email_account_ktl_user_id FROM email_account WHERE "
    "email_account.email_account_email = ?)";
const char* const kByPrimary = " AND ktl_user.primary_email_address = ? COLLATE NOCASE";

// Sort keys of the kind lists; any other key sorts nothing.
const std::map<std::string, std::string>& KindSortColumns() {
  // "name" sorts by the full_name alias and "email" by a ktl_user column, so these texts fit only
  // a query such as kContactSelection that has both.
  static const std::map<std::string, std::string> m = {{"first_name", "first_name"},
                                                       {"last_name", "last_name"},
                                                       {"name", "full_name"},
                                                       {"email", "ktl_user.primary_email_address"}};
  return m;
}

// An absent key and an empty value look the same to callers, which is why setting a key to "" is
// enough to switch its filter off.
std::string Param(const ContactParams& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A decimal number, or `fallback` when absent or empty; any other text is 0.
int64_t Number(const ContactParams& p, const std::string& key, int64_t fallback) {
  std::string v = Param(p, key);
  if (v.empty()) return fallback;
  int64_t n = 0;
  // The end check rejects trailing text, and from_chars itself refuses a plus sign, leading blanks
  // and overflow. So "40" gives 40 and "-5" gives -5, while "12x" and "+5" give 0; callers clamp
  // negative numbers themselves.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// Each condition goes into the text together with its values, which keeps the positions in step.
// Only the page of one kind passes withPrimary as true.
void AddSearchAndFilters(const ContactParams& p, std::string& sql, std::vector<orm::Value>& values,
                         bool withPrimary) {
  // A search of blanks alone adds no condition, and " ann " becomes "%ann%". A percent sign or
  // underscore typed by the user keeps its LIKE meaning.
  std::string q = Trim(Param(p, "q"));
  if (!q.empty()) {
    sql += kContactSearch;
    std::string like = "%" + q + "%";
    values.insert(values.end(), {like, like, like});
  }
  if (std::string v = Param(p, "ktl_id"); !v.empty()) {
    sql += kByKtlId;
    values.emplace_back(v);
  }
  if (std::string v = Param(p, "email"); !v.empty()) {
    sql += kByEmail;
    values.emplace_back(v);
  }
  if (withPrimary) {
    if (std::string v = Param(p, "primary_email_address"); !v.empty()) {
      sql += kByPrimary;
      values.emplace_back(v);
    }
  }
}

// Gives 0 for a failed query as well as for an empty result, so a caller cannot tell the two
// apart.
int64_t Count(const std::string& sql, const std::vector<orm::Value>& values) {
  auto rows = orm::QueryNamed(sql, values, 1);
  if (!rows.ok() || rows.value.rows.empty() || rows.value.rows[0].empty()) return 0;
  return orm::detail::ToInt(rows.value.rows[0][0]);
}

// A person's addresses as the lists show them: the accounts subsystem's
// query, each value as text.
std::vector<std::map<std::string, std::string>> AddressesOf(int64_t ktlId) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& row : GetAllEmailAccountAddressesByKtlId(ktlId)) {
    std::map<std::string, std::string> entry;
    // dump() would keep the JSON quotes around a string, so strings are taken as they are. Other
    // values use their JSON text: 5 becomes "5" and null becomes "null".
    for (const auto& [key, value] : row.items()) entry[key] = value.is_string() ? value.get<std::string>() : value.dump();
    out.push_back(std::move(entry));
  }
  return out;
}

// Looks up by service id (KtlId), not by row id, and makes two calls for each contact: a page of
// 50 contacts costs 100 further calls.
void FillAfterQuery(UserContact& c) {
  c.Emails = AddressesOf(c.KtlId);
  c.SocialMedias.clear();
  for (const auto& s : GetAllSocialMediaByKtlId(c.KtlId)) c.SocialMedias.push_back(nlohmann::json(s));
}

// The columns of a list row, named in both halves of a union (a table that
// gained a column later must not shift them).
const char* const kCombinedContactColumns =
    "SELECT ktl_user.id AS id, ktl_user.ktl_id AS ktl_id, ktl_user.first_name AS first_name, ktl_user.last_name AS "
    "last_name, ktl_user.primary_email_address AS primary_email_address, ktl_user.avatar_file_name AS "
    "avatar_file_name, ktl_user.avatar_url AS avatar_url, ktl_user.medium_avatar_url AS medium_avatar_url, "
    "ktl_user.is_ktl_user AS is_ktl_user, ktl_user.primary_email_id AS primary_email_id, ktl_user.ktl_user_status "
    "AS ktl_user_status, ktl_user.fully_trusted_by AS fully_trusted_by, ktl_user.partially_trusts AS "
    "partially_trusts, ktl_user.fully_trusts AS fully_trusts, friendship.user_id AS user_id, "
    "friendship.friend_user_id AS friend_user_id, server_friend_user_id, invited_at, friendship_expires_at, "
    "accepted_at, ended_at, trust_level, blocked_at, requested_at, friendship_status, num_mutual_contacts, "
    "(ktl_user.first_name || ' ' || ktl_user.last_name) AS full_name "
    "FROM ktl_user INNER JOIN friendship ON (ktl_user.id = friendship.friend_user_id) WHERE friendship.user_id = ?";

// The address-book half: bound values owner id, owner id, owner service id,
// owner service id (status, hidden contacts, own addresses, track).
std::string AddressBookHalf(bool deletedOnes) {
  // Takes the owner's first track row for the address. With no such row the result is NULL: the
  // "invited" test then falls through to 'not-invited', and COALESCE turns "deleted" into 0, so an
  // untracked entry counts as not removed.
  const std::string track =
      "(SELECT t.%s FROM address_book_contact_tracks t WHERE t.primary_email = abc.primary_email COLLATE NOCASE "
      "AND t.ktl_id = ? ORDER BY t.id LIMIT 1)";
  auto trackColumn = [&](const char* column) {
    std::string out = track;
    out.replace(out.find("%s"), 2, column);
    return out;
  };
  // UNION pairs columns by position, so this list must keep the order of kCombinedContactColumns;
  // constants fill what an entry does not have. The id prefix keeps entry 7 apart from contact 7.
  // People with an 'invited' friendship are spared by the exclusion below because
  // kDefaultStatusFilter drops them from the contact half; without that they would vanish from the
  // merged list.
  return "SELECT 'address_book_contact-' || abc.id AS id, 0 AS ktl_id, abc.first_name AS first_name, "
         "abc.last_name AS last_name, abc.primary_email AS primary_email_address, '' AS avatar_file_name, '' AS "
         "avatar_url, abc.avatar AS medium_avatar_url, 0 AS is_ktl_user, 0 AS primary_email_id, "
         "'address_book_contact' AS ktl_user_status, 0 AS fully_trusted_by, 0 AS partially_trusts, 0 AS "
         "fully_trusts, 0 AS user_id, 0 AS friend_user_id, 0 AS server_friend_user_id, 0 AS invited_at, 0 AS "
         "friendship_expires_at, 0 AS accepted_at, 0 AS ended_at, '' AS trust_level, 0 AS blocked_at, 0 AS "
         "requested_at, COALESCE((SELECT friendship.friendship_status FROM ktl_user INNER JOIN friendship ON "
         "(ktl_user.id = friendship.friend_user_id) WHERE friendship.user_id = ? AND "
         "ktl_user.primary_email_address = abc.primary_email COLLATE NOCASE ORDER BY friendship.id LIMIT 1), "
         "CASE WHEN " +
         trackColumn("invited") +
         " = 1 THEN 'invited' ELSE 'not-invited' END) AS friendship_status, 0 AS num_mutual_contacts, "
         "(abc.first_name || ' ' || abc.last_name) AS full_name FROM address_book_contacts abc WHERE "
         "abc.primary_email COLLATE NOCASE NOT IN (SELECT ktl_user.primary_email_address FROM ktl_user INNER JOIN "
         "friendship ON (ktl_user.id = friendship.friend_user_id) WHERE friendship.user_id = ? AND "
         "friendship_status != 'invited') AND abc.primary_email COLLATE NOCASE NOT IN (SELECT "
         "email_account.email_account_email FROM email_account WHERE email_account.email_account_ktl_user_id = ?) "
         "AND " +
         (deletedOnes ? "COALESCE(" + trackColumn("deleted") + ", 0) = 1"
                      : "COALESCE(" + trackColumn("deleted") + ", 0) = 0");
}

std::vector<orm::Value> AddressBookValues(int64_t ownerId, int64_t ownerKtlId) {
  // One value for each question mark of AddressBookHalf, in text order: friendship status, invited
  // track, exclusion of contacts, exclusion of own addresses, deleted track. A placeholder added
  // there needs its value at the same position here.
  return {ownerId, ownerKtlId, ownerId, ownerKtlId, ownerKtlId};
}

// Call it after the AddressBookValues have been added, since these conditions follow that half's
// own placeholders. First and last name are compared as one text, so "ann lee" finds Ann Lee.
void AddAddressBookSearch(const ContactParams& p, std::string& sql, std::vector<orm::Value>& values, bool email) {
  std::string q = Trim(Param(p, "q"));
  if (!q.empty()) {
    sql += " AND ((abc.first_name || ' ' || abc.last_name) LIKE ? OR abc.primary_email LIKE ?)";
    std::string like = "%" + q + "%";
    values.insert(values.end(), {like, like});
  }
  if (email) {
    if (std::string v = Param(p, "email"); !v.empty()) {
      sql += " AND abc.primary_email = ? COLLATE NOCASE";
      values.emplace_back(v);
    }
  }
}

const std::map<std::string, std::string>& CombinedSortColumns() {
  // These are result columns of the merged query, so they work in the outer SELECT, where the
  // ktl_user table is no longer visible. NOCASE keeps "anna" and "Anna" together.
  static const std::map<std::string, std::string> m = {{"first_name", "first_name COLLATE NOCASE"},
                                                       {"last_name", "last_name COLLATE NOCASE"},
                                                       {"name", "full_name COLLATE NOCASE"},
                                                       {"email", "primary_email_address COLLATE NOCASE"}};
  return m;
}

void AddSortAndPage(const ContactParams& p, std::string& sql, std::vector<orm::Value>& values) {
  // An unknown or missing key adds no ORDER BY, and the row order is then up to the database. Only
  // the exact text "desc" reverses the sort.
  auto sort = CombinedSortColumns().find(Param(p, "order_by"));
  if (sort != CombinedSortColumns().end())
    sql += " ORDER BY " + sort->second + (Param(p, "order_dir") == "desc" ? " DESC" : " ASC");
  // The offset comes before the count: limitstart 40 and limit 20 give the 41st to the 60th row.
  sql += " LIMIT ?, ?";
  values.emplace_back(std::max<int64_t>(0, Number(p, "limitstart", 0)));
  // A limit of "5000" is cut to 1000 and unreadable text gives an empty page. The lower bound
  // matters because SQLite reads a negative LIMIT as no limit at all.
  values.emplace_back(std::clamp<int64_t>(Number(p, "limit", ContactPageSize()), 0, kMaxContactPage));
}

std::vector<CombinedContact> ReadCombined(const std::string& sql, const std::vector<orm::Value>& values,
                                          const char* label) {
  auto rows = orm::QueryNamed(sql, values);
  if (!rows.ok()) {
    base::logs::Error(label, "error", rows.err.message());
    return {};
  }
  // The loop below pairs record r with raw row r, so both must keep the same order and the raw
  // rows must outlive this call. Id and status are read from the raw row because an id such as
  // "address_book_contact-7" is text.
  auto views = orm::RecordsOf<UserContact>(rows.value);
  int idColumn = -1, statusColumn = -1;
  for (size_t i = 0; i < rows.value.names.size(); ++i) {
    if (rows.value.names[i] == "id" && idColumn < 0) idColumn = static_cast<int>(i);
    if (rows.value.names[i] == "friendship_status") statusColumn = static_cast<int>(i);
  }
  std::vector<CombinedContact> out;
  for (size_t r = 0; r < views.size(); ++r) {
    CombinedContact c;
    c.View = std::move(views[r]);
    if (idColumn >= 0) c.Id = orm::detail::ToText(rows.value.rows[r][static_cast<size_t>(idColumn)]);
    if (statusColumn >= 0) c.FriendshipStatus = orm::detail::ToText(rows.value.rows[r][static_cast<size_t>(statusColumn)]);
    // Address-book entries carry ktl_id 0, so there is no account to look up and both lists stay
    // empty.
    if (c.View.KtlUserStatus == "address_book_contact") {
      c.View.Emails.clear();
      c.View.SocialMedias.clear();
      // The stored avatar only tells whether there is a picture; the answer carries a path made
      // from the row id. "address_book_contact-7" gives "/address_book_avatar/preview/7", and an
      // entry without a picture keeps an empty URL.
      if (!c.View.MediumAvatarUrl.empty())
        c.View.MediumAvatarUrl = "/address_book_avatar/preview/" + c.Id.substr(std::string("address_book_contact-").size());
    } else {
      FillAfterQuery(c.View);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const CombinedContact& m) {
  // The whole object is assigned first, so the two keys set after it replace the view's values.
  // The id is text for contacts too, for example "12".
  j = nlohmann::json(m.View);
  j["id"] = m.Id;
  j["friendship_status"] = m.FriendshipStatus;
}

// With only q set, 13 values are bound in this order: the owner id, three for the contact search,
// five for the address-book half, two for its search, then offset and limit. Moving a step shifts
// every value after it.
std::vector<CombinedContact> GetContactsIncludingAddressBook(int64_t ownerId, int64_t ownerKtlId,
                                                             const ContactParams& params) {
  std::string sql = kCombinedContactColumns;
  std::vector<orm::Value> values = {ownerId};
  sql += kDefaultStatusFilter;
  AddSearchAndFilters(params, sql, values, false);
  sql += " UNION " + AddressBookHalf(false);
  auto ab = AddressBookValues(ownerId, ownerKtlId);
  values.insert(values.end(), ab.begin(), ab.end());
  AddAddressBookSearch(params, sql, values, true);
  // The wrapper makes sort and page act on both halves as one list, under the column names of the
  // first half.
  std::string outer = "SELECT * FROM (" + sql + ")";
  AddSortAndPage(params, outer, values);
  return ReadCombined(outer, values, "GetContactsIncludingAddressBook");
}

int64_t GetTotalContactsIncludingAddressBook(int64_t ownerId, int64_t ownerKtlId, const ContactParams& params) {
  std::string sql = kCombinedContactColumns;
  std::vector<orm::Value> values = {ownerId};
  sql += kDefaultStatusFilter;
  AddSearchAndFilters(params, sql, values, false);
  sql += " UNION " + AddressBookHalf(false);
  auto ab = AddressBookValues(ownerId, ownerKtlId);
  values.insert(values.end(), ab.begin(), ab.end());
  // The false leaves "email" out of the address-book half; the contact half is still narrowed by
  // it through AddSearchAndFilters.
  AddAddressBookSearch(params, sql, values, false);
  // No sort or page is added, so the count covers all pages of the list.
  return Count("SELECT COUNT(*) AS total FROM (SELECT id, primary_email_address FROM (" + sql + "))", values);
}

std::vector<CombinedContact> GetDeletedAddressBookContacts(int64_t ownerId, int64_t ownerKtlId,
                                                           const ContactParams& params) {
  // Removed entries exist only in the address-book half, so there is no union, but the row shape
  // is the same and ReadCombined and the sort columns fit unchanged.
  std::string sql = AddressBookHalf(true);
  std::vector<orm::Value> values = AddressBookValues(ownerId, ownerKtlId);
  AddAddressBookSearch(params, sql, values, true);
  std::string outer = "SELECT * FROM (" + sql + ")";
  AddSortAndPage(params, outer, values);
  return ReadCombined(outer, values, "GetDeletedAddressBookContacts");
}

int64_t GetTotalDeletedAddressBookContacts(int64_t ownerId, int64_t ownerKtlId, const ContactParams& params) {
  std::string sql = AddressBookHalf(true);
  std::vector<orm::Value> values = AddressBookValues(ownerId, ownerKtlId);
  // As in the merged total, "email" does not narrow this count.
  AddAddressBookSearch(params, sql, values, false);
  return Count("SELECT COUNT(*) AS total FROM (" + sql + ")", values);
}

const orm::Model<MutualContact>& ModelOf(orm::Tag<MutualContact>) {
  using M = MutualContact;
  // Describes the fields to read from the ktl_user rows that GetMutualContacts selects; no query
  // here reads a table called mutual_contact.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("mutual_contact");
    m.Col("Id", &M::Id)
        .Col("KtlId", &M::KtlId)
        .Col("FirstName", &M::FirstName)
        .Col("LastName", &M::LastName)
        .Col("PrimaryEmailAddress", &M::PrimaryEmailAddress);
    return m;
  }();
  return model;
}

void to_json(nlohmann::json& j, const MutualContact& m) { j = orm::ToJson(m); }

// A configured size of zero or less falls back to 20. The list queries still cap the result at
// kMaxContactPage.
int64_t ContactPageSize() { return conf::Config.ContactPageSize > 0 ? conf::Config.ContactPageSize : 20; }

std::pair<std::vector<std::string>, std::vector<orm::Value>> getContactsWhere(const ContactParams& params) {
  std::vector<std::string> conditions;
  std::vector<orm::Value> values;
  const std::pair<const char*, const char*> keys[] = {{"user_id", "friendship.user_id = ?"},
                                                      {"friendship_status", "friendship_status = ?"},
                                                      {"trust_level", "trust_level = ?"}};
  // For example, user_id "7" and trust_level "full" give two conditions with the values "7" and
  // "full". Other keys in the map are ignored.
  for (const auto& [key, condition] : keys) {
    std::string v = Param(params, key);
    if (v.empty()) continue;
    conditions.emplace_back(condition);
    values.emplace_back(v);
  }
  return {conditions, values};
}

std::vector<UserContact> GetUserContactsByType(int64_t ownerId, const std::string& kind,
                                               const ContactParams& params) {
  std::string sql = kContactSelection;
  std::vector<orm::Value> values = {ownerId};
  // A non-empty "ignore_contact_type" drops the status condition altogether, so invited, requested
  // and blocked contacts are listed too, whatever the kind.
  if (Param(params, "ignore_contact_type").empty()) {
    if (!kind.empty()) {
      sql += " AND friendship_status = ?";
      values.emplace_back(kind);
    } else {
      sql += kDefaultStatusFilter;
    }
  }
  AddSearchAndFilters(params, sql, values, true);
  auto sort = KindSortColumns().find(Param(params, "order_by"));
  if (sort != KindSortColumns().end())
    sql += " ORDER BY " + sort->second + (Param(params, "order_dir") == "desc" ? " DESC" : " ASC");
  // The same bounds as in AddSortAndPage; the sort differs because this query is not wrapped and
  // can name ktl_user columns.
  int64_t offset = std::max<int64_t>(0, Number(params, "limitstart", 0));
  int64_t limit = std::clamp<int64_t>(Number(params, "limit", ContactPageSize()), 0, kMaxContactPage);
  sql += " LIMIT ?, ?";
  values.emplace_back(offset);
  values.emplace_back(limit);
  auto rows = orm::QueryRecords<UserContact>(sql, values);
  if (!rows.ok()) return {};
  for (auto& c : rows.value) FillAfterQuery(c);
  // A member of a local variable is not moved by a plain return, so std::move avoids copying the
  // whole page.
  return std::move(rows.value);
}

// kContactCount has the same joins and owner condition as the page query, so the shared fragments
// can be appended to it unchanged.
int64_t GetTotalUserContactsByType(int64_t ownerId, const std::string& kind, const ContactParams& params) {
  std::string sql = kContactCount;
  std::vector<orm::Value> values = {ownerId};
  if (!kind.empty()) {
    sql += " AND friendship_status = ?";
    values.emplace_back(kind);
  } else {
    sql += kDefaultStatusFilter;
  }
  AddSearchAndFilters(params, sql, values, false);
  return Count(sql, values);
}

namespace {
// The owner comes only from "user_id" in the map; without it the count spans the friendships of
// every owner.
int64_t CountWhere(const ContactParams& params) {
  auto [conditions, values] = getContactsWhere(params);
  std::string sql =
      "SELECT COUNT(*) AS total FROM ktl_user INNER JOIN friendship ON (ktl_user.id = friendship.friend_user_id)";
  // The first condition opens the WHERE clause and later ones continue it; with no condition the
  // statement stays without one.
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  return Count(sql, values);
}
}  // namespace

// Replaces any trust level already in the map, while a "friendship_status" there stays in force
// and narrows the count as well.
int64_t GetTrustedContactsTotal(ContactParams& params, const std::string& trustLevel) {
  params["trust_level"] = trustLevel;
  return CountWhere(params);
}

int64_t GetRequestedContactsTotal(int64_t /*ownerId: the map's user_id is the owner*/, ContactParams& params) {
  // Emptying the level makes getContactsWhere skip it. A "partial" left by an earlier count would
  // otherwise restrict the requests to that level.
  params["trust_level"] = "";
  params["friendship_status"] = "requested";
  return CountWhere(params);
}

// Both arguments are ktl_user row ids. If the owner's friends are 3, 5 and 8 and the contact's are
// 5, 8 and 9, the result is 5 and 8, each once and in no set order. It needs the contact's own
// friendship rows in this database.
std::vector<MutualContact> GetMutualContacts(int64_t ownerId, int64_t contactId) {
  auto rows = orm::QueryRecords<MutualContact>(
      "SELECT ktl_user.* FROM ktl_user WHERE ktl_user.id IN (SELECT friend_user_id FROM friendship WHERE "
      "friendship_status = 'friend' AND user_id = ? AND friend_user_id IN (SELECT friend_user_id FROM friendship "
      "WHERE friendship_status = 'friend' AND user_id = ?))",
      {ownerId, contactId});
  if (!rows.ok()) return {};
  return std::move(rows.value);
}

// Each callback wraps a function above that hides its failures, so the events receive 0 or an
// empty list and not an error.
void InstallContactQueries() {
  ContactEventQueries q;
  q.GetTrustedContactsTotal = [](const ContactEventQueries::Filter& filter,
                                 const std::string& level) -> ktl::Result<int64_t> {
    // The counters write into their map, so each callback works on a copy and the event's filter
    // stays as it was. The counters called this way therefore do not depend on one another's
    // order.
    ContactParams p = filter;
    return GetTrustedContactsTotal(p, level);
  };
  q.GetRequestedContactsTotal = [](int64_t owner, const ContactEventQueries::Filter& filter) -> ktl::Result<int64_t> {
    ContactParams p = filter;
    return GetRequestedContactsTotal(owner, p);
  };
  q.GetUserContactsByType = [](int64_t owner, const std::string& kind,
                               const ContactEventQueries::Filter& filter) -> ktl::Result<nlohmann::json> {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : GetUserContactsByType(owner, kind, filter)) list.push_back(nlohmann::json(c));
    return list;
  };
  q.GetContactsIncludingAddressBook = [](int64_t owner, int64_t ownerKtlId,
                                         const ContactEventQueries::Filter& filter) -> ktl::Result<nlohmann::json> {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : GetContactsIncludingAddressBook(owner, ownerKtlId, filter)) list.push_back(nlohmann::json(c));
    return list;
  };
  // The callbacks capture nothing, so they stay valid after this function returns.
  SetContactEventQueries(std::move(q));
}

}  // namespace models

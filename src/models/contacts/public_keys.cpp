/*
 * Finds public keys for addresses and completes addresses while the user types. Both key functions
 * try LocalPublicKey first and turn to the service for what it cannot answer, keeping any renewed
 * tokens before they judge the reply. LookupEmails works on local tables alone: one SQL union
 * collects the candidates, and a second pass corrects the status of the user's own addresses.
 */
#include "models/contacts/public_keys.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/contacts.h"
#include "lib/log_api_response.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/contacts/contact_queries.h"
#include "models/keys/pgp_key.h"
#include "orm/json.h"
#include "orm/rows.h"

namespace models {
namespace {

// Both sides of a comparison must pass through this, as map and set lookups are exact.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = base::codec::AsciiLower(c);
  return out;
}

std::string ErrorText(const ktl_api_sdk::error::CommonError* err) { return err ? err->ErrorDescription : ""; }

}  // namespace

// A failed lookup, an unknown owner and an unreadable key all give "", which callers take as the
// sign to ask the service.
std::string LocalPublicKey(const KtlUser& me, const std::string& address) {
  auto owner = LookupKtlUserByEmail(me, address);
  if (!owner.ok() || !owner.value) return "";
  auto key = GetPgpKeyById(owner.value->ActivePublicKeyId);
  return key.ok() ? key.value.Content : "";
}

PublicKeyLookup GetPublicKeyByEmail(const KtlUser& me, ServiceUser& as, const std::string& address) {
  if (std::string local = LocalPublicKey(me, address); !local.empty()) return {{}, local, false};
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPublicKeyByEmail(tokens.Access, tokens.Refresh, address, status);
  // Stored before the status is looked at, so a failed request keeps a renewed pair too.
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/contacts/base64(" + address + ")/public_key";
  const auto* key = reply.Get<ktl_api_sdk::models::PgpKey>();
  if (status == 200 && key) {
    lib::LogApiResponse("success", "GET", path, reply, status);
    return {{}, key->Content, false};
  }
  lib::LogApiResponse("error", "GET", path, reply, status);
  return {ktl::Error(status == 404 ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other,
                     ErrorText(reply.Get<ktl_api_sdk::error::CommonError>())),
          "", status != 404};
}

PublicKeys GetPublicKeysByEmails(const KtlUser& me, ServiceUser& as, const std::vector<std::string>& addresses) {
  PublicKeys out;
  std::vector<std::string> missing;
  std::map<std::string, std::vector<std::string>> asked;  // lower-cased -> as written
  for (const auto& a : addresses) {
    if (std::string local = LocalPublicKey(me, a); !local.empty()) {
      out.Keys[a] = local;
      continue;
    }
    missing.push_back(a);
    asked[Lower(a)].push_back(a);
  }
  std::string joined;
  // The comma goes before each address except the first: "a" and "b" give "a,b".
  for (const auto& a : missing) joined += (joined.empty() ? "" : ",") + a;
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPublicKeysByEmails(tokens.Access, tokens.Refresh, joined, status);
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/contacts/public_keys?emails=" + joined;
  const auto* keys = reply.Get<std::map<std::string, ktl_api_sdk::models::PgpKey>>();
  if (status != 200 || !keys) {
    lib::LogApiResponse("error", "GET", path, reply, status);
    out.Err = ktl::Error(ktl::ErrorKind::Other, ErrorText(reply.Get<ktl_api_sdk::error::CommonError>()));
    return out;
  }
  base::logs::Info("len(publicKeysHashFromAPI)", keys->size());
  for (const auto& [address, key] : *keys) {
    // The service may write an address in another case than the caller did, so the match is made
    // on the lower-cased form.
    auto it = asked.find(Lower(address));
    if (it == asked.end() || key.Content.empty()) continue;  // never an address nobody asked for
    for (const auto& written : it->second) out.Keys[written] = key.Content;
  }
  lib::LogApiResponse("success", "GET", path, reply, status);
  return out;
}

namespace {

std::string LookupParam(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// A decimal number, `fallback` when absent or empty, 0 for any other text.
int64_t LookupNumber(const std::map<std::string, std::string>& p, const std::string& key, int64_t fallback) {
  const std::string v = LookupParam(p, key);
  if (v.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number that fits: "25" gives 25, while "25x" stops at the x and gives
  // 0. A leading blank or plus sign and a value beyond 64 bits also give 0.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // For "  ann \n", b is 2 and e is 4, so three characters are kept.
  return s.substr(b, e - b + 1);
}

// The accounts of the user (local id) and of the user's "friend" contacts.
constexpr const char* kWritableOwners =
    "(ku.id = ? OR ku.id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND "
    "friendship_status = 'friend'))";

}  // namespace

const orm::Model<EmailAddressLookUp>& ModelOf(orm::Tag<EmailAddressLookUp>) {
  using M = EmailAddressLookUp;
  // Describes the two result columns of the union in LookupEmails; no primary key is marked.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_address_look_up");
    m.Col("EmailAddress", &M::EmailAddress).Col("KtlUserStatus", &M::KtlUserStatus);
    return m;
  }();
  return model;
}

void to_json(nlohmann::json& j, const EmailAddressLookUp& m) {
  j = nlohmann::json{{"primary_email_address", m.EmailAddress}, {"ktl_user_status", m.KtlUserStatus}};
}

std::vector<EmailAddressLookUp> LookupEmails(const KtlUser& me, const std::map<std::string, std::string>& params) {
  // "%" and "_" in the search text keep their LIKE meaning; the text itself
  // is always bound. Addresses are told apart without regard to ASCII case.
  const std::string q = LookupParam(params, "q");
  // Only the prefix pattern is trimmed: " ann" gives "ann%" and "% ann%". An empty search gives
  // "%" and "%%", which match any text.
  const std::string prefix = TrimBlanks(q) + "%";
  const std::string contains = "%" + q + "%";
  // The branches run from accounts to saved addresses to the address book. The NOT EXISTS tests
  // drop a saved address that belongs to a writable account, and an address-book entry that is the
  // primary address of a contact or one of the user's accounts. UNION removes only rows equal in
  // both address and status. IFNULL is needed because joining a NULL name part would make the
  // whole name NULL.
  const std::string sql =
      std::string("SELECT email_address, ktl_user_status FROM ("
                  "SELECT ea.email_account_email AS email_address, ku.ktl_user_status AS ktl_user_status "
                  "FROM email_account ea INNER JOIN ktl_user ku ON ku.ktl_id = ea.email_account_ktl_user_id WHERE ") +
      kWritableOwners +
      " AND (ea.email_account_email LIKE ? OR ea.email_account_personal_string LIKE ?)"
      " UNION "
      "SELECT s.email_address AS email_address, 'stored' AS ktl_user_status FROM saved_email_user s "
      "WHERE s.ktl_user_id = ? AND s.email_address LIKE ? AND NOT EXISTS (SELECT 1 FROM email_account ea "
      "INNER JOIN ktl_user ku ON ku.ktl_id = ea.email_account_ktl_user_id WHERE " +
      kWritableOwners +
      " AND ea.email_account_email = s.email_address COLLATE NOCASE)"
      " UNION "
      "SELECT abc.primary_email AS email_address, 'address_book_contact' AS ktl_user_status "
      "FROM address_book_contacts abc WHERE (abc.primary_email LIKE ? OR "
      "(IFNULL(abc.first_name, '') || ' ' || IFNULL(abc.last_name, '')) LIKE ?) "
      "AND NOT EXISTS (SELECT 1 FROM friendship f INNER JOIN ktl_user ku ON ku.id = f.friend_user_id "
      "WHERE f.user_id = ? AND ku.primary_email_address = abc.primary_email COLLATE NOCASE) "
      "AND NOT EXISTS (SELECT 1 FROM email_account ea WHERE ea.email_account_ktl_user_id = ? "
      "AND ea.email_account_email = abc.primary_email COLLATE NOCASE)"
      ") LIMIT ?, ?";
  const int64_t offset = std::max<int64_t>(0, LookupNumber(params, "limitstart", 0));
  // The clamp also covers the default page size. A "limit" of "-5" or "abc" becomes 0 and yields
  // no rows.
  const int64_t count = std::clamp<int64_t>(LookupNumber(params, "limit", ContactPageSize()), 0, kMaxContactPage);
  // Values follow the order of the question marks: four for each of the three branches, then the
  // offset and the count. A condition added to the SQL needs its value at the same place here.
  // Friendship rows are matched by the local Id, accounts and saved addresses by KtlId.
  std::vector<orm::Value> values = {me.Id, me.Id, prefix,  contains, me.KtlId, prefix, me.Id,
                                    me.Id, prefix, contains, me.Id,  me.KtlId, offset, count};
  auto rows = orm::QueryRecords<EmailAddressLookUp>(sql, values, kMaxContactPage);
  if (!rows.ok()) {
    base::logs::Error("LookupEmails error", rows.err.message());
    return {};
  }
  if (rows.value.empty()) return {};
  std::set<std::string> own;
  for (const auto& entry : GetAllEmailAccountAddressesByKtlId(me.KtlId))
    if (entry.contains("email_address") && entry["email_address"].is_string())
      own.insert(Lower(entry["email_address"].get<std::string>()));
  // The union gives the user's own accounts the status stored for the user; this replaces it with
  // "friend", whichever branch the row came from.
  for (auto& row : rows.value)
    if (own.count(Lower(row.EmailAddress))) row.KtlUserStatus = "friend";
  // A member of a local is not moved on return by itself; without std::move the vector would be
  // copied.
  return std::move(rows.value);
}

}  // namespace models

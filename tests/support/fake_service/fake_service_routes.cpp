// The fake service's own handling of every endpoint, over its in-memory data.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/codec.h"
#include "support/fake_service/fake_service_impl.h"

namespace fake_service {
namespace {

// Logical notification time 0 is this instant; sync times are written with an
// explicit "+00:00" zone, so a "+" that loses its escaping on the way is seen.
constexpr int64_t kNotificationEpoch = 1767225600;  // 2026-01-01T00:00:00+00:00

}  // namespace

// Formats a Unix time in UTC: gmtime_r does the conversion, so the machine's local zone plays no
// part and either suffix is true. The text before the zone is 19 characters for a four-digit year,
// well inside the 40-byte buffer. For example, 1767225600 gives "2026-01-01T00:00:00+00:00" with
// plusZone and "2026-01-01T00:00:00Z" without.
std::string Rfc3339(int64_t unix, bool plusZone) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + (plusZone ? "+00:00" : "Z");
}

// Whole seconds from the wall clock, with the fraction cut off. Record timestamps and expiry dates
// come from here, while notification sync times use the logical clock in NotificationClock
// instead.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

int64_t Now() { return NowSeconds(); }

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+hh:mm"/"-hh:mm".
std::optional<int64_t> ParseTime(const std::string& s) {
  // Zero-initialised because strptime writes just the fields named in the format; the rest must
  // not hold garbage when timegm reads them.
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // strptime stops at the first character the format does not cover, so what is left must be
  // exactly the zone. A missing zone, fractional seconds or trailing text end up in the nullopt
  // branch below.
  std::string zone(end);
  int64_t offset = 0;
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    // The sign applies to hours and minutes together: "+02:00" gives 7200 and "-01:30" gives
    // -5400.
    offset = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as if they were UTC, so the offset is taken away to get the real
  // instant: "2026-01-01T02:00:00+02:00" reads as 1767232800, less 7200 is 1767225600.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// Cuts at each '/' and keeps empty pieces, so the result has at least one element even for an
// empty path; Route relies on that when it reads seg[0]. "invites/7/accept" gives three pieces,
// and "emails/" gives "emails" and an empty one.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Turns %XX into the byte it names in a single pass, so "a%40b" becomes "a@b" and "%2540" becomes
// "%40", not "@". An incomplete or non-hex escape is copied as it stands, and "+" stays a plus,
// since this is path text and not form data.
std::string PathUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The index test keeps both hex digits inside the string; the casts to unsigned char are
    // needed because isxdigit is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Accepts 1 to 18 decimal digits and nothing else: no sign, space or suffix. The length limit
// keeps std::stoll from throwing, as the largest 18-digit number fits in int64_t. Route also uses
// the outcome to tell a person's id from a word in the same path position.
std::optional<int64_t> ParseId(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(s);
}

// Strict decoder for the standard alphabet with '+' and '/'. The length must be a multiple of 4,
// and white space or any other foreign character gives nullopt. Empty input decodes to an empty
// string, which is a success and not nullopt.
std::optional<std::string> Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts just in the last two places of the last group. Once one '=' is seen, a
      // following data character is refused through the pad test below, so "QQ=A" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        v[k] = value(c);
        if (v[k] < 0 || pad) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, that is three bytes, less one for each '='. "QUI=" has the
    // values 16, 20, 8 and 0, so n is 0x414200; with one pad the bytes 0x41 and 0x42 come out,
    // giving "AB".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

// Reads a text member without ever failing on its shape: a body that is not an object, a missing
// member and a member of another type all give "". Callers therefore cannot tell "absent" from
// "empty", and where that matters they ask body.contains first.
std::string Str(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The returned pointer leads into the list itself, so writes through it change the stored record.
// It must not be used after the list grows or loses an element. An item without an "id" counts as
// id 0.
Json* FindById(Json& list, int64_t id) {
  for (auto& item : list)
    if (item.value("id", int64_t{0}) == id) return &item;
  return nullptr;
}

// Removes the first match and returns at once, because erase invalidates the iterator the loop is
// using.
bool EraseById(Json& list, int64_t id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->value("id", int64_t{0}) == id) {
      list.erase(it);
      return true;
    }
  return false;
}

// Drops the fake's internal members (those beginning with "_").
Json Public(const Json& record) {
  // Filters the top level alone; a nested member beginning with "_" would pass. The result is a
  // copy, so callers may edit it for the answer without touching the stored record.
  Json out = Json::object();
  for (const auto& [key, value] : record.items())
    if (key.empty() || key[0] != '_') out[key] = value;
  return out;
}

// Picks the key to hand out for a type. An active key replaces whatever was found before, so the
// last active one wins; an inactive key is taken just while nothing has been found. With keys
// [inactive A, active B, inactive C] the answer is B; with none active it is A. Null means there
// is no key of that type. The pointer leads into user.Keys.
const Json* ActiveKey(const UserData& user, const std::string& type) {
  const Json* found = nullptr;
  for (const auto& k : user.Keys)
    if (k.value("key_type", "") == type && (k.value("active", false) || !found)) found = &k;
  return found;
}

// Rebuilds the "email_servers" copies inside the user's addresses from the flat EmailServers list,
// matching addresses without regard to ASCII case. The flat list is the source of truth, so each
// route that changes it calls this afterwards; otherwise the address records would go on showing
// old servers.
void SyncNestedServers(UserData& user) {
  for (auto& email : user.Emails) {
    Json servers = Json::array();
    for (const auto& s : user.EmailServers)
      if (base::codec::AsciiEqualFold(s.value("email", ""), email.value("address", ""))) servers.push_back(s);
    email["email_servers"] = servers;
  }
}

Reply Unprocessable(const std::string& code, const std::string& description) {
  return Reply::Error(422, code, description);
}

// Builds a full record from a request, used for both creating and replacing. Members that are
// missing or of the wrong type become "" or, for the port, 0; a port sent as the text "993" is
// therefore stored as 0.
Json ServerRecord(int64_t id, const Json& body) {
  return Json{{"id", id},
              {"email", Str(body, "email")},
              {"server_type", Str(body, "server_type")},
              {"hostname", Str(body, "hostname")},
              {"ssl_level", Str(body, "ssl_level")},
              {"port", body.is_object() && body.contains("port") && body["port"].is_number_integer()
                           ? body["port"].get<int64_t>()
                           : 0},
              {"username", Str(body, "username")}};
}

// The listing kinds and the status of the contacts each one lists.
std::optional<std::string> StatusOfKind(const std::string& kind) {
  if (kind == "friends") return std::string("friend");
  if (kind == "invited" || kind == "requested" || kind == "blocked" || kind == "not_invited") return kind;
  return std::nullopt;
}

// Contacts is a JSON object whose keys are the other person's id as decimal text. Each user holds
// their own side of a relation, so two people can have different statuses for each other, and a
// change to both needs two calls. The pointer is valid until that entry is erased or the object
// changes.
Json* Relation(UserData& user, int64_t other) {
  auto it = user.Contacts.find(std::to_string(other));
  return it == user.Contacts.end() ? nullptr : &*it;
}

// Replaces the whole entry, so members of the earlier state, such as "expires_at" of an
// invitation, do not survive a change of status.
void SetRelation(UserData& user, int64_t other, const Json& relation) { user.Contacts[std::to_string(other)] = relation; }

void EraseRelation(UserData& user, int64_t other) { user.Contacts.erase(std::to_string(other)); }

// Looks at one side alone: it tells whether this user lists the other as a friend, not whether the
// reverse holds.
bool IsFriend(UserData& user, int64_t other) {
  Json* relation = Relation(user, other);
  return relation && relation->value("status", "") == "friend";
}

// Builds the record but does not store it; the caller appends it to the receiver's Notifications.
// "friend_id" is the sender, seen from the receiver. "_seq" comes from one clock shared by all
// users, so the numbers in one user's list rise but may have gaps. The sync route compares them
// with the client's last time, and Public keeps them out of answers.
Json Notification(ServiceData& data, const UserData& sender, const UserData& receiver, const std::string& channel,
                  const std::string& type, const std::string& alert) {
  return Json{{"id", data.NextId++},
              {"sender_id", sender.Id},
              {"receiver_id", receiver.Id},
              {"channel", channel},
              {"alert", alert},
              {"priority", "normal"},
              {"data", {{"type", type}, {"name", sender.FirstName}, {"friend_id", sender.Id}}},
              {"_seq", ++data.NotificationClock}};
}

// Adds up the three lists without looking for duplicates: two in "to" and the same person again in
// "cc" count as 3. A list that is missing or not an array adds nothing.
size_t CountRecipients(const Json& recipients) {
  size_t n = 0;
  for (const char* k : {"to", "cc", "bcc"})
    if (recipients.is_object() && recipients.contains(k) && recipients[k].is_array()) n += recipients[k].size();
  return n;
}

// The mail providers' token endpoint: refresh-token grants only, answered
// from ServiceData::ProviderGrants.
Reply ProviderToken(ServiceData& data, const RecordedRequest& request) {
  std::string grant, refresh;
  // If a field is repeated, the last value counts here, whereas Token takes the first.
  for (const auto& [k, v] : request.Form()) {
    if (k == "grant_type") grant = v;
    if (k == "refresh_token") refresh = v;
  }
  if (grant != "refresh_token") return Reply::Error(400, "unsupported_grant_type", "Unsupported grant type");
  auto it = data.ProviderGrants.find(refresh);
  if (it == data.ProviderGrants.end()) return Reply::Error(400, "invalid_grant", "Token has been expired or revoked.");
  Json answer{{"access_token", it->second.AccessToken}, {"token_type", "Bearer"}, {"expires_in", it->second.ExpiresIn}};
  // A new refresh token is sent just when the grant has one set up. The grant itself is not used
  // up, so the same refresh token can be presented again.
  if (!it->second.RefreshToken.empty()) answer["refresh_token"] = it->second.RefreshToken;
  return Reply::Of(200, answer);
}

}  // namespace

// Issues the service's own tokens. The client is checked before the grant, so a wrong client gets
// "invalid_client" whatever else it sent. Both grants end in IssueTokensLocked followed by
// TokenReply.
Reply FakeService::Impl::Token(const RecordedRequest& request) {
  auto form = request.Form();
  auto first = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : form)
      if (k == key) return v;
    return "";
  };
  if (first("client_id") != options.ClientId || first("client_secret") != options.ClientSecret)
    return Reply::Error(401, "invalid_client", "Client authentication failed");
  std::string grant = first("grant_type");
  if (grant == "password") {
    UserData* user = data.FindUserByEmail(first("username"));
    // A person can exist without an account, for instance after being invited. Such a person
    // cannot sign in, and the answer is the same as for an unknown name or a wrong password.
    if (!user || !user->HasAccount || user->Password != first("password"))
      return Reply::Error(401, "invalid_grant", "The user name or password is wrong");
    // Checked after the password, so the one-time code is asked for only when the password was
    // right. A missing code and a wrong one have different error codes, which lets a client tell
    // "ask the user" from "ask again".
    if (user->Otp) {
      std::string otp = first("otp");
      if (otp.empty()) return Reply::Error(401, "otp_code_required", "A one-time password is required");
      if (otp != user->OtpCode) return Reply::Error(401, "invalid_otp_code", "The one-time password is wrong");
    }
    return Reply::Of(200, TokenReply(IssueTokensLocked(user->Id)));
  }
  if (grant == "refresh_token") {
    auto it = refreshTokens.find(first("refresh_token"));
    if (it == refreshTokens.end() || !data.FindUser(it->second))
      return Reply::Error(401, "invalid_grant", "The refresh token is invalid");
    // Copied before the erase, because the iterator and what it points to are gone afterwards.
    int64_t userId = it->second;
    refreshTokens.erase(it);  // refresh tokens rotate: the old one is spent
    return Reply::Of(200, TokenReply(IssueTokensLocked(userId)));
  }
  return Reply::Error(400, "unsupported_grant_type", "Unsupported grant type");
}

// Dispatches by testing method and path from top to bottom; the first match answers, so the order
// of the blocks matters. Paths carry no leading slash. Blocks before Authenticate need no token. A
// known first segment with an unsupported method or shape falls through its block to the 404 at
// the end.
Reply FakeService::Impl::Route(const RecordedRequest& request) {
  const std::string& method = request.Method;
  const std::string& path = request.Path;
  const Json body = request.JsonBody();

  // ---- calls made before sign-in ----
  if (method == "POST" && path == "oauth/token") return Token(request);
  if (method == "POST" && path == "provider/oauth2/token") return ProviderToken(data, request);
  if (method == "POST" && path == "users/password") {
    // Needs the client secret alone among the form fields; the address in the form is not looked
    // at.
    auto form = request.Form();
    bool client = false;
    for (const auto& [k, v] : form)
      if (k == "client_secret" && v == options.ClientSecret) client = true;
    if (!client) return Reply::Error(401, "invalid_client", "Client authentication failed");
    return Reply::Of(200, Json::object());  // the same answer for unknown addresses
  }
  if (method == "POST" && path == "account") {
    std::string email = Str(body, "email"), password = Str(body, "password");
    if (email.find('@') == std::string::npos || password.empty())
      return Unprocessable("invalid_account", "An e-mail address and a password are required");
    // Known and registered are separate states: being invited or listed creates the person, and
    // HasAccount marks the sign-up. Only the second makes the address taken.
    UserData* known = data.FindUserByEmail(email);
    if (known && known->HasAccount) return Unprocessable("email_taken", "The e-mail address is taken");
    // Someone already invited or listed this person: the sign-up makes that
    // person a user, with the contacts others have to them.
    UserData& user = known ? *known : data.EnsurePerson(email);
    user.HasAccount = true;
    user.Password = password;
    user.FirstName = Str(body, "first_name");
    user.LastName = Str(body, "last_name");
    user.Rid = Str(body, "rid");
    // Together with the code below, this is what the tokenless "account/verify" route searches
    // for, so both must be set for a new account to be verifiable before sign-in.
    user.Status = "unverified";
    user.VerificationCode = SignUpVerificationCode(user.Id);
    for (auto& e : user.Emails)
      if (e.value("primary", false)) e["personal"] = user.FirstName + " " + user.LastName;
    return Reply::Of(201, data.KtlUserRecord(user));
  }
  if (method == "GET" && path == "email_check") {
    auto address = request.QueryParam("email_address");
    if (!address || address->empty()) return Unprocessable("invalid_email", "email_address is required");
    // An address that exists only as someone's contact still counts as free, in line with the
    // sign-up rule above. The comparison is with accounts, not with persons.
    const UserData* known = data.FindUserByEmail(*address);
    return Reply::Of(201, Json{{"free", known == nullptr || !known->HasAccount}});
  }
  if (method == "POST" && path == "installation") {
    if (Str(body, "device_id").empty()) return Unprocessable("invalid_installation", "device_id is required");
    // Members beginning with "_" are kept for the fake's own use and left out of the answer by
    // Public. The other texts are stored even when empty, so the answer has the same members
    // whatever was sent.
    Json record = Json{{"id", data.NextId++}};
    for (const char* key : {"device_id", "app_identifier", "app_name", "app_version", "device_type", "device_token",
                            "locale_identifier", "api_version"})
      record[key] = Str(body, key);
    std::string userId = Str(body, "user_id");
    // 0 stands for "no user" and is also the result when the text is not a number. The
    // notifications route accepts such an installation for whoever is signed in.
    record["user_id"] = userId.empty() ? 0 : ParseId(userId).value_or(0);
    record["time_zone"] = Str(body, "time_zone");
    record["channels"] = Json::array({"installation_" + Str(body, "device_id")});
    record["_os"] = Str(body, "os");
    record["_os_version"] = Str(body, "os_version");
    data.Installations.push_back(record);
    return Reply::Of(201, Public(record));
  }

  // Verification right after sign-up comes without a token: the code
  // names the account (each sign-up gets its own). A token that is sent
  // must be valid, as everywhere else.
  auto presented = request.Header("Authorization");
  // A bare "Bearer" with nothing after it counts as no token. Any other value skips the block
  // below and has to pass Authenticate.
  const bool noToken = !presented || *presented == "" || *presented == "Bearer" || *presented == "Bearer ";
  if (method == "PUT" && path == "account/verify" && noToken) {
    const std::string code = Str(body, "code");
    UserData* match = nullptr;
    int matches = 0;
    for (auto& [id, other] : data.Users) {
      if (other.HasAccount && other.Status == "unverified" && !code.empty() && other.VerificationCode == code) {
        match = &other;
        ++matches;
      }
    }
    // The code is the only thing that names the account here, so exactly one unverified account
    // must carry it. With none or with two the request is refused and nobody is changed.
    if (matches != 1) return Unprocessable("invalid_code", "The code is wrong");
    match->Verified = true;
    match->Status = "verified";
    return Reply::NoContent();
  }

  // ---- everything else acts for a signed-in user ----
  auto userId = Authenticate(request);
  // From here on a request without a valid token gets 401 even when its path does not exist; the
  // closing 404 is for signed-in users.
  if (!userId) return Reply::Error(401, "invalid_token", "The access token is invalid or has expired");
  // A reference into the stored data, not a copy: the routes below change the user by writing to
  // it.
  UserData& user = *data.FindUser(*userId);
  auto seg = Split(path);
  auto n = seg.size();

  // account
  if (path == "account") {
    if (method == "GET") return Reply::Of(200, data.KtlUserRecord(user));
    if (method == "DELETE") {
      // Other people's relations and the tokens go first and the user record last, since `user`
      // refers to that record and the loops need user.Id. Both token loops continue from the
      // iterator erase returns, as the erased one may no longer be advanced.
      for (auto& [id, other] : data.Users) EraseRelation(other, user.Id);
      for (auto it = accessTokens.begin(); it != accessTokens.end();)
        it = it->second.UserId == user.Id ? accessTokens.erase(it) : std::next(it);
      for (auto it = refreshTokens.begin(); it != refreshTokens.end();)
        it = it->second == user.Id ? refreshTokens.erase(it) : std::next(it);
      data.Users.erase(user.Id);
      return Reply::NoContent();
    }
    if (method == "PUT") {
      if (!body.is_object()) return Reply::Error(400, "invalid_body", "A JSON object is expected");
      // The whole body is checked before anything is written, so one member that is not a text
      // leaves the account unchanged.
      for (const auto& [key, value] : body.items())
        if (!value.is_string()) return Reply::Error(400, "invalid_" + key, key + " must be a text");
      if (body.contains("email")) {
        std::string email = Str(body, "email");
        bool found = false;
        // The new main address must already be among the user's registered ones. The "primary"
        // flags are then rewritten on all of them, so the flag moves rather than being added, and
        // user.Email follows it.
        for (const auto& e : user.Emails) found = found || base::codec::AsciiEqualFold(e.value("address", ""), email);
        if (!found) return Reply::Of(422, Json{{"errors", {"Email is not one of your addresses"}}});
        for (auto& e : user.Emails) e["primary"] = base::codec::AsciiEqualFold(e.value("address", ""), email);
        user.Email = email;
      }
      if (body.contains("first_name")) user.FirstName = Str(body, "first_name");
      if (body.contains("last_name")) user.LastName = Str(body, "last_name");
      return Reply::Of(200, data.KtlUserRecord(user));
    }
  }
  if (method == "PUT" && path == "account/password") {
    // Both checks come before the write. A user whose password changes keeps the tokens issued
    // earlier, as nothing is removed from the token maps here.
    if (Str(body, "old") != user.Password) return Unprocessable("invalid_password", "The old password is wrong");
    if (Str(body, "new").empty()) return Unprocessable("invalid_password", "The new password is empty");
    user.Password = Str(body, "new");
    return Reply::NoContent();
  }
  if (method == "PUT" && path == "account/verify") {
    if (Str(body, "code") != user.VerificationCode) return Unprocessable("invalid_code", "The code is wrong");
    user.Verified = true;
    user.Status = "verified";
    return Reply::NoContent();
  }
  if (method == "GET" && path == "account/one-time-token") {
    std::string token = RandomToken();
    // Added to a list, so tokens handed out earlier remain beside the new one.
    user.OneTimeTokens.push_back(token);
    return Reply::Of(200, Json{{"id", data.NextId++}, {"token", token}});
  }
  if (method == "GET" && path == "account/2fa/qr") {
    std::string size = request.QueryParam("size").value_or("");
    // Limits size to 1 to 18 digits. It is pasted into the SVG text unescaped, so nothing but
    // digits may get through. The picture is a plain rectangle and encodes no secret.
    if (!ParseId(size)) return Unprocessable("invalid_size", "size must be a number");
    return Reply{200,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
                     "\"><rect width=\"" + size + "\" height=\"" + size + "\"/></svg>",
                 "image/svg+xml", ""};
  }
  if (method == "PUT" && path == "account/2fa") {
    // The current code is required for switching off as well as on, and it is checked before
    // "enabled" is read. "enabled" must be the text "true" or "false"; a JSON boolean reads as ""
    // and is refused.
    if (Str(body, "otp") != user.OtpCode) return Reply::Of(400, Json{{"errors", {"Otp code is invalid"}}});
    std::string enabled = Str(body, "enabled");
    if (enabled != "true" && enabled != "false") return Unprocessable("invalid_enabled", "enabled must be true or false");
    user.Otp = enabled == "true";
    return Reply::Of(200, Json{{"otp_enabled", user.Otp}});
  }

  // registered addresses
  if (seg[0] == "emails") {
    if (n == 1 && method == "GET") return Reply::Of(200, user.Emails);
    if (n == 1 && method == "POST") {
      std::string address = Str(body, "address");
      if (address.find('@') == std::string::npos) return Unprocessable("invalid_address", "An address is required");
      // An address the service already holds (this user's or another's) is a bad request.
      if (data.FindUserByEmail(address)) return Reply::Error(400, "address_taken", "The address is taken");
      Json record{{"id", data.NextId++},
                  {"primary", false},
                  {"address", address},
                  {"personal", Str(body, "personal")},
                  {"email_servers", Json::array()}};
      user.Emails.push_back(record);
      return Reply::Of(201, record);
    }
    if (n == 2 && method == "DELETE") {
      auto id = ParseId(seg[1]);
      // An id that does not parse is treated like one that is not found, so both give 404. The
      // same pattern is used for sites, keys, servers and contacts.
      Json* record = id ? FindById(user.Emails, *id) : nullptr;
      if (!record) return Reply::Error(404, "not_found", "No such address");
      // Keeps the user from being left without a primary address; another one has to be made
      // primary through PUT "account" first.
      if (record->value("primary", false)) return Unprocessable("primary_address", "The primary address stays");
      EraseById(user.Emails, *id);
      return Reply::NoContent();
    }
  }

  // linked profiles
  if (seg[0] == "sites") {
    if (n == 1 && method == "GET") return Reply::Of(200, user.Sites);
    if (n == 1 && method == "POST") {
      if (Str(body, "site_type").empty() || Str(body, "profile_url").empty())
        return Unprocessable("invalid_site", "site_type and profile_url are required");
      Json record{{"id", data.NextId++}, {"site_type", Str(body, "site_type")}, {"profile_url", Str(body, "profile_url")}};
      user.Sites.push_back(record);
      return Reply::Of(201, record);
    }
    if (n == 2) {
      auto id = ParseId(seg[1]);
      Json* record = id ? FindById(user.Sites, *id) : nullptr;
      if (!record) return Reply::Error(404, "not_found", "No such site");
      if (method == "GET") return Reply::Of(200, *record);
      if (method == "PUT") {
        // Same requirement as for creating, tested before the first write, so a refused update
        // changes neither member.
        if (Str(body, "site_type").empty() || Str(body, "profile_url").empty())
          return Unprocessable("invalid_site", "site_type and profile_url are required");
        (*record)["site_type"] = Str(body, "site_type");
        (*record)["profile_url"] = Str(body, "profile_url");
        return Reply::NoContent();
      }
      if (method == "DELETE") {
        EraseById(user.Sites, *id);
        return Reply::NoContent();
      }
    }
  }

  // keys
  if (seg[0] == "keys") {
    if (n == 1 && method == "GET") {
      // The filter is read from the JSON body although this is a GET; the query string is not
      // consulted. Without a purpose all public keys are listed, inactive ones included, and
      // private keys never appear in this list.
      std::string purpose = Str(body, "purpose");
      Json out = Json::array();
      for (const auto& k : user.Keys)
        if (k.value("key_type", "") == "public" && (purpose.empty() || k.value("purpose", "") == purpose))
          out.push_back(k);
      return Reply::Of(200, out);
    }
    if (n == 1 && method == "POST") {
      std::string type = Str(body, "key_type");
      if (type != "public" && type != "private") return Unprocessable("invalid_key_type", "public or private");
      if (Str(body, "content").empty()) return Unprocessable("invalid_content", "content is required");
      // A new key switches off the earlier keys of its type, whatever their purpose, so the newest
      // upload is the one ActiveKey returns. The old records stay in the list and can still be
      // read by id.
      for (auto& k : user.Keys)
        if (k.value("key_type", "") == type) k["active"] = false;
      Json record{{"id", data.NextId++},
                  {"active", true},
                  {"key_type", type},
                  {"purpose", Str(body, "purpose")},
                  {"key_id", Str(body, "key_id")},
                  {"content", Str(body, "content")},
                  {"time_to_live", body.contains("time_to_live") && body["time_to_live"].is_number_integer()
                                       ? body["time_to_live"].get<int64_t>()
                                       : 0},
                  {"uploaded_at", Rfc3339(Now(), false)}};
      user.Keys.push_back(record);
      return Reply::Of(201, record);
    }
    // Must come before the id route below, where "private_key" would fail ParseId and give 404
    // instead of the 204 meant for a user without one.
    if (n == 2 && seg[1] == "private_key" && method == "GET") {
      const Json* key = ActiveKey(user, "private");
      if (!key) return Reply::NoContent();  // the user holds no private key here
      return Reply::Of(200, *key);
    }
    if (n == 3 && seg[1] == "private_key" && seg[2] == "exists" && method == "GET")
      return Reply::Of(200, Json{{"exists", ActiveKey(user, "private") != nullptr}});
    if (n == 2) {
      auto id = ParseId(seg[1]);
      Json* record = id ? FindById(user.Keys, *id) : nullptr;
      if (!record) return Reply::Error(404, "not_found", "No such key");
      if (method == "GET") return Reply::Of(200, *record);
      if (method == "PUT") {
        if (!body.is_object()) return Reply::Error(400, "invalid_body", "A JSON object is expected");
        // A partial update: a member that is not sent keeps its value. A "content" of another type
        // than text is stored as "".
        if (body.contains("content")) (*record)["content"] = Str(body, "content");
        if (body.contains("time_to_live") && body["time_to_live"].is_number_integer())
          (*record)["time_to_live"] = body["time_to_live"];
        return Reply::NoContent();
      }
      if (method == "DELETE") {
        EraseById(user.Keys, *id);
        return Reply::NoContent();
      }
    }
  }

  // mail-provider catalogue
  if (method == "GET" && path == "email_configuration/popular") {
    Json out = Json::array();
    for (const auto& p : data.Providers)
      if (p["provider"].value("popular", false)) out.push_back(p);
    return Reply::Of(200, out);
  }
  if (method == "GET" && path.rfind("email_configuration_with_provider/", 0) == 0) {
    // The domain is taken from the whole path and not from seg[1], because Base64 text may itself
    // contain '/', which Split would cut.
    auto domain = Base64Decode(path.substr(std::string("email_configuration_with_provider/").size()));
    if (!domain) return Unprocessable("invalid_domain", "The domain is not Base64");
    for (const auto& p : data.Providers)
      for (const auto& d : p["domains"])
        if (base::codec::AsciiEqualFold(d.value("name", ""), *domain)) return Reply::Of(201, p);
    return Reply::Error(404, "not_found", "No configuration for " + *domain);
  }

  // mail servers
  if (seg[0] == "email_servers") {
    if (n == 1 && method == "GET") return Reply::Of(200, user.EmailServers);
    if (n == 1 && method == "POST") {
      if (Str(body, "email").empty() || Str(body, "hostname").empty())
        return Unprocessable("invalid_server", "email and hostname are required");
      Json record = ServerRecord(data.NextId++, body);
      user.EmailServers.push_back(record);
      // The user's address records hold copies of the servers, so they have to be rebuilt after
      // this change, and after the replacement and removal below.
      SyncNestedServers(user);
      return Reply::Of(201, record);
    }
    if (n == 2) {
      auto id = ParseId(seg[1]);
      Json* record = id ? FindById(user.EmailServers, *id) : nullptr;
      if (!record) return Reply::Error(404, "not_found", "No such server");
      if (method == "GET") return Reply::Of(200, *record);
      if (method == "PUT") {
        // The record is replaced as a whole, keeping just its id. Members left out of the request
        // fall back to the defaults of ServerRecord instead of keeping their old values.
        if (Str(body, "hostname").empty()) return Unprocessable("invalid_server", "hostname is required");
        *record = ServerRecord(*id, body);
        SyncNestedServers(user);
        return Reply::NoContent();
      }
      if (method == "DELETE") {
        EraseById(user.EmailServers, *id);
        SyncNestedServers(user);
        return Reply::NoContent();
      }
    }
  }

  // contacts: paths name a person by the person's id
  if (seg[0] == "contacts") {
    if (n == 1 && method == "POST") {
      if (!body.is_object() || !body.contains("contacts") || !body["contacts"].is_array())
        return Unprocessable("invalid_contacts", "contacts must be a list");
      int64_t submitted = 0;
      for (const auto& c : body["contacts"]) {
        std::string email = Str(c, "email");
        // Entries without '@' and the user's own main address are passed over without an error, as
        // are people already in the contacts. For a list of the user, an existing contact and one
        // new person, the answer is 202 with "submitted" 1.
        if (email.find('@') == std::string::npos || base::codec::AsciiEqualFold(email, user.Email)) continue;
        // Creates the person when the service does not know the address yet, so a contact has an
        // id even without an account.
        UserData& person = data.EnsurePerson(email, Str(c, "first_name"), Str(c, "last_name"), Str(c, "company_name"));
        if (Relation(user, person.Id)) continue;
        // Changes the user's own side alone; the other person gets no relation and no
        // notification.
        SetRelation(user, person.Id, Json{{"status", "not_invited"}});
        ++submitted;
      }
      return Reply::Of(202, Json{{"submitted", submitted}});
    }
    if (n == 2 && seg[1] == "public_keys" && method == "GET") {
      Json out = Json::object();
      std::string list = request.QueryParam("emails").value_or("");
      size_t start = 0;
      // Walks a comma-separated list; the break after the last piece ends the loop. Addresses
      // without a public key are left out of the result, and the members found are named as the
      // client spelled the address.
      while (start <= list.size() && !list.empty()) {
        size_t end = list.find(',', start);
        std::string address = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (UserData* owner = data.FindUserByEmail(address))
          if (const Json* key = ActiveKey(*owner, "public")) out[address] = *key;
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return Reply::Of(200, out);
    }
    // Tests the last segment and allows more than three, because the Base64 address may contain
    // '/'. For the same reason the address is cut out of the path by its fixed prefix and suffix.
    // n >= 3 makes sure that both are there, so the subtraction below cannot go under zero.
    if (n >= 3 && seg[n - 1] == "public_key" && method == "GET") {
      std::string encoded = path.substr(std::string("contacts/").size());
      encoded = encoded.substr(0, encoded.size() - std::string("/public_key").size());
      auto address = Base64Decode(encoded);
      if (!address) return Unprocessable("invalid_address", "The address is not Base64");
      UserData* owner = data.FindUserByEmail(*address);
      const Json* key = owner ? ActiveKey(*owner, "public") : nullptr;
      if (!key) return Reply::Error(404, "not_found", "No public key for " + *address);
      return Reply::Of(200, *key);
    }
    // A segment that is not a number is a kind of listing, a number is a person's id handled
    // further down.
    if (n == 2 && method == "GET" && !ParseId(seg[1])) {
      auto status = StatusOfKind(PathUnescape(seg[1]));
      if (!status) return Reply::Error(404, "not_found", "No such kind of contacts");
      int64_t page = ParseId(request.QueryParam("page").value_or("1")).value_or(1);
      int64_t perPage = ParseId(request.QueryParam("per_page").value_or("20")).value_or(20);
      if (page < 1) page = 1;
      // Sizes outside 1 to 100 become 20 and are not cut to the nearest limit: asking for 500
      // gives 20. Text that is not a number ends up at the same default.
      if (perPage < 1 || perPage > 100) perPage = 20;
      Json matching = Json::array();
      for (const auto& [key, relation] : user.Contacts.items()) {
        if (relation.value("status", "") != *status) continue;
        // The keys were written by SetRelation from numeric ids, so stoll can read them. A
        // relation to a person no longer stored is skipped.
        if (const UserData* person = data.FindUser(std::stoll(key))) matching.push_back(data.ContactRecord(user, *person));
      }
      Json out = Json::array();
      // Pages count from 1: page 2 with 20 per page covers the indexes 20 to 39. A page past the
      // end gives an empty array, not an error. Paging comes after the filter by status, so pages
      // are full except the last.
      for (int64_t i = (page - 1) * perPage; i < static_cast<int64_t>(matching.size()) && i < page * perPage; ++i)
        out.push_back(matching[static_cast<size_t>(i)]);
      return Reply::Of(200, out);
    }
    if (n >= 2) {
      auto id = ParseId(seg[1]);
      UserData* person = id ? data.FindUser(*id) : nullptr;
      // A person who exists but is no contact of this user gets the same 404 as an unknown id, so
      // the routes below can rely on both pointers being set.
      Json* relation = person ? Relation(user, person->Id) : nullptr;
      if (!relation) return Reply::Error(404, "not_found", "No such contact");
      if (n == 2 && method == "GET") return Reply::Of(200, data.ContactRecord(user, *person));
      if (n == 2 && method == "DELETE") {
        // Ending a friendship ends it for both.
        if (relation->value("status", "") == "friend" && IsFriend(*person, user.Id)) EraseRelation(*person, user.Id);
        EraseRelation(user, person->Id);
        return Reply::NoContent();
      }
      if (n == 3 && method == "PUT" && (seg[2] == "trust_partial" || seg[2] == "trust_full")) {
        // Trust levels belong to friendships. The value is stored in this user's side alone, so
        // the friend's own trust is not affected.
        if (relation->value("status", "") != "friend")
          return Unprocessable("not_a_friend", "Only secure contacts can be trusted");
        (*relation)["trust_level"] = seg[2] == "trust_full" ? "full" : "partial";
        return Reply::NoContent();
      }
    }
  }

  // invitations: paths name the person who invited by the person's id
  if (seg[0] == "invites") {
    if (n == 1 && method == "POST") {
      if (!body.is_object() || !body.contains("invites") || !body["invites"].is_array())
        return Unprocessable("invalid_invites", "invites must be a list");
      int64_t submitted = 0;
      const std::string now = Rfc3339(Now(), false);
      for (const auto& c : body["invites"]) {
        std::string email = Str(c, "email");
        if (email.find('@') == std::string::npos || base::codec::AsciiEqualFold(email, user.Email)) continue;
        UserData& invitee = data.EnsurePerson(email, Str(c, "first_name"), Str(c, "last_name"), Str(c, "company_name"));
        Json* mine = Relation(user, invitee.Id);
        // Friends and blocked people are passed over: inviting again must not turn a friendship
        // back into an invitation or lift a block unnoticed.
        if (mine && (mine->value("status", "") == "friend" || mine->value("status", "") == "blocked")) continue;
        Json* theirs = Relation(invitee, user.Id);
        // Needs both sides to agree: mine says they asked, theirs says they invited. Both entries
        // are then written, because each person reads just their own.
        if (mine && mine->value("status", "") == "requested" && theirs && theirs->value("status", "") == "invited") {
          // Both asked: they are friends.
          SetRelation(user, invitee.Id, Json{{"status", "friend"}, {"trust_level", ""}, {"accepted_at", now}});
          SetRelation(invitee, user.Id, Json{{"status", "friend"}, {"trust_level", ""}, {"accepted_at", now}});
          ++submitted;
          continue;
        }
        // An invitation runs for 14 days of 86400 seconds each. Inviting someone again writes
        // fresh dates over the old ones.
        SetRelation(user, invitee.Id,
                    Json{{"status", "invited"}, {"invited_at", now}, {"expires_at", Rfc3339(Now() + 14 * 86400, false)}});
        // The other side becomes "requested" only for someone with an account who has no relation
        // to this user yet, or has merely listed them. This keeps a block in place and also stops
        // a repeated invitation from adding a second notification, since by then the status is
        // already "requested".
        if (invitee.HasAccount && (!theirs || theirs->value("status", "") == "not_invited")) {
          SetRelation(invitee, user.Id, Json{{"status", "requested"}, {"requested_at", now}});
          invitee.Notifications.push_back(
              Notification(data, user, invitee, "invited", "invited", user.Email + " invited you"));
        }
        ++submitted;
      }
      return Reply::Of(202, Json{{"submitted", submitted}});
    }
    if (n == 3 && method == "PUT") {
      auto id = ParseId(seg[1]);
      UserData* inviter = id ? data.FindUser(*id) : nullptr;
      Json* relation = inviter ? Relation(user, inviter->Id) : nullptr;
      // Accepting, declining and blocking all start from an open request. Once answered, the
      // status is different or the entry is gone, so a second answer gets 404.
      if (!relation || relation->value("status", "") != "requested")
        return Reply::Error(404, "not_found", "No such invitation");
      const std::string now = Rfc3339(Now(), false);
      if (seg[2] == "accept") {
        SetRelation(user, inviter->Id, Json{{"status", "friend"}, {"trust_level", ""}, {"accepted_at", now}});
        SetRelation(*inviter, user.Id, Json{{"status", "friend"}, {"trust_level", ""}, {"accepted_at", now}});
        // The notification goes the opposite way to the invitation: this user is the sender and
        // the person who invited is the receiver.
        inviter->Notifications.push_back(
            Notification(data, user, *inviter, "accepted", "accepted", user.Email + " accepted"));
        return Reply::NoContent();
      }
      if (seg[2] == "decline") {
        EraseRelation(user, inviter->Id);
        // The inviter's entry is removed only while it is still "invited", so a relation they have
        // since changed is left alone.
        if (Json* theirs = Relation(*inviter, user.Id); theirs && theirs->value("status", "") == "invited")
          EraseRelation(*inviter, user.Id);
        return Reply::NoContent();
      }
      if (seg[2] == "block") {
        // Only this user's side changes. The inviter's entry keeps saying "invited", so blocking
        // does not show there.
        SetRelation(user, inviter->Id, Json{{"status", "blocked"}, {"blocked_at", now}});
        return Reply::NoContent();
      }
    }
  }

  // messages held encrypted
  auto ownsAddress = [&](const std::string& address) {
    for (const auto& e : user.Emails)
      if (base::codec::AsciiEqualFold(e.value("address", ""), address)) return true;
    return false;
  };
  // Stores a message and returns a short receipt, not the record. Both the message route and the
  // reply route go through here, so both kinds of message are listed and found in the same way.
  auto storeMessage = [&](const std::string& from, const Json& recipients, const std::string& subject,
                          const std::string& messageBody, const Json& attachments, const std::string& expiration) {
    std::string serial;
    // Twelve random hex digits. The serial is the name under which findMessage, and with it the
    // message and reply routes, look the record up.
    for (int i = 0; i < 12; ++i) serial += "0123456789abcdef"[random() % 16];
    Json to = Json::object();
    Json owners = Json::array();
    Json listed = Json::object();
    for (const char* k : {"to", "cc", "bcc"}) {
      listed[k] = Json::array();
      if (recipients.is_object() && recipients.contains(k) && recipients[k].is_array())
        for (const auto& r : recipients[k]) {
          // Each recipient is written twice: in "recipients" for the client and, as a bare
          // address, in "_owners", where ownerAddress looks to decide who may see the message.
          listed[k].push_back(Json{{"name", Str(r, "name")}, {"email", Str(r, "email")}, {"status", "unread"},
                                   {"public-key", ""}});
          owners.push_back(Str(r, "email"));
        }
    }
    Json names = Json::array();
    // Only the file names of the attachments are kept; any content sent with them is dropped.
    // "has_attachment" follows from this list.
    if (attachments.is_array())
      for (const auto& a : attachments) names.push_back(Str(a, "filename"));
    // May be null when the sender has uploaded no public key; the record then carries an empty
    // one.
    const Json* senderKey = ActiveKey(user, "public");
    Json record{{"id", data.NextId++},
                {"subject", subject},
                {"status", "unread"},
                {"serial_num", serial},
                {"time_sent", Rfc3339(Now(), false)},
                {"expiration_time", expiration},
                {"has_attachment", !names.empty()},
                {"mailbox", {{"email", ""}}},
                {"imap_synch_id", 0},
                {"sender", {{"name", user.FirstName + " " + user.LastName}, {"email", from},
                            {"public-key", senderKey ? senderKey->value("content", "") : ""}}},
                {"recipients", listed},
                {"message", {{"body", messageBody}, {"attachment", nullptr}, {"attachments", names},
                             {"password_attachment", ""}}},
                {"_owners", owners},
                {"_sender", user.Id},
                {"_synced", Json::array()}};
    data.EncryptedEmails.push_back(record);
    return Json{{"subject", subject},
                {"serial_num", serial},
                {"recipients", static_cast<int64_t>(CountRecipients(recipients))},
                {"status", "sent"},
                {"expiration_time", expiration},
                {"has_attachment", !names.empty()}};
  };
  // The pointer leads into EncryptedEmails and must not be kept across a call of storeMessage,
  // which appends to it.
  auto findMessage = [&](const std::string& serial) -> Json* {
    for (auto& m : data.EncryptedEmails)
      if (m.value("serial_num", "") == serial) return &m;
    return nullptr;
  };
  // Gives the first recipient address of the message that belongs to this user, spelled as in the
  // message, or "" if the user is no recipient. The record is const, so "_owners" has to exist in
  // it; storeMessage writes it even when it is empty.
  auto ownerAddress = [&](const Json& m) -> std::string {
    for (const auto& o : m["_owners"])
      if (ownsAddress(o.get<std::string>())) return o.get<std::string>();
    return "";
  };
  if (method == "POST" && path == "encrypted_emails") {
    if (!body.is_object() || Str(body, "from").empty()) return Unprocessable("invalid_message", "from is required");
    // The two branches differ in value category, so the result is a temporary copy, and binding it
    // to a const reference keeps it alive to the end of the block.
    const Json& message = body.contains("message") ? body["message"] : Json::object();
    return Reply::Of(202, storeMessage(Str(body, "from"), body.value("recipients", Json::object()),
                                       Str(message, "subject"), Str(message, "body"),
                                       message.is_object() ? message.value("attachments", Json::array()) : Json::array(),
                                       Str(body, "expiration_time")));
  }
  if (method == "POST" && path == "encrypted_replies") {
    if (!body.is_object() || Str(body, "from").empty()) return Unprocessable("invalid_message", "from is required");
    std::string repliedTo;
    if (body.contains("relationships") && body["relationships"].is_object() &&
        body["relationships"].contains("reply-to") && body["relationships"]["reply-to"].is_object() &&
        body["relationships"]["reply-to"].contains("data"))
      repliedTo = Str(body["relationships"]["reply-to"]["data"], "serial_num");
    // The reply must name a stored message, but the link is only checked, not recorded in the new
    // message. The differences from a normal message are the "encrypted-" member names, the empty
    // expiration time and the status 201.
    if (!findMessage(repliedTo)) return Unprocessable("unknown_message", "The message replied to is unknown");
    const Json& message = body.contains("message") ? body["message"] : Json::object();
    return Reply::Of(201, storeMessage(Str(body, "from"), body.value("recipients", Json::object()),
                                       Str(message, "subject"), Str(message, "encrypted-body"),
                                       message.is_object() ? message.value("encrypted-attachments", Json::array())
                                                           : Json::array(),
                                       ""));
  }
  if (seg[0] == "encrypted_emails") {
    if (n == 1 && method == "GET") {
      Json out = Json::array();
      // Lists what this user still has to fetch: messages addressed to one of their addresses and
      // not yet marked as synced for it. The sender does not see a message here unless also a
      // recipient.
      for (const auto& m : data.EncryptedEmails) {
        std::string owner = ownerAddress(m);
        if (owner.empty()) continue;
        bool synced = false;
        for (const auto& s : m["_synced"]) synced = synced || base::codec::AsciiEqualFold(s.get<std::string>(), owner);
        if (synced) continue;
        Json item = Public(m);
        // The listing leaves out the body and attachments; a client fetches those by serial
        // number. The mailbox is filled in on the copy, since it depends on who is asking.
        item.erase("message");
        item["mailbox"]["email"] = owner;
        out.push_back(item);
      }
      return Reply::Of(200, out);
    }
    if (n == 2) {
      Json* m = findMessage(PathUnescape(seg[1]));
      // The sender may open a message by its serial too, though the listing does not show it. For
      // anyone else the answer is the same as for an unknown serial.
      bool visible = m && (!ownerAddress(*m).empty() || m->value("_sender", int64_t{0}) == user.Id);
      if (!visible) return Reply::Error(404, "not_found", "No such message");
      if (method == "GET") {
        Json out = Public(*m);
        out["mailbox"]["email"] = ownerAddress(*m);
        return Reply::Of(200, out);
      }
      if (method == "PUT") {
        // Marks the message as synced. The parameter has to be present, but for a recipient the
        // address from the message is stored, because the listing compares with exactly that. The
        // parameter's value is used just for a sender who is not a recipient.
        std::string email = request.QueryParam("email").value_or("");
        if (email.empty()) return Unprocessable("invalid_email", "email is required");
        (*m)["_synced"].push_back(ownerAddress(*m).empty() ? email : ownerAddress(*m));
        return Reply::NoContent();
      }
    }
  }

  // notifications
  if (seg[0] == "notifications" && n == 2 && method == "GET") {
    // Notifications go to a registered installation of this user (one
    // registered before sign-in has no user).
    const std::string device = PathUnescape(seg[1]);
    bool installed = false;
    for (const auto& i : data.Installations) {
      int64_t owner = i.value("user_id", int64_t{0});
      // The device id alone is not enough: an installation registered for another user does not
      // count. One device may have several records, and one fitting record suffices.
      installed = installed || (i.value("device_id", "") == device && (owner == 0 || owner == user.Id));
    }
    if (!installed) return Reply::Error(404, "not_found", "No installation " + device);
    std::string last = request.QueryParam("last_sync_time").value_or("");
    int64_t since = 0;
    if (!last.empty()) {
      auto t = ParseTime(last);
      if (!t) return Unprocessable("invalid_last_sync_time", "last_sync_time is not a time: " + last);
      // Turns the client's time back into a sequence number. "2026-01-01T00:00:05+00:00" is
      // 1767225605, so since is 5 and notifications from 6 on are new. If the "+" arrives as a
      // space, ParseTime refuses the text and the answer is 422.
      since = *t - kNotificationEpoch;
    }
    Json out = Json::array();
    // Starts at since, so a first sync without notifications returns logical time 0 and a later
    // one cannot move the client's time backwards.
    int64_t newest = since;
    for (const auto& note : user.Notifications) {
      int64_t seq = note.value("_seq", int64_t{0});
      if (seq > since) {
        out.push_back(Public(note));
        newest = std::max(newest, seq);
      }
    }
    // 304 is for a client that gave a time and has missed nothing. A first call without a time
    // gets 200 with an empty list instead, so that it receives a last_sync_time to start from.
    if (out.empty() && !last.empty()) return Reply::NoContent(304);
    // The newest sequence number goes out as a time: with 7 as the newest the client gets
    // "2026-01-01T00:00:07+00:00" and sends it back next time. Nothing is removed from the list,
    // so repeating an old time returns the same notifications again.
    return Reply::Of(200, Json{{"last_sync_time", Rfc3339(kNotificationEpoch + newest, true)}, {"notifications", out}});
  }

  return Reply::Error(404, "not_found", "No route for " + method + " " + path);
}

}  // namespace fake_service

// One user's day, through the running program only (HTTP and the websocket,
// the way the interface calls them), against the stand-in world: sign up and
// verify, sign in, add the mail account by hand, make a key, the first sync,
// reading plain, HTML and PGP/MIME mail, marking read and moving at the
// server, an encrypted reply to the contact, a password-protected message to
// an outsider, new mail through IDLE, a new passphrase, signing out and in.
// Each step asserts what the user would see; the world's peers (Dovecot, the
// SMTP server, gpg, the second reader of the password format) check what left
// the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>


#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/http_context.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/events/event_client.h"
#include "support/kit/http_call.h"
#include "support/kit/wait.h"
#include "support/world/world.h"

namespace {

using Json = nlohmann::json;
using kestrelle_test::World;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Protects the key from its generation until the passphrase step, which sends it as the old one.
constexpr const char* kPassphrase = "a passphrase for the whole day";
constexpr const char* kNewPassphrase = "another passphrase, longer than the first";

// Writes the pairs as a form body, such as a=1&b=2. Names and values are both escaped, so an & or
// = inside a password cannot split a field.
std::string Form(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + framework::QueryEscape(k) + "=" + framework::QueryEscape(v);
  return out;
}

// Parsing without exceptions gives a discarded value for bad text, and this turns it into null. A
// step can then fail on its own assertion and print the body.
Json Parse(const std::string& body) {
  Json doc = Json::parse(body, nullptr, false);
  return doc.is_discarded() ? Json() : doc;
}

// The day's bound on anything the program does by itself (a sync, IDLE).
constexpr std::chrono::seconds kBound{60};

// Plays the interface for one user: it keeps the access token and session cookie from the last
// sign-in and adds them to each call. The reading helpers go from folder to conversation to
// e-mail, as the screens do. They return null or an empty value when something is missing, so the
// test can poll them.
class Day {
 public:
  explicit Day(World& world) : world_(world) {}

  // Credentials are sent only when there are any, so the same method serves the open routes before
  // sign-in. A call without form fields gets no content type.
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const Pairs& form = {}) {
    kestrelle_test::HttpRequestSpec spec;
    spec.method = method;
    spec.path = path;
    spec.body = Form(form);
    spec.content_type = form.empty() ? "" : "application/x-www-form-urlencoded";
    if (!access_.empty()) spec.headers.push_back({"Authorization", "Bearer " + access_});
    if (!cookie_.empty()) spec.headers.push_back({"Cookie", cookie_});
    spec.timeout_seconds = 120;
    return kestrelle_test::HttpCall(world_.HttpPort(), spec);
  }
  // The open routes carry the app's signature as the interface's do.
  std::string Signed(const std::string& path) const {
    // The signature is escaped because it travels in the query string, where characters such as +
    // or = would change its meaning.
    return path + "?appid=" + world_.AppId() + "&signature=" +
           framework::QueryEscape(rest_api_auth::Signature(world_.AppId(), world_.AppSecret()));
  }

  // Signs in; false when the program refused.
  bool SignIn(const std::string& email, const std::string& password) {
    // The old credentials go first, so the token request is sent without them and a refused
    // sign-in leaves no earlier session in use.
    access_.clear();
    cookie_.clear();
    auto in = Call("POST", Signed("/api/oauth/token"),
                   {{"grant_type", "password"}, {"username", email}, {"password", password}});
    EXPECT_EQ(in.status, 200) << in.body;
    // The expectation above only records the failure. This return keeps the code below from
    // reading tokens out of an error body.
    if (in.status != 200) return false;
    const Json tokens = Parse(in.body);
    EXPECT_TRUE(tokens["access_token"].is_string()) << in.body;
    EXPECT_TRUE(tokens["refresh_token"].is_string()) << in.body;
    EXPECT_EQ(tokens["account"]["primary_email_address"], email) << in.body;
    access_ = tokens.value("access_token", "");
    for (const auto& c : in.cookies) {
      // Keeps only the name and value: "begoosessionID=abc; Path=/" becomes "begoosessionID=abc".
      // Without a semicolon find gives npos and the whole text is kept.
      if (c.rfind("begoosessionID=", 0) == 0) cookie_ = c.substr(0, c.find(';'));
    }
    EXPECT_FALSE(cookie_.empty()) << "the sign-in set no session cookie";
    return !access_.empty() && !cookie_.empty();
  }

  // The account's folders as the interface lists them.
  Json Folders() {
    // Needs accountId_ to be set. A refused or odd reply counts as no folders, which lets a caller
    // poll until they appear.
    auto reply = Call("GET", "/api/folders?email_account_id=" + std::to_string(accountId_));
    if (reply.status != 200) return Json::array();
    Json doc = Parse(reply.body);
    return doc.contains("folders") && doc["folders"].is_array() ? doc["folders"] : Json::array();
  }
  // A folder by its special use or name ("INBOX").
  Json Folder(const std::string& name) {
    for (const auto& f : Folders()) {
      // A folder matches if one of these fields equals the name exactly, upper and lower case
      // included.
      for (const char* key : {"name", "full_name", "folder_name", "display_name"})
        if (f.contains(key) && f[key].is_string() && f[key] == name) return f;
    }
    return Json();
  }
  // Accepts an id given as text or as a number and returns text, ready for a path. A null row
  // gives an empty string.
  static std::string Id(const Json& row) {
    for (const char* key : {"identifier", "id"})
      if (row.contains(key) && (row[key].is_string() || row[key].is_number()))
        return row[key].is_string() ? row[key].get<std::string>() : std::to_string(row[key].get<int64_t>());
    return "";
  }
  // The first page of a folder's conversations.
  Json Conversations(const std::string& folderId) {
    auto reply = Call("GET", "/api/folders/" + folderId + "/conversations?email_account_id=" +
                                 std::to_string(accountId_) + "&page=1&limit=100");
    // The reply is kept even when it is refused, so a failed assertion can print what the program
    // last said.
    last_ = reply.body;
    if (reply.status != 200) return Json::array();
    Json doc = Parse(reply.body);
    for (const char* key : {"conversations", "emails"})
      if (doc.contains(key) && doc[key].is_array()) return doc[key];
    return Json::array();
  }
  // The newest message of a folder whose subject holds `subject`, as its list shows it.
  Json FindBySubject(const std::string& folderId, const std::string& subject) {
    // Takes the first match in the order the program lists, so a later row with the same words in
    // its subject is passed over.
    for (const auto& c : Conversations(folderId)) {
      const std::string s = c.value("subject", "");
      if (s.find(subject) != std::string::npos) return c;
    }
    return Json();
  }
  // Polls the list until the subject shows or the bound runs out. The outcome of the wait is not
  // needed, since found is still null after a timeout.
  Json WaitForSubject(const std::string& folderId, const std::string& subject) {
    Json found;
    kestrelle_test::WaitUntil(
        [&] {
          found = FindBySubject(folderId, subject);
          return !found.is_null();
        },
        kestrelle_test::Scaled(kBound));
    return found;
  }
  // The newest e-mail of a listed conversation, as the conversation view
  // (what the interface opens on a click) names it.
  std::string EmailId(const Json& row) {
    // The row must be a JSON object, because value() throws on null. A row without an identifier
    // gives an empty id and no request is made.
    const std::string conversation = row.value("identifier", "");
    if (conversation.empty()) return "";
    const std::string folder = row.contains("folder") && row["folder"].is_object() ? row["folder"].value("identifier", "") : "";
    auto view = Call("GET", "/api/conversations/" + conversation + "?email_account_id=" + std::to_string(accountId_) +
                                "&folder=" + folder);
    last_ = view.body;
    // If the body could not be parsed, indexing the temporary null value gives null again, which
    // the next check catches.
    const Json doc = Parse(view.body)["conversation"];
    if (!doc.is_object() || !doc.contains("emails") || !doc["emails"].is_array() || doc["emails"].empty()) return "";
    // The last e-mail in the view is taken as the newest, so this depends on the program listing
    // them oldest first.
    const Json& newest = doc["emails"].back();
    return newest.value("identifier", "");
  }

  const std::string& Access() const { return access_; }
  const std::string& Cookie() const { return cookie_; }
  const std::string& LastBody() const { return last_; }
  // Stays 0 until the test has found the account in the address list. The folder and conversation
  // helpers put it in their queries, so they are of use only after that.
  int64_t accountId_ = 0;

 private:
  World& world_;
  std::string access_, cookie_, last_;
};

// The interface's websocket: every event the program publishes to the signed-in
// user, kept in arrival order by a reader thread.
class EventLog {
 public:
  // The reader starts in the constructor's body, when the client, the lock and the list it uses
  // have all been built.
  EventLog(uint16_t port, const std::string& cookie) : client_(port, cookie) {
    reader_ = std::thread([this] { Read(); });
  }
  ~EventLog() {
    // The flag must be set before the join, or the reader would go on for as long as the
    // connection is open. It is looked at between reads, so the join may wait for the current read
    // to end.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return events_.size();
  }
  // Returns copies, so the caller can look at them while the reader adds more. A start beyond the
  // end gives an empty list.
  std::vector<Json> Since(size_t from) const {
    std::lock_guard<std::mutex> hold(mu_);
    return from < events_.size() ? std::vector<Json>(events_.begin() + long(from), events_.end()) : std::vector<Json>{};
  }

 private:
  void Read() {
    while (!stop_ && client_.Open()) {
      // The read happens before the lock is taken, so Size and Since need not wait out the quiet
      // time.
      auto more = client_.ReadUntilQuiet(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> hold(mu_);
      for (auto& event : more) events_.push_back(std::move(event));
    }
  }

  kestrelle_test::RemoteEventClient client_;
  // Mutable, because the const methods Size and Since must lock it too.
  mutable std::mutex mu_;
  std::vector<Json> events_;
  // Atomic, because one thread sets it and the other reads it without holding the lock.
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The message's whole text: subject, content and any other string it carries.
std::string AllText(const Json& j) {
  // Walks objects and arrays to any depth and puts a line break after each string. Field names,
  // numbers and null are left out: {"a":"x","b":["y",1]} gives x and y on two lines. Searching
  // this text does not depend on which field holds the words, nor on JSON escapes.
  std::string out;
  if (j.is_string()) return j.get<std::string>() + "\n";
  if (j.is_object() || j.is_array())
    for (const auto& v : j) out += AllText(v);
  return out;
}

// The flags Dovecot holds for a user's message with this subject.
std::string DovecotFlags(World& world, const std::string& user, const std::string& mailbox, const std::string& subject) {
  // A failed command comes back as text and not as an error, so the expectation that prints the
  // flags also shows why there are none.
  auto r = world.Mail().Doveadm({"fetch", "-u", user, "flags", "mailbox", mailbox, "subject", subject});
  return r.ok() ? r.Output : "<doveadm failed: " + r.Output + ">";
}
size_t DovecotCount(World& world, const std::string& user, const std::string& mailbox, const std::string& subject) {
  // Live messages only: a move may leave the source's copy flagged \\Deleted until an expunge.
  auto r = world.Mail().Doveadm({"search", "-u", user, "mailbox", mailbox, "undeleted", "subject", subject});
  size_t n = 0;
  // The search prints one line for each message found, so the line breaks are the count.
  for (char c : r.Output) n += c == '\n';
  // A failed search also gives 0, so a caller waiting for a message simply goes on waiting.
  return r.ok() ? n : 0;
}

// The log lines about sending, for a failure's message.
std::string SendingLines(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    // The last line may lack a line break; it then ends where the log ends.
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    // The first letters are left off so that both spellings match: "utbox" finds Outbox and
    // outbox, "rror" finds Error and error. The net is wide, as "end" also matches words such as
    // append.
    for (const char* word : {"end", "Send", "SMTP", "smtp", "utbox", "rror"})
      if (line.find(word) != std::string::npos) {
        out += line.substr(0, 300) + "\n";
        // One match is enough, and going on would add the same line once for each further word.
        break;
      }
    at = end + 1;
  }
  // Keeps the end of the text, where the latest attempts are, so that a failure's message stays
  // readable.
  return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
}

// The id of the object in `j` that names `email`.
int64_t FindAccountId(const Json& j, const std::string& email) {
  // An object counts only if it holds the address as a direct string value and a whole-number id
  // beside it. In {"id":5,"user":{"id":9,"email":"a@b"}} the outer object does not name the
  // address itself, so the search goes inside and returns 9. The result 0 means not found.
  if (j.is_object()) {
    bool names = false;
    for (const auto& [k, v] : j.items()) names = names || (v.is_string() && v.get<std::string>() == email);
    if (names && j.contains("id") && j["id"].is_number_integer()) return j["id"].get<int64_t>();
  }
  if (j.is_object() || j.is_array())
    for (const auto& v : j)
      if (int64_t id = FindAccountId(v, email)) return id;
  return 0;
}

// Events without a textual type are skipped, so the result can be shorter than the input.
std::vector<std::string> EventTypes(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.is_object() && e.contains("type") && e["type"].is_string()) out.push_back(e["type"]);
  return out;
}

// The steps form one chain, and later ones use the ids, keys and mail of earlier ones. ASSERT ends
// the day where going on makes no sense, and EXPECT records a failure and continues.
TEST(UserDay, FromSignUpToSigningInAgain) {
  // Held by pointer because it is built inside the try block but must live until the end of the
  // test.
  std::unique_ptr<World> made;
  try {
    made = std::make_unique<World>();
  } catch (const std::exception& e) {
    FAIL() << "the stand-in world did not start: " << e.what();
  }
  World& world = *made;
  Day day(world);
  const auto started = std::chrono::steady_clock::now();
  auto step = [&](const char* name) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("[ day ] %6.1f s  %s\n", double(ms.count()) / 1000.0, name);
    // Flushed at once, so if a step hangs the output already names it.
    std::fflush(stdout);
  };
  const std::string email = World::kUserEmail, password = "the user's service password";

  step("sign up and verify");
  {
    auto up = day.Call("POST", day.Signed("/api/account"),
                       {{"first_name", World::kUserFirstName}, {"last_name", World::kUserLastName}, {"email", email},
                        {"password", password}});
    ASSERT_EQ(up.status, 201) << up.body;
    const Json account = Parse(up.body);
    ASSERT_TRUE(account["id"].is_number_integer()) << up.body;
    // The code is worked out from the account id in the sign-up reply, so no mail has to be read
    // to verify.
    auto verified = day.Call("PUT", day.Signed("/api/account/verify"),
                             {{"code", fake_service::SignUpVerificationCode(account["id"].get<int64_t>())}});
    ASSERT_EQ(verified.status, 204) << verified.body;
    // The contact accepts the new user's invitation at the service.
    ASSERT_TRUE(world.BefriendContact(email));
  }

  step("sign in");
  ASSERT_TRUE(day.SignIn(email, password));
  {
    auto view = day.Call("GET", "/api/account");
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(Parse(view.body)["account"]["status"], "verified") << view.body;
  }
  // The websocket needs the session cookie, so it can open only after sign-in. As it is declared
  // after the world, it is destroyed first and its reader ends while the program still exists.
  auto events = std::make_unique<EventLog>(world.HttpPort(), day.Cookie());

  step("add the mail account by hand");
  {
    // The sign-up address is the account's primary mail address already: its
    // servers are set by hand.
    auto listed = day.Call("GET", "/api/email_addresses");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // The list is searched by address, and the id found is used in nearly every request after
    // this.
    day.accountId_ = FindAccountId(Parse(listed.body), email);
    ASSERT_GT(day.accountId_, 0) << listed.body;
    auto set = day.Call("PUT", "/api/email_addresses/" + std::to_string(day.accountId_),
                        {{"incoming_username", email},
                         {"incoming_password", World::kMailPassword},
                         {"incoming_server_type", "Incoming"},
                         {"incoming_server_host", "localhost"},
                         {"incoming_server_port", std::to_string(world.ImapsPort())},
                         {"incoming_security_type", "SSL/TLS"},
                         {"outgoing_username", email},
                         {"outgoing_password", World::kMailPassword},
                         {"outgoing_server_type", "Outgoing"},
                         {"outgoing_server_host", "localhost"},
                         {"outgoing_server_port", std::to_string(world.SmtpPort())},
                         {"outgoing_security_type", "STARTTLS"}});
    ASSERT_GE(set.status, 200) << set.body;
    ASSERT_LT(set.status, 300) << set.body;
    // A reply in the 200 range could still describe a problem with the servers, so the body is
    // checked as well.
    EXPECT_EQ(set.body.find("error_description"), std::string::npos) << set.body;
  }

  step("generate a key");
  {
    // Taken before the request, so events from earlier steps are left out and none from the key
    // generation can be missed.
    const size_t mark = events->Size();
    auto made = day.Call("POST", "/api/keys/generate", {{"passphrase", kPassphrase}});
    ASSERT_EQ(made.status, 201) << made.body;
    const Json key = Parse(made.body)["key"];
    ASSERT_TRUE(key.is_object()) << made.body;
    std::vector<std::string> steps;
    kestrelle_test::WaitUntil(
        [&] {
          // Each poll reads all events since the mark again, so the list starts empty; otherwise
          // the same steps would be added twice.
          steps.clear();
          for (const auto& e : events->Since(mark))
            if (e.is_object() && e.value("type", "") == "PGPKEY_GENERATING") steps.push_back(e["data"].value("step", ""));
          return steps.size() >= 4;
        },
        kestrelle_test::Scaled(std::chrono::seconds(10)));
    // Compares the order as well as the names, and a fifth or repeated step would fail too.
    EXPECT_EQ(steps, (std::vector<std::string>{"generate", "storing", "uploading", "completed"}));
    auto exists = day.Call("GET", "/api/keys/private_key/exists");
    EXPECT_EQ(exists.status, 200) << exists.body;
  }

  step("first sync");
  std::string inboxId;
  {
    // The folders appear only once the sync has run, so an empty id means not yet.
    ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return !Day::Id(day.Folder("INBOX")).empty(); },
                                          kestrelle_test::Scaled(kBound)))
        << "no INBOX listed: " << day.Call("GET", "/api/folders").body;
    inboxId = Day::Id(day.Folder("INBOX"));
    for (const char* special : {"Sent", "Trash", "Drafts", "Junk"})
      EXPECT_FALSE(day.Folder(special).is_null()) << special << " missing: " << day.Folders().dump();
    // The folder list can be ready before the messages are, so this waits separately.
    EXPECT_FALSE(day.WaitForSubject(inboxId, "Lunch on Friday?").is_null()) << day.LastBody();
    const auto types = EventTypes(events->Since(0));
    EXPECT_FALSE(types.empty()) << "the first sync published nothing";
    std::string seen;
    for (const auto& t : types) seen += t + " ";
    std::printf("[ day ]          events so far: %s\n", seen.c_str());
  }

  step("open a plain message");
  std::string plainId;
  {
    const Json row = day.FindBySubject(inboxId, "Lunch on Friday?");
    // The list shows conversations, while the e-mail routes want the id of a single message, so
    // the id is looked up through the conversation view.
    plainId = day.EmailId(row);
    ASSERT_FALSE(plainId.empty()) << row.dump() << "\nconversation: " << day.LastBody();
    auto open = day.Call("GET", "/api/emails/" + plainId);
    ASSERT_EQ(open.status, 200) << open.body << "\nrow: " << row.dump();
    const Json shown = Parse(open.body)["email"];
    ASSERT_TRUE(shown.is_object()) << open.body;
    EXPECT_NE(AllText(shown).find("are you free for lunch on Friday?"), std::string::npos) << open.body;
  }

  step("open an HTML message");
  {
    const Json row = day.FindBySubject(inboxId, "Newsletter: October");
    const std::string id = day.EmailId(row);
    ASSERT_FALSE(id.empty()) << row.dump();
    auto open = day.Call("GET", "/api/emails/" + id);
    ASSERT_EQ(open.status, 200) << open.body;
    // The decoded strings are searched, because a JSON writer may escape the < of a tag and the
    // raw body would then hide it.
    const std::string text = AllText(Parse(open.body)["email"]);
    EXPECT_NE(text.find("October news"), std::string::npos) << open.body;
    EXPECT_EQ(text.find("<script"), std::string::npos) << open.body;
    EXPECT_EQ(text.find("alert(1)"), std::string::npos) << open.body;
  }

  step("open the PGP/MIME message");
  std::string pgpId;
  {
    // Waits until the world reports that it has put the message into the mailbox; before that,
    // looking in the list could prove nothing.
    ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return world.PgpMessageAppended(); }, kestrelle_test::Scaled(kBound)));
    Json row = day.WaitForSubject(inboxId, World::kPgpSubject);
    // The first wait relies on the program noticing the mail by itself. Only if that fails is a
    // check requested, followed by a second full wait.
    if (row.is_null()) {
      // A mail check, as the interface's button asks for one.
      day.Call("GET", "/api/email_addresses/check_mail");
      row = day.WaitForSubject(inboxId, World::kPgpSubject);
    }
    pgpId = day.EmailId(row);
    ASSERT_FALSE(pgpId.empty()) << day.LastBody();
    auto open = day.Call("GET", "/api/emails/" + pgpId);
    ASSERT_EQ(open.status, 200) << open.body;
    const std::string text = AllText(Parse(open.body)["email"]);
    EXPECT_NE(text.find(World::kPgpWords), std::string::npos) << open.body;
    // Only the address as an image's src is ruled out, since that is what would make a reader load
    // it. The address may still stand elsewhere in the answer.
    EXPECT_EQ(text.find(std::string("src=\"") + World::kPgpRemoteImage), std::string::npos) << open.body;
  }

  step("mark read at the server");
  {
    auto read = day.Call("PUT", "/api/emails/read", {{"id", plainId}, {"email_account_id", std::to_string(day.accountId_)}});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(Parse(read.body).is_array()) << read.body;
    // The program's reply comes before the flag is certain to be on the server, so Dovecot is
    // polled for it.
    EXPECT_TRUE(kestrelle_test::WaitUntil(
        [&] { return DovecotFlags(world, email, "INBOX", "Lunch on Friday?").find("\\Seen") != std::string::npos; },
        kestrelle_test::Scaled(kBound)))
        << DovecotFlags(world, email, "INBOX", "Lunch on Friday?");
  }

  step("move to a folder");
  // Kept for the last step, which moves the message back out of this folder.
  const std::string junkId = Day::Id(day.Folder("Junk"));
  {
    ASSERT_FALSE(junkId.empty()) << day.Folders().dump();
    const Pairs there = {{"id", plainId}, {"source", inboxId}, {"dest", junkId},
                         {"email_account_id", std::to_string(day.accountId_)}};
    auto moved = day.Call("PUT", "/api/emails/move", there);
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(kestrelle_test::WaitUntil([&] { return DovecotCount(world, email, "Junk", "Lunch on Friday?") == 1; },
                                          kestrelle_test::Scaled(kBound)));
    // Checked once, after the copy in Junk has been seen. A source copy that is only flagged as
    // deleted does not count, so no expunge is needed.
    EXPECT_EQ(DovecotCount(world, email, "INBOX", "Lunch on Friday?"), 0u);
  }

  step("signed and encrypted reply to the contact");
  {
    const std::string words = "Noon suits me; I will bring the charts.";
    auto sent = day.Call("POST", "/api/emails/send",
                         {{"email_account_id", std::to_string(day.accountId_)},
                          {"to", World::kContactEmail},
                          {"subject", std::string("Re: ") + World::kPgpSubject},
                          {"content", "<p>" + words + "</p>"},
                          {"is_encrypted", "1"},
                          {"is_signed", "1"},
                          {"message_parent_id", pgpId}});
    ASSERT_GE(sent.status, 200) << sent.body;
    ASSERT_LT(sent.status, 300) << sent.body;
    std::string arrived;
    ASSERT_TRUE(kestrelle_test::WaitUntil(
        [&] {
          // Looks for the armor line and not for any mail at all, so other messages in the
          // contact's mailbox do not end the wait.
          for (const auto& m : world.MailboxMessages(World::kContactEmail))
            if (m.find("-----BEGIN PGP MESSAGE-----") != std::string::npos) arrived = m;
          return !arrived.empty();
        },
        kestrelle_test::Scaled(kBound)))
        << "nothing reached the contact's mailbox; SMTP deliveries " << world.Smtp().DeliveriesSince({}).size()
        << ", relayed " << world.Relayed() << "\nlog:\n" << SendingLines(world.Kestrelle().LogText());
    EXPECT_NE(arrived.find("multipart/encrypted"), std::string::npos) << arrived.substr(0, 2000);
    const auto begin = arrived.find("-----BEGIN PGP MESSAGE-----");
    const auto end = arrived.find("-----END PGP MESSAGE-----");
    ASSERT_NE(begin, std::string::npos) << arrived.substr(0, 2000);
    ASSERT_NE(end, std::string::npos);
    // The end line is 25 characters long: five dashes, the 15 of END PGP MESSAGE, five dashes.
    // Adding 25 to its position includes it whole, and the MIME parts around the block are left
    // out.
    const std::string armored = arrived.substr(begin, end + 25 - begin) + "\n";
    // The status lines go to descriptor 2, so Errors holds the signature's verdict and Output only
    // the text. The trust model is set to always because a batch run has nobody to confirm the
    // key.
    auto opened = kestrelle_test::RunTool({"gpg", "--homedir", world.ContactGnupgHome(), "--batch", "--status-fd", "2",
                                           "--trust-model", "always", "--decrypt"},
                                          armored);
    ASSERT_EQ(opened.Status, 0) << opened.Errors;
    EXPECT_NE(opened.Output.find(words), std::string::npos) << opened.Output;
    // Decryption alone would also succeed for an unsigned message, so the signature has to be
    // checked by itself.
    EXPECT_NE(opened.Errors.find("[GNUPG:] GOODSIG"), std::string::npos) << opened.Errors;
    EXPECT_NE(opened.Errors.find("[GNUPG:] VALIDSIG"), std::string::npos) << opened.Errors;
  }

  step("password-protected message to an outsider");
  {
    const std::string words = "The gate code is in the shed.";
    const std::string secret = "harbour-gate-42";
    // Cleared so that the search below finds the request for this message and not one from an
    // earlier step.
    world.Service().ClearRequests();
    auto sent = day.Call("POST", "/api/emails/send",
                         {{"email_account_id", std::to_string(day.accountId_)},
                          {"to", World::kOutsiderEmail},
                          {"subject", "The gate"},
                          {"content", "<p>" + words + "</p>"},
                          {"is_encrypted", "1"},
                          {"message_type", "symmetric"},
                          {"message_passphrase", secret},
                          {"confirm_message_passphrase", secret},
                          {"password_hint", "where we met"}});
    ASSERT_GE(sent.status, 200) << sent.body;
    ASSERT_LT(sent.status, 300) << sent.body;
    std::string sealed;
    ASSERT_TRUE(kestrelle_test::WaitUntil(
        [&] {
          for (const auto& r : world.Service().RequestsTo("POST", "encrypted_emails")) {
            // A cheap look at the raw body, so that requests without a sealed message are not
            // parsed.
            const auto at = r.Body.find("-----BEGIN KTL MESSAGE-----");
            if (at == std::string::npos) continue;
            const Json body = r.JsonBody();
            // In the raw body the line breaks of the sealed block are JSON escapes. Taking the
            // strings from the parsed document restores them before the block is cut out.
            const std::string all = AllText(body);
            const auto b = all.find("-----BEGIN KTL MESSAGE-----"), e = all.find("-----END KTL MESSAGE-----");
            if (b != std::string::npos && e != std::string::npos) sealed = all.substr(b, e + 25 - b);
          }
          return !sealed.empty();
        },
        kestrelle_test::Scaled(kBound)))
        << "the service got no sealed message";
    // The password and the sealed text are handed over as files, and the reader writes the opened
    // text to a third one, which is checked afterwards.
    kestrelle_test::TempDir reader("reader");
    const auto passwordFile = reader.WriteFile("password", secret);
    const auto in = reader.WriteFile("in", sealed);
    auto opened = kestrelle_test::RunTool({"/usr/bin/python3",
                                           std::string(KESTRELLE_SOURCE_DIR) + "/tests/ktl_encryption/second_implementation.py",
                                           "open", "www.kestrelle.com", passwordFile.string(), in.string(),
                                           reader.File("out")});
    ASSERT_EQ(opened.Status, 0) << opened.Errors;
    EXPECT_NE(kestrelle_test::ReadFile(reader.File("out")).find(words), std::string::npos);
    // The outsider is told by mail.
    EXPECT_TRUE(kestrelle_test::WaitUntil([&] { return !world.MailboxMessages(World::kOutsiderEmail).empty(); },
                                          kestrelle_test::Scaled(kBound)));
  }

  step("new mail arrives through IDLE");
  {
    // Written with CRLF line ends and an empty line between headers and body, as a mail message
    // requires.
    const std::string message =
        "From: Dora Delivery <dora@example.org>\r\nTo: " + email +
        "\r\nSubject: Arrived while idling\r\nDate: Mon, 02 Oct 2023 10:00:00 +0000\r\n"
        "Message-ID: <idle-arrival@example.org>\r\n\r\nHello from another client.\r\n";
    ASSERT_TRUE(world.Deliver(email, message));
    // No mail check is asked for: only IDLE brings it.
    EXPECT_FALSE(day.WaitForSubject(inboxId, "Arrived while idling").is_null()) << day.LastBody();
  }

  step("change the passphrase");
  {
    auto changed = day.Call("PUT", "/api/keys/change_passphrase",
                            {{"old_passphrase", kPassphrase}, {"new_passphrase", kNewPassphrase}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The whole body is the bare JSON value true, not an object.
    EXPECT_EQ(Parse(changed.body), Json(true)) << changed.body;
    // This message was readable under the old passphrase. Opening it again shows that the change
    // kept the key usable for mail already received.
    auto open = day.Call("GET", "/api/emails/" + pgpId);
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_NE(AllText(Parse(open.body)["email"]).find(World::kPgpWords), std::string::npos) << open.body;
  }

  step("sign out");
  {
    const std::string oldAccess = day.Access();
    auto out = day.Call("DELETE", "/api/account/logout");
    ASSERT_EQ(out.status, 204) << out.body;
    // Day still sends the old token and cookie here, so the 401 shows that the program itself has
    // ended the session.
    EXPECT_EQ(day.Call("GET", "/api/account").status, 401);
    // Signing out must also close the user's connections at the mail server. A failed command does
    // not count as gone, because its output would lack the address as well.
    EXPECT_TRUE(kestrelle_test::WaitUntil(
        [&] {
          auto who = world.Mail().Doveadm({"who", email});
          return who.ok() && who.Output.find(email) == std::string::npos;
        },
        kestrelle_test::Scaled(kBound)))
        << world.Mail().Doveadm({"who"}).Output;
  }

  step("sign in again");
  {
    ASSERT_TRUE(day.SignIn(email, password));
    // The mailbox is there at once: nothing is fetched again from the start.
    EXPECT_FALSE(day.FindBySubject(inboxId, "Newsletter: October").is_null()) << day.LastBody();
    // The lists are read once without waiting, so both messages must already be stored from before
    // the sign-out.
    EXPECT_FALSE(day.FindBySubject(inboxId, "Arrived while idling").is_null()) << day.LastBody();
  }
  step("move back");
  {
    // The e-mail is looked up afresh from its row in Junk, and that id is used for the move
    // instead of the one found in the inbox.
    const Json inJunk = day.WaitForSubject(junkId, "Lunch on Friday?");
    ASSERT_FALSE(inJunk.is_null()) << day.LastBody();
    auto back = day.Call("PUT", "/api/emails/move",
                         {{"id", day.EmailId(inJunk)}, {"source", junkId}, {"dest", inboxId},
                          {"email_account_id", std::to_string(day.accountId_)}});
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_TRUE(kestrelle_test::WaitUntil([&] { return DovecotCount(world, email, "INBOX", "Lunch on Friday?") == 1; },
                                          kestrelle_test::Scaled(kBound)));
    // The second move must leave nothing live in Junk, as the first one left nothing in the inbox.
    EXPECT_EQ(DovecotCount(world, email, "Junk", "Lunch on Friday?"), 0u);
  }
}

}  // namespace

/*
 * Runs an HTTPS server inside the calling process that plays a service's API. A handler turns what
 * arrived into a RecordedRequest and passes it to Impl::Handle, which logs it and picks a scripted
 * answer or else calls Route; the handler then sends, delays, cuts or drops the outcome. The mutex
 * dataMutex guards the users, tokens, scripts and request log, while waits use a separate mutex,
 * so a stalled answer does not hold up other requests. Constructing FakeService makes
 * certificates, loads kept data and starts listening; Stop ends the waits, joins the handlers and
 * then saves.
 */
#include "support/fake_service/fake_service.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fake_service/fake_service_impl.h"

namespace fake_service {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Any exit status but zero throws, so a failing step stops the start. The tool's own output is
// discarded by the callers, which is why the message carries the whole command.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fake service: command failed: " + command);
}

// Single quotes make the shell take spaces and dollar signs in a folder name literally.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

// With -checkend 86400 openssl exits with zero only if the certificate is still valid 86400
// seconds (one day) from now. A missing or unreadable file also gives a non-zero status and so
// counts as not valid.
bool ValidForADay(const std::string& certFile) {
  return std::system(("openssl x509 -checkend 86400 -noout -in " + Quote(certFile) + " >/dev/null 2>&1").c_str()) ==
         0;
}

// Makes the test CA and the server certificate with the openssl tool, valid
// for a year. With `keep`, a CA and a certificate of an earlier start that are
// still valid are used again, so a client that trusts the CA keeps trusting.
void MakeCertificates(const std::string& dir, Options::Certificate kind, bool keep, std::string& caFile,
                      std::string& certFile, std::string& keyFile) {
  namespace fs = std::filesystem;
  // The paths are set before the reuse check, since the caller needs them whether or not new files
  // are made.
  caFile = (fs::path(dir) / "ca.crt").string();
  certFile = (fs::path(dir) / "server.crt").string();
  keyFile = (fs::path(dir) / "server.key").string();
  std::string caKey = (fs::path(dir) / "ca.key").string();
  // Only the Trusted kind is reused; the other kinds are made anew at each start. The CA and the
  // server certificate stand or fall together: if either runs out within a day, both are replaced,
  // as the old CA could not vouch for a certificate signed by a new key.
  if (keep && kind == Options::Certificate::Trusted && fs::exists(caKey) && fs::exists(keyFile) &&
      ValidForADay(caFile) && ValidForADay(certFile))
    return;
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string days = " -days 365";
  // The destructor puts the old mask back on each way out, also when Run throws. The mask belongs
  // to the whole process and is inherited by the openssl child, so with 077 the files it creates
  // carry no rights for group or others.
  struct OwnerOnly {  // the keys are for this user only
    mode_t before = ::umask(077);
    ~OwnerOnly() { ::umask(before); }
  } ownerOnly;
  // The CA is made for every kind, also for SelfSigned where it signs nothing, so that caFile
  // always names a real certificate a client can load.
  Run("openssl req -x509" + ec + " -keyout " + Quote(caKey) + " -out " + Quote(caFile) + days +
      " -subj '/CN=Kestrelle Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'" + quiet);
  // The server certificate signs itself here, with the right names in it. A client that trusts
  // only ca.crt must therefore refuse it for its issuer and not for its host.
  if (kind == Options::Certificate::SelfSigned) {
    Run("openssl req -x509" + ec + " -keyout " + Quote(keyFile) + " -out " + Quote(certFile) + days +
        " -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost'" + quiet);
    return;
  }
  std::string san = kind == Options::Certificate::WrongHost ? "DNS:service.invalid" : "IP:127.0.0.1,DNS:localhost";
  std::string ext = (fs::path(dir) / "server.ext").string();
  {
    // The inner scope closes the stream, which flushes the extensions to disk before openssl reads
    // them below.
    std::ofstream out(ext);
    out << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  std::string csr = (fs::path(dir) / "server.csr").string();
  Run("openssl req" + ec + " -keyout " + Quote(keyFile) + " -out " + Quote(csr) + " -subj '/CN=" +
      (kind == Options::Certificate::WrongHost ? std::string("service.invalid") : std::string("127.0.0.1")) + "'" +
      quiet);
  // The extensions are passed again through -extfile because the names have to be in the signed
  // certificate, and the request made above carries none.
  Run("openssl x509 -req -in " + Quote(csr) + " -CA " + Quote(caFile) + " -CAkey " + Quote(caKey) +
      " -CAcreateserial -out " + Quote(certFile) + days + " -extfile " + Quote(ext) + quiet);
}

// Shuts the socket down in both directions but does not close the descriptor: Poco still owns it
// and closes it itself. The client sees the connection end, with whatever was flushed before. The
// cast relies on the request being the type that Poco's HTTPServer creates.
void DropConnection(Poco::Net::HTTPServerRequest& request) {
  auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
  ::shutdown(impl.socket().impl()->sockfd(), SHUT_RDWR);
}

// Serves one request. The reference to Impl stays valid because Impl::Stop joins the handler
// threads before Impl goes away.
class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(FakeService::Impl& impl) : impl_(impl) {}

  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    RecordedRequest recorded;
    recorded.Method = request.getMethod();
    recorded.Target = request.getURI();
    std::string target = recorded.Target;
    auto q = target.find('?');
    std::string path = q == std::string::npos ? target : target.substr(0, q);
    if (q != std::string::npos) recorded.Query = target.substr(q + 1);
    // The leading slash is dropped, so script patterns are matched against paths without one. For
    // "/a/b?x=1" Target keeps the whole text, Path is "a/b" and Query is "x=1".
    recorded.Path = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    recorded.ClientPort = request.clientAddress().port();
    // Headers go into a list and not a map, so repeated names are all kept, in the order Poco
    // yields them.
    for (const auto& [name, value] : request) recorded.Headers.emplace_back(name, value);
    // The body is read to its end before Handle runs, so the log holds the full request even when
    // the answer is then cut or dropped.
    Poco::StreamCopier::copyToString(request.stream(), recorded.Body);

    // Handle has released dataMutex when it returns. The waits below happen without that lock, so
    // tests can script, inspect or release while this request hangs.
    FakeService::Impl::Outcome outcome = impl_.Handle(recorded);
    // A connection is reused only after a complete reply. The other modes end in a shutdown of the
    // socket, so keep-alive is not offered for them.
    response.setKeepAlive(impl_.options.KeepAlive && outcome.Kind == Answer::Mode::Reply && request.getKeepAlive());
    // For a reply a delay of zero means no delay. The check is needed because Wait takes zero as
    // "until released".
    if (outcome.Kind == Answer::Mode::Reply && outcome.Delay.count() > 0) impl_.Wait(outcome.Delay);
    // A drop ends the connection before a status line is sent, so the client gets no HTTP response
    // at all.
    if (outcome.Kind == Answer::Mode::Drop) {
      if (outcome.Delay.count() > 0) impl_.Wait(outcome.Delay);
      DropConnection(request);
      return;
    }
    response.setStatus(std::to_string(outcome.Sent.Status));
    response.setReason(Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(outcome.Sent.Status)));
    if (!outcome.Sent.ContentType.empty()) response.setContentType(outcome.Sent.ContentType);
    if (!outcome.Sent.Location.empty()) response.set("Location", outcome.Sent.Location);
    const std::string& body = outcome.Sent.Body;
    // The full size is announced even when less will be sent. In the cut modes this is what lets
    // the client notice that the body is incomplete: with a body of 100 bytes and CutAfter 30 it
    // reads 30 and then meets the end of the stream.
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = response.send();
    if (outcome.Kind == Answer::Mode::Reply) {
      out << body;
      out.flush();
      return;
    }
    // The minimum keeps a CutAfter beyond the body from reading past its end; the whole body is
    // then sent and the connection is still shut down.
    size_t cut = std::min(outcome.CutAfter, body.size());
    out.write(body.data(), static_cast<std::streamsize>(cut));
    out.flush();
    // The first part is flushed before this wait, so the client holds the headers and some bytes
    // while the rest fails to come. A delay of zero stalls until ReleaseWaits or Stop.
    if (outcome.Kind == Answer::Mode::Stall) impl_.Wait(outcome.Delay);
    DropConnection(request);
  }

 private:
  FakeService::Impl& impl_;
};

// Poco asks for a new handler per request and deletes it afterwards, so state that must outlast a
// request belongs in Impl.
class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(FakeService::Impl& impl) : impl_(impl) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(impl_);
  }

 private:
  FakeService::Impl& impl_;
};

}  // namespace

// ---- RecordedRequest ----

std::string Unescape(const std::string& text) {
  // Form decoding: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it is
  // kept as it stands, so "100%" comes back unchanged and std::stoi is never given text it would
  // throw on.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// Splits at "&" and the first "=" before decoding, so an escaped %26 or %3D stays inside its
// value. Order and duplicates are kept, empty pieces are skipped and a name without "=" gets an
// empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> ParsePairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // When the last piece ends at text.size(), start becomes one more than the size and the loop
  // ends. An empty text is ruled out separately, as start would equal its size.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string::npos)
        out.emplace_back(Unescape(pair), "");
      else
        out.emplace_back(Unescape(pair.substr(0, eq)), Unescape(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}
}  // namespace

// Names are compared without regard to case, as HTTP requires. If a header was sent more than
// once, the first one is returned.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (Lower(n) == Lower(name)) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Form() const { return ParsePairs(Body); }

// Returns each value of a repeated key in the order sent, and an empty list when the key is
// absent.
std::vector<std::string> RecordedRequest::FormValues(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Form())
    if (k == key) out.push_back(v);
  return out;
}

// Returns the first match, decoded. An empty string means the parameter was there without a value,
// nullopt that it was not there.
std::optional<std::string> RecordedRequest::QueryParam(const std::string& name) const {
  for (const auto& [k, v] : ParsePairs(Query))
    if (k == name) return v;
  return std::nullopt;
}

// Parsing does not throw: a body that is not JSON, an empty one included, gives a discarded value,
// which callers can test with is_discarded().
Json RecordedRequest::JsonBody() const { return Json::parse(Body, nullptr, false); }

// Matches the whole text, with "*" standing for any run of characters, slashes and the empty run
// included. It remembers only the latest star: on a mismatch that star takes one character more
// and matching resumes behind it. For "a*c" and "abcc" the star first takes "b", the pattern ends
// one character early, then the star takes "bc" and the match succeeds.
bool GlobMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // star is where to come back to in the pattern, mark how far in the text the star reaches;
      // it starts by taking nothing.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the match holds only if nothing but stars was left in the
  // pattern.
  return p == pattern.size();
}

// ---- Impl ----

namespace {

// Builds one catalogue entry in the nested form of the API. Ids count up from id * 100 in the
// order the entries are built: provider 1 with two domains gets 101 and 102 for them, 103 for the
// instructions, 104 for imap and 105 for smtp. Fewer than 100 entries per provider keep the ids of
// neighbouring providers apart.
Json ProviderRecord(int64_t id, const std::string& name, bool popular, const std::vector<std::string>& domains,
                    const std::string& imapHost, const std::string& smtpHost) {
  const std::string stamp = "2025-06-01T10:00:00Z";
  Json domainList = Json::array();
  int64_t n = id * 100;
  for (const auto& d : domains)
    domainList.push_back({{"id", ++n}, {"email_provider_provider_id", id}, {"name", d}, {"created_at", stamp},
                          {"updated_at", stamp}});
  auto server = [&](const std::string& type, const std::string& host, int port, const std::string& socket) {
    return Json{{"id", ++n}, {"email_provider_provider_id", id}, {"server_type", type}, {"host", host},
                {"port", port}, {"socket_type", socket}, {"authentications", "password-cleartext"},
                {"usernames", "%EMAILADDRESS%"}, {"created_at", stamp}, {"updated_at", stamp}};
  };
  return Json{{"provider",
               {{"id", id}, {"name", name}, {"popular", popular}, {"created_at", stamp}, {"updated_at", stamp},
                {"instructions",
                 Json::array({{{"id", ++n}, {"email_provider_provider_id", id}, {"device_type", "desktop"},
                               {"server_type", "imap"}, {"content", "Turn on IMAP access in the settings."},
                               {"created_at", stamp}, {"updated_at", stamp}}})}}},
              {"domains", domainList},
              {"servers", Json::array({server("imap", imapHost, 993, "SSL"), server("smtp", smtpHost, 465, "SSL")})}};
}

}  // namespace

FakeService::Impl::Impl(const Options& o) : options(o) {
  // A small provider catalogue; tests may replace it through WithData.
  data.Providers.push_back(ProviderRecord(1, "Example Mail", true, {"example.com", "mail.example.com"},
                                          "imap.example.com", "smtp.example.com"));
  data.Providers.push_back(
      ProviderRecord(2, "Sample Net", false, {"sample.net"}, "imap.sample.net", "smtp.sample.net"));
}

// Needed besides the call in ~FakeService: if Start throws, the FakeService constructor fails and
// its destructor does not run, but the Impl it already owns is still destroyed here.
FakeService::Impl::~Impl() { Stop(); }

void FakeService::Impl::Start() {
  // Poco's SSL setup is wanted once per process, however many services a test run creates.
  static std::once_flag sslOnce;
  std::call_once(sslOnce, [] { Poco::Net::initializeSSL(); });
  namespace fs = std::filesystem;
  workDir = options.WorkDir;
  if (workDir.empty()) {
    // Without a WorkDir the service works in a temporary folder of its own, held by ownedDir until
    // Stop.
    ownedDir = std::make_unique<kestrelle_test::TempDir>("fake-service");
    workDir = ownedDir->str();
  } else {
    fs::create_directories(workDir);
    workDir = fs::absolute(workDir).lexically_normal().string();  // printed for deployment files
  }
  // This comes before the TLS context, which reads the key and certificate files when it is
  // constructed.
  MakeCertificates(workDir, options.Cert, options.KeepData, caFile, certFile, keyFile);
  if (options.KeepData) {
    std::lock_guard lock(dataMutex);
    LoadData();
  }
  // VERIFY_NONE on the server side means that clients are not asked for a certificate; it does not
  // change how clients check the server.
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::SERVER_USE, keyFile, certFile, "", Poco::Net::Context::VERIFY_NONE);
  Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress(options.Host, options.Port), 64, context);
  // Read back from the socket, because a requested port of 0 lets the system choose one. BaseUrl
  // and Port report this value.
  port = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  // A handler that waits keeps its thread, so at most 32 requests can be stalled at once before
  // new connections queue. The pool below is larger than this limit, so the limit and not the pool
  // decides.
  params->setMaxThreads(32);
  params->setMaxQueued(64);
  params->setKeepAlive(options.KeepAlive);
  // Poco::Timespan counts microseconds, hence the factor: a count of 1500 becomes 1500000, which
  // is 1.5 seconds.
  params->setKeepAliveTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(options.KeepAliveTimeout.count()) * 1000));
  pool = std::make_unique<Poco::ThreadPool>(2, 40);
  // The server takes ownership of the factory and of params, so neither is deleted here.
  server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool, socket, params);
  server->start();
  // Set last, so that Stop after a failed start does not save. Otherwise a data file that LoadData
  // could not read would be overwritten with the built-in data.
  started = true;
}

// Only the first call does the work; exchange makes that hold for calls from several threads too.
// The order matters: waits must end before the threads are joined, and the threads must be done
// before the final save.
void FakeService::Impl::Stop() {
  if (stopping.exchange(true)) return;
  {
    // The empty locked section closes a gap: a waiter that has just tested its condition but is
    // not asleep yet still holds waitMutex. Without passing through the lock, the notification
    // could fall into that moment and be missed.
    std::lock_guard lock(waitMutex);
  }
  waitCv.notify_all();
  if (server) server->stopAll(true);
  if (pool) pool->joinAll();
  server.reset();
  if (started && options.KeepData) {
    std::lock_guard lock(dataMutex);
    SaveData();
  }
  // Let go only after the save, since the data file lies in this folder when no WorkDir was given.
  ownedDir.reset();
}

// Blocks for the delay, or without limit when it is zero or negative, and ends early on
// ReleaseWaits or Stop. The count of releases is noted on entry, so a release ends the waits
// already begun and not later ones. After Stop the condition already holds and the call returns at
// once.
void FakeService::Impl::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(waitMutex);
  const uint64_t seen = releases;
  auto ended = [&] { return stopping.load() || releases != seen; };
  if (delay.count() <= 0)
    waitCv.wait(lock, ended);
  else
    waitCv.wait_for(lock, delay, ended);
}

void FakeService::Impl::ReleaseWaits() {
  {
    std::lock_guard lock(waitMutex);
    // A counter and not a flag, so nothing has to be reset. A wait that noted 3 ends as soon as
    // the count is 4, and one that starts then notes 4 and waits for 5.
    ++releases;
  }
  waitCv.notify_all();
}

// Decides the answer to a request under dataMutex, which stays held through Route and SaveData.
// The request is logged first, so scripted and failing calls show up in Requests() as well.
FakeService::Impl::Outcome FakeService::Impl::Handle(const RecordedRequest& request) {
  std::lock_guard lock(dataMutex);
  requests.push_back(request);
  // Scripts are tried in the order they were added and the first that fits wins, so a narrow
  // pattern must be added before a broad one.
  for (auto& entry : scripts) {
    // Times of zero or less means no limit. With Times 2 the first two matching requests use this
    // entry, and the third falls through to a later script or to Route.
    if (entry.Scripted.Times > 0 && entry.Used >= entry.Scripted.Times) continue;
    if (entry.Method != "*" && entry.Method != request.Method) continue;
    if (!GlobMatch(entry.Pattern, request.Path)) continue;
    // With OnlyAuthorized a request without a valid token passes the script by, so Route gets to
    // answer it. This is tested before Used is raised, so such requests do not use up the script.
    if (entry.Scripted.OnlyAuthorized && !Authenticate(request)) continue;
    ++entry.Used;
    Outcome out;
    out.Kind = entry.Scripted.Kind;
    out.Sent = Reply{entry.Scripted.Status, entry.Scripted.Body, entry.Scripted.ContentType, entry.Scripted.Location};
    out.CutAfter = entry.Scripted.CutAfter;
    out.Delay = entry.Scripted.Delay;
    return out;
  }
  Outcome out;
  try {
    out.Sent = Route(request);
  } catch (const std::exception& e) {
    // An exception from Route becomes a 500 answer carrying its text, so the client still gets a
    // response and the handler thread is not disturbed.
    out.Sent = Reply::Error(500, "internal", e.what());
  }
  // Saved after each call that is not a GET, so kept data survives a process that ends without
  // Stop. Scripted answers return earlier and save nothing.
  if (options.KeepData && request.Method != "GET") SaveData();
  return out;
}

// Forty hex digits, which need no escaping in a header, a form or JSON.
std::string FakeService::Impl::RandomToken() {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 40; ++i) out += kHex[random() % 16];
  return out;
}

// The caller must hold dataMutex. The user id is not checked here; Authenticate refuses the token
// if there is no such user. The access token gets an end time, the refresh token has none and is
// good until it is erased.
TokenPair FakeService::Impl::IssueTokensLocked(int64_t userId) {
  TokenPair pair{RandomToken(), RandomToken()};
  accessTokens[pair.AccessToken] = {userId, false, std::chrono::system_clock::now() + options.TokenLifetime};
  refreshTokens[pair.RefreshToken] = userId;
  return pair;
}

Json FakeService::Impl::TokenReply(const TokenPair& pair) const {
  return Json{{"access_token", pair.AccessToken},
              {"token_type", "Bearer"},
              {"expires_in", options.TokenLifetime.count()},
              {"refresh_token", pair.RefreshToken},
              {"created_at", std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()}};
}

// Returns the user id behind a bearer token. The scheme must be written exactly "Bearer " and all
// that follows its seven characters is the token. It fails alike for an unknown token, one marked
// expired, one past its time and one whose user no longer exists. The caller must hold dataMutex.
std::optional<int64_t> FakeService::Impl::Authenticate(const RecordedRequest& request) {
  auto header = request.Header("Authorization");
  if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = accessTokens.find(header->substr(7));
  if (it == accessTokens.end() || it->second.Expired || it->second.ExpiresAt < std::chrono::system_clock::now())
    return std::nullopt;
  if (!data.FindUser(it->second.UserId)) return std::nullopt;
  return it->second.UserId;
}

// ---- FakeService ----

FakeService::FakeService(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
  // Start returns with the socket listening, so the port and the CA file are ready as soon as the
  // object exists. A failure leaves the constructor as an exception.
  impl_->Start();
}

FakeService::~FakeService() { Stop(); }

void FakeService::Stop() { impl_->Stop(); }
void FakeService::ReleaseWaits() { impl_->ReleaseWaits(); }

// Ends with a slash, so paths are appended without a leading one, in the same form that scripts
// and RequestsTo use.
std::string FakeService::BaseUrl() const {
  return "https://" + options_.Host + ":" + std::to_string(impl_->port) + "/";
}
uint16_t FakeService::Port() const { return impl_->port; }
std::string FakeService::CaFile() const { return impl_->caFile; }

// The trailing 0 is the use count that Handle compares with Times. Adding a script leaves earlier
// ones in force, and they are tried before it.
void FakeService::Script(const std::string& method, const std::string& pathPattern, Answer answer) {
  std::lock_guard lock(impl_->dataMutex);
  impl_->scripts.push_back({method, pathPattern, std::move(answer), 0});
}

void FakeService::ClearScripts() {
  std::lock_guard lock(impl_->dataMutex);
  impl_->scripts.clear();
}

// Returns a copy, so the caller can go through it while further requests are being logged.
std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& method, const std::string& pathPattern) const {
  std::lock_guard lock(impl_->dataMutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if ((method == "*" || r.Method == method) && GlobMatch(pathPattern, r.Path)) out.push_back(r);
  return out;
}

std::optional<RecordedRequest> FakeService::LastRequest() const {
  std::lock_guard lock(impl_->dataMutex);
  if (impl_->requests.empty()) return std::nullopt;
  return impl_->requests.back();
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->dataMutex);
  impl_->requests.clear();
}

// An address already known, for instance as someone's contact, is turned into an account and keeps
// its id and relations. Calling this again for the same address replaces the password and names.
int64_t FakeService::AddUser(const std::string& email, const std::string& password, const std::string& firstName,
                             const std::string& lastName) {
  std::lock_guard lock(impl_->dataMutex);
  auto& data = impl_->data;
  UserData& user = data.EnsurePerson(email, firstName, lastName);
  user.HasAccount = true;
  user.Password = password;
  user.FirstName = firstName;
  user.LastName = lastName;
  // The display name follows the new names on the primary address only; further addresses keep
  // theirs.
  for (auto& e : user.Emails)
    if (e.value("primary", false)) e["personal"] = firstName + " " + lastName;
  if (impl_->options.KeepData) impl_->SaveData();
  return user.Id;
}

TokenPair FakeService::IssueTokens(int64_t userId) {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->IssueTokensLocked(userId);
}

// Marks the token and keeps it in the map; an unknown token is ignored. The refresh token issued
// with it stays valid, so a client can be led through a refresh.
void FakeService::ExpireAccessToken(const std::string& accessToken) {
  std::lock_guard lock(impl_->dataMutex);
  auto it = impl_->accessTokens.find(accessToken);
  if (it != impl_->accessTokens.end()) it->second.Expired = true;
}

void FakeService::ExpireAllAccessTokens() {
  std::lock_guard lock(impl_->dataMutex);
  for (auto& [token, state] : impl_->accessTokens) state.Expired = true;
}

// Erases the refresh token only. An access token issued with it works until it expires.
void FakeService::RevokeRefreshToken(const std::string& refreshToken) {
  std::lock_guard lock(impl_->dataMutex);
  impl_->refreshTokens.erase(refreshToken);
}

// Goes through Authenticate with a made-up request, so the answer follows the same rules as a real
// call, the existence of the user included. The probe is not logged.
bool FakeService::AccessTokenValid(const std::string& accessToken) const {
  RecordedRequest probe;
  probe.Headers.emplace_back("Authorization", "Bearer " + accessToken);
  std::lock_guard lock(impl_->dataMutex);
  return impl_->Authenticate(probe).has_value();
}

bool FakeService::RefreshTokenValid(const std::string& refreshToken) const {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->refreshTokens.count(refreshToken) > 0;
}

// Runs fn with dataMutex held, so requests see either none or all of its changes. Nothing is saved
// here: with KeepData the changes reach the file at the next save, at the latest in Stop.
void FakeService::WithData(const std::function<void(ServiceData&)>& fn) {
  std::lock_guard lock(impl_->dataMutex);
  fn(impl_->data);
}

// Takes its id from the same counter as people, addresses and notifications. A device id added
// twice gives two records, and the user id is not checked.
int64_t FakeService::AddInstallation(const std::string& deviceId, int64_t userId) {
  std::lock_guard lock(impl_->dataMutex);
  int64_t id = impl_->data.NextId++;
  impl_->data.Installations.push_back(Json{{"id", id},
                                           {"device_id", deviceId},
                                           {"user_id", userId},
                                           {"channels", Json::array({"installation_" + deviceId})}});
  return id;
}

// Performs an API call as a user without the network. It calls Route directly, so scripts do not
// apply and the call is not added to the request log by Handle. The path is given without a
// leading slash and may carry a query.
FakeService::ActReply FakeService::ActAs(int64_t userId, const std::string& method, const std::string& path,
                                         const Json& body) {
  std::lock_guard lock(impl_->dataMutex);
  const TokenPair pair = impl_->IssueTokensLocked(userId);
  RecordedRequest request;
  request.Method = method;
  request.Target = "/" + path;
  const size_t query = path.find('?');
  // Without a "?" query is npos and substr takes the whole path.
  request.Path = path.substr(0, query);
  if (query != std::string::npos) request.Query = path.substr(query + 1);
  request.Headers = {{"Authorization", "Bearer " + pair.AccessToken}, {"Content-Type", "application/json"}};
  if (!body.is_null()) request.Body = body.dump();
  Reply reply;
  // Caught as in Handle. It also makes sure that the temporary tokens below are removed when Route
  // throws.
  try {
    reply = impl_->Route(request);
  } catch (const std::exception& e) {
    reply = Reply::Error(500, "internal", e.what());
  }
  // The token served this one call.
  impl_->accessTokens.erase(pair.AccessToken);
  impl_->refreshTokens.erase(pair.RefreshToken);
  if (impl_->options.KeepData && method != "GET") impl_->SaveData();
  ActReply out;
  out.Status = reply.Status;
  if (!reply.Body.empty()) {
    out.Body = Json::parse(reply.Body, nullptr, false);
    // Text that is not JSON is turned into null, so callers meet the same value for no body and
    // for an unreadable one; Status still tells how the call went.
    if (out.Body.is_discarded()) out.Body = Json();
  }
  return out;
}

// An unknown user is ignored. An id given by the caller is kept, otherwise one is drawn from
// NextId. _seq rises with each notification across all users, so it gives their order even when
// ids are chosen freely.
void FakeService::AddNotification(int64_t userId, Json notification) {
  std::lock_guard lock(impl_->dataMutex);
  auto* user = impl_->data.FindUser(userId);
  if (!user) return;
  if (!notification.contains("id")) notification["id"] = impl_->data.NextId++;
  notification["_seq"] = ++impl_->data.NotificationClock;
  user->Notifications.push_back(std::move(notification));
}

// Looks at the main address and each listed one, ignoring case. The scan returns the first person
// that fits, or nullptr. The pointer leads into Users and holds until that person is removed.
UserData* ServiceData::FindUserByEmail(const std::string& email) {
  for (auto& [id, user] : Users) {
    if (Lower(user.Email) == Lower(email)) return &user;
    for (const auto& e : user.Emails)
      if (Lower(e.value("address", "")) == Lower(email)) return &user;
  }
  return nullptr;
}

UserData* ServiceData::FindUser(int64_t id) {
  auto it = Users.find(id);
  return it == Users.end() ? nullptr : &it->second;
}

// Finds a person by any address or creates one without an account. A known person is returned
// unchanged and the names passed in are ignored, so a caller that wants them set must do so
// itself, as AddUser does.
UserData& ServiceData::EnsurePerson(const std::string& email, const std::string& firstName,
                                    const std::string& lastName, const std::string& companyName) {
  if (UserData* known = FindUserByEmail(email)) return *known;
  UserData person;
  person.Id = NextId++;
  person.HasAccount = false;
  person.Status = "";
  person.Email = email;
  person.FirstName = firstName;
  person.LastName = lastName;
  person.CompanyName = companyName;
  // The address record draws an id from the same counter: if NextId is 10, the person becomes 10,
  // the address 11, and NextId ends at 12.
  person.Emails.push_back(Json{{"id", NextId++},
                               {"primary", true},
                               {"address", email},
                               {"personal", firstName + (lastName.empty() ? "" : " " + lastName)},
                               {"email_servers", Json::array()}});
  int64_t id = person.Id;
  Users[id] = std::move(person);
  return Users[id];
}

namespace {

// Lets only entries marked "public" through, so private keys stored with a user do not get into
// the records built below. An entry without a key_type is left out as well.
Json PublicKeys(const UserData& user) {
  Json keys = Json::array();
  for (const auto& k : user.Keys)
    if (k.value("key_type", "") == "public") keys.push_back(k);
  return keys;
}

Json Avatar(const UserData& user) {
  if (!user.HasAccount) return Json{{"default", ""}, {"thumb", ""}, {"small", 0}, {"medium", ""}, {"original", ""}};
  return Json{{"default", "https://avatars.invalid/default.png"},
              {"thumb", "https://avatars.invalid/thumb.png"},
              {"small", 48},
              {"medium", "https://avatars.invalid/medium.png"},
              {"original", "https://avatars.invalid/original.png"}};
}

// Contacts is a JSON object, whose keys are strings, so person 12 is stored under "12".
// ContactRecord turns the key back into a number with std::stoll.
std::string Key(int64_t id) { return std::to_string(id); }

// Reads one direction only: whether user lists other as a friend. Whether other lists user is a
// separate entry in the other person's Contacts.
bool IsFriend(const UserData& user, int64_t other) {
  auto it = user.Contacts.find(Key(other));
  return it != user.Contacts.end() && it->value("status", "") == "friend";
}

// Trust counters of a person: how many friends trust the person fully, and
// how many of the person's friends the person trusts partially and fully.
Json TrustStats(const std::map<int64_t, UserData>& users, const UserData& person) {
  // A test can set the numbers outright; nothing is counted then.
  if (person.TrustedOverride) return *person.TrustedOverride;
  int64_t trustedBy = 0, partially = 0, fully = 0;
  // These entries lie with the other people, so all users are scanned; the two counts after it
  // come from the person's own entries. If A lists friend B with full trust, B gains one in
  // fully_trusted_by and A one in fully_trusts.
  for (const auto& [id, other] : users) {
    auto it = other.Contacts.find(Key(person.Id));
    if (it != other.Contacts.end() && it->value("status", "") == "friend" && it->value("trust_level", "") == "full")
      ++trustedBy;
  }
  for (const auto& [key, relation] : person.Contacts.items()) {
    if (relation.value("status", "") != "friend") continue;
    std::string level = relation.value("trust_level", "");
    if (level == "partial") ++partially;
    if (level == "full") ++fully;
  }
  return Json{{"fully_trusted_by", trustedBy}, {"partially_trusts", partially}, {"fully_trusts", fully}};
}

}  // namespace

// A person's record without a viewer, so the fields of a relation stay empty. It leaves
// mutual_contacts empty too, which lets ContactRecord nest these records without recursion.
Json ServiceData::KtlUserRecord(const UserData& user) const {
  return Json{{"id", user.Id},
              {"ktl_user", user.HasAccount},
              {"service_id", user.HasAccount ? "ktl-" + std::to_string(user.Id) : std::string()},
              {"avatar_urls", Avatar(user)},
              {"first_name", user.FirstName},
              {"last_name", user.LastName},
              {"company_name", user.CompanyName},
              {"status", user.Status},
              {"primary_email_address", user.Email},
              {"emails", user.Emails},
              {"invited_at", ""},
              {"expires_at", ""},
              {"accepted_at", ""},
              {"blocked_at", ""},
              {"requested_at", ""},
              {"keys", PublicKeys(user)},
              {"invites", Json::array()},
              {"trusted", TrustStats(Users, user)},
              {"trust_level", ""},
              {"mutual_contacts", Json::array()},
              {"verification_links", user.Sites},
              {"otp", user.Otp}};
}

// Describes person as viewer sees them, with status, dates and trust level taken from the viewer's
// own entry. Without such an entry the result is null, which callers must expect.
Json ServiceData::ContactRecord(const UserData& viewer, const UserData& person) const {
  auto it = viewer.Contacts.find(Key(person.Id));
  if (it == viewer.Contacts.end()) return Json();
  const Json& relation = *it;
  const std::string status = relation.value("status", "");
  const bool friends = status == "friend";
  // Addresses and keys are shown to friends only.
  Json mutual = Json::array();
  // Mutual contacts are worked out for friends and for status "requested" only. If viewer 1 has
  // friends 2 and 3, and person 2 has friend 3, the record of 2 lists 3. Entries whose person is
  // not in Users are skipped.
  if (friends || status == "requested") {
    for (const auto& [key, r] : viewer.Contacts.items()) {
      if (r.value("status", "") != "friend") continue;
      auto other = Users.find(std::stoll(key));
      if (other != Users.end() && other->first != person.Id && IsFriend(person, other->first))
        mutual.push_back(KtlUserRecord(other->second));
    }
  }
  return Json{{"id", person.Id},
              {"ktl_user", person.HasAccount},
              {"service_id", person.HasAccount ? "ktl-" + std::to_string(person.Id) : std::string()},
              {"avatar_urls", Avatar(person)},
              {"first_name", person.FirstName},
              {"last_name", person.LastName},
              {"company_name", person.CompanyName},
              // The not-invited kind's people carry the status the program
              // lists them under.
              {"status", status == "not_invited" ? std::string("not-invited") : status},
              {"email", person.Email},
              {"emails", friends ? person.Emails : Json::array()},
              {"invited_at", relation.value("invited_at", "")},
              {"expires_at", relation.value("expires_at", "")},
              {"requested_at", relation.value("requested_at", "")},
              {"blocked_at", relation.value("blocked_at", "")},
              {"accepted_at", relation.value("accepted_at", "")},
              {"keys", friends ? PublicKeys(person) : Json::array()},
              {"trusted", TrustStats(Users, person)},
              {"trust_level", relation.value("trust_level", "")},
              {"mutual_contacts", mutual},
              {"verification_links", friends ? person.Sites : Json::array()}};
}

// ---- kept data ----

std::string FakeService::Impl::DataFile() const {
  // An empty name means that nothing is kept; SaveData and LoadData both return on it.
  if (!options.KeepData || workDir.empty()) return "";
  return (std::filesystem::path(workDir) / "service-data.json").string();
}

namespace {

// The counterpart of UserFromJson. A field has to appear in both under the same key, or its value
// is lost at the next start.
Json UserToJson(const UserData& u) {
  return Json{{"id", u.Id},           {"has_account", u.HasAccount}, {"email", u.Email},
              {"password", u.Password}, {"first_name", u.FirstName},  {"last_name", u.LastName},
              {"company_name", u.CompanyName}, {"status", u.Status},  {"otp", u.Otp},
              {"otp_code", u.OtpCode}, {"verification_code", u.VerificationCode}, {"verified", u.Verified},
              {"rid", u.Rid},         {"emails", u.Emails},           {"sites", u.Sites},
              {"keys", u.Keys},       {"email_servers", u.EmailServers}, {"contacts", u.Contacts},
              {"notifications", u.Notifications}, {"one_time_tokens", u.OneTimeTokens}};
}

// Each missing key gets a default, so a file written by hand may give only a few of them. A key
// that is present with the wrong type still throws.
UserData UserFromJson(const Json& j) {
  UserData u;
  u.Id = j.value("id", int64_t{0});
  u.HasAccount = j.value("has_account", true);
  u.Email = j.value("email", "");
  u.Password = j.value("password", "");
  u.FirstName = j.value("first_name", "");
  u.LastName = j.value("last_name", "");
  u.CompanyName = j.value("company_name", "");
  u.Status = j.value("status", "");
  u.Otp = j.value("otp", false);
  u.OtpCode = j.value("otp_code", std::string(kOneTimeCode));
  u.VerificationCode = j.value("verification_code", std::string(kVerificationCode));
  u.Verified = j.value("verified", false);
  u.Rid = j.value("rid", "");
  u.Emails = j.value("emails", Json::array());
  u.Sites = j.value("sites", Json::array());
  u.Keys = j.value("keys", Json::array());
  u.EmailServers = j.value("email_servers", Json::array());
  u.Contacts = j.value("contacts", Json::object());
  u.Notifications = j.value("notifications", Json::array());
  u.OneTimeTokens = j.value("one_time_tokens", std::vector<std::string>{});
  return u;
}

}  // namespace

// Writes the complete state each time; the caller must hold dataMutex. Failures to open, write or
// rename end it quietly and leave the previous file as it was.
void FakeService::Impl::SaveData() {
  std::string file = DataFile();
  if (file.empty()) return;
  Json users = Json::array();
  for (const auto& [id, u] : data.Users) users.push_back(UserToJson(u));
  Json access = Json::object();
  // Times are stored as whole seconds since the epoch, so a reloaded token may expire up to a
  // second earlier than before.
  for (const auto& [token, state] : accessTokens)
    access[token] = Json{{"user_id", state.UserId},
                         {"expired", state.Expired},
                         {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                            state.ExpiresAt.time_since_epoch())
                                            .count()}};
  Json refresh = Json::object();
  for (const auto& [token, userId] : refreshTokens) refresh[token] = userId;
  Json doc{{"users", users},
           {"installations", data.Installations},
           {"providers", data.Providers},
           {"encrypted_emails", data.EncryptedEmails},
           {"next_id", data.NextId},
           {"notification_clock", data.NotificationClock},
           {"access_tokens", access},
           {"refresh_tokens", refresh}};
  // Written whole and then renamed, so a start never reads half a file; for
  // the user only, as it holds passwords and tokens.
  // A file left in the temporary's place may be open elsewhere, so it is
  // removed and a new one made, the owner's only from its first byte.
  std::string temp = file + ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something has taken the name since the unlink, so no existing
  // file is written to.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = doc.dump(1);
  bool written = true;
  // A write may take only part of the text: of 10000 bytes perhaps 4096 first and 5904 in the next
  // round. An interrupted call is repeated, while any other error or a zero result ends the loop
  // as failed.
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // The result of close counts too, as some file systems report a failed write only there.
  // Renaming in that case would put a damaged file over a good one.
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return;
  }
  std::error_code renamed;
  // The form with an error code does not throw, so a failed rename does not turn an answered
  // request into an exception.
  std::filesystem::rename(temp, file, renamed);
  if (renamed) ::unlink(temp.c_str());
}

// Replaces the state with the saved one; Start calls it before the server listens.
void FakeService::Impl::LoadData() {
  std::string file = DataFile();
  if (file.empty()) return;
  std::ifstream in(file);
  // No file yet is the normal first start, and the built-in catalogue stays in place.
  if (!in) return;
  Json doc = Json::parse(in, nullptr, false);
  // Stops the start and does not go on with empty data, because the next save would then replace
  // the file that could not be read.
  if (!doc.is_object()) throw std::runtime_error("fake service: the data file cannot be read: " + file);
  const Json users = doc.value("users", Json::array());
  const Json access = doc.value("access_tokens", Json::object());
  const Json refresh = doc.value("refresh_tokens", Json::object());
  data.Users.clear();
  for (const auto& u : users) {
    UserData user = UserFromJson(u);
    // Filed under the id inside the record, so if two records share an id the later one wins.
    data.Users[user.Id] = std::move(user);
  }
  data.Installations = doc.value("installations", Json::array());
  // If the key is missing, the catalogue from the constructor is kept.
  data.Providers = doc.value("providers", data.Providers);
  data.EncryptedEmails = doc.value("encrypted_emails", Json::array());
  // The counter is restored with the data, so that new ids do not run into ids already given out.
  data.NextId = doc.value("next_id", data.NextId);
  data.NotificationClock = doc.value("notification_clock", int64_t{0});
  // Tokens come back with their expiry, so a client that kept its tokens goes on after a restart
  // without a new login. A missing expires_at is read as 0, which is 1970, and the token counts as
  // expired.
  accessTokens.clear();
  for (const auto& [token, state] : access.items())
    accessTokens[token] = {state.value("user_id", int64_t{0}), state.value("expired", false),
                           std::chrono::system_clock::time_point(
                               std::chrono::seconds(state.value("expires_at", int64_t{0})))};
  refreshTokens.clear();
  for (const auto& [token, userId] : refresh.items())
    refreshTokens[token] = userId.get<int64_t>();
}

}  // namespace fake_service

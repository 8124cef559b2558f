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
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fake_service/fake_service_impl.h"

namespace fake_service {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fake service: command failed: " + command);
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// Makes the test CA and the server certificate with the openssl tool.
void MakeCertificates(const std::string& dir, Options::Certificate kind, std::string& caFile, std::string& certFile,
                      std::string& keyFile) {
  namespace fs = std::filesystem;
  caFile = (fs::path(dir) / "ca.crt").string();
  certFile = (fs::path(dir) / "server.crt").string();
  keyFile = (fs::path(dir) / "server.key").string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string caKey = (fs::path(dir) / "ca.key").string();
  Run("openssl req -x509" + ec + " -keyout " + Quote(caKey) + " -out " + Quote(caFile) +
      " -days 3 -subj '/CN=Kestrelle Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'" + quiet);
  if (kind == Options::Certificate::SelfSigned) {
    Run("openssl req -x509" + ec + " -keyout " + Quote(keyFile) + " -out " + Quote(certFile) +
        " -days 3 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost'" + quiet);
    return;
  }
  std::string san = kind == Options::Certificate::WrongHost ? "DNS:service.invalid" : "IP:127.0.0.1,DNS:localhost";
  std::string ext = (fs::path(dir) / "server.ext").string();
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  std::string csr = (fs::path(dir) / "server.csr").string();
  Run("openssl req" + ec + " -keyout " + Quote(keyFile) + " -out " + Quote(csr) + " -subj '/CN=" +
      (kind == Options::Certificate::WrongHost ? std::string("service.invalid") : std::string("127.0.0.1")) + "'" +
      quiet);
  Run("openssl x509 -req -in " + Quote(csr) + " -CA " + Quote(caFile) + " -CAkey " + Quote(caKey) +
      " -CAcreateserial -out " + Quote(certFile) + " -days 3 -extfile " + Quote(ext) + quiet);
}

void DropConnection(Poco::Net::HTTPServerRequest& request) {
  auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
  ::shutdown(impl.socket().impl()->sockfd(), SHUT_RDWR);
}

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
    recorded.Path = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    for (const auto& [name, value] : request) recorded.Headers.emplace_back(name, value);
    Poco::StreamCopier::copyToString(request.stream(), recorded.Body);

    FakeService::Impl::Outcome outcome = impl_.Handle(recorded);
    response.setKeepAlive(false);
    if (outcome.Kind == Answer::Mode::Reply && outcome.Delay.count() > 0) impl_.Wait(outcome.Delay);
    if (outcome.Kind == Answer::Mode::Drop) {
      if (outcome.Delay.count() > 0) impl_.Wait(outcome.Delay);
      DropConnection(request);
      return;
    }
    response.setStatus(std::to_string(outcome.Sent.Status));
    response.setReason(Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(outcome.Sent.Status)));
    if (!outcome.Sent.ContentType.empty()) response.setContentType(outcome.Sent.ContentType);
    const std::string& body = outcome.Sent.Body;
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = response.send();
    if (outcome.Kind == Answer::Mode::Reply) {
      out << body;
      out.flush();
      return;
    }
    size_t cut = std::min(outcome.CutAfter, body.size());
    out.write(body.data(), static_cast<std::streamsize>(cut));
    out.flush();
    if (outcome.Kind == Answer::Mode::Stall) impl_.Wait(outcome.Delay);
    DropConnection(request);
  }

 private:
  FakeService::Impl& impl_;
};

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
std::vector<std::pair<std::string, std::string>> ParsePairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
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

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (Lower(n) == Lower(name)) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Form() const { return ParsePairs(Body); }

std::vector<std::string> RecordedRequest::FormValues(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Form())
    if (k == key) out.push_back(v);
  return out;
}

std::optional<std::string> RecordedRequest::QueryParam(const std::string& name) const {
  for (const auto& [k, v] : ParsePairs(Query))
    if (k == name) return v;
  return std::nullopt;
}

Json RecordedRequest::JsonBody() const { return Json::parse(Body, nullptr, false); }

bool GlobMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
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
  return p == pattern.size();
}

// ---- Impl ----

namespace {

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

FakeService::Impl::~Impl() { Stop(); }

void FakeService::Impl::Start() {
  static std::once_flag sslOnce;
  std::call_once(sslOnce, [] { Poco::Net::initializeSSL(); });
  namespace fs = std::filesystem;
  workDir = options.WorkDir;
  if (workDir.empty()) {
    std::string templ = (fs::temp_directory_path() / "kestrelle-fake-service-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("fake service: cannot make a temporary folder");
    workDir = templ;
    ownsWorkDir = true;
  } else {
    fs::create_directories(workDir);
  }
  MakeCertificates(workDir, options.Cert, caFile, certFile, keyFile);
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::SERVER_USE, keyFile, certFile, "", Poco::Net::Context::VERIFY_NONE);
  Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress(options.Host, options.Port), 64, context);
  port = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(32);
  params->setMaxQueued(64);
  params->setKeepAlive(false);
  pool = std::make_unique<Poco::ThreadPool>(2, 40);
  server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool, socket, params);
  server->start();
}

void FakeService::Impl::Stop() {
  if (stopping.exchange(true)) return;
  {
    std::lock_guard lock(waitMutex);
  }
  waitCv.notify_all();
  if (server) server->stopAll(true);
  if (pool) pool->joinAll();
  server.reset();
  if (ownsWorkDir) {
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
  }
}

void FakeService::Impl::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(waitMutex);
  if (delay.count() <= 0)
    waitCv.wait(lock, [&] { return stopping.load(); });
  else
    waitCv.wait_for(lock, delay, [&] { return stopping.load(); });
}

FakeService::Impl::Outcome FakeService::Impl::Handle(const RecordedRequest& request) {
  std::lock_guard lock(dataMutex);
  requests.push_back(request);
  for (auto& entry : scripts) {
    if (entry.Scripted.Times > 0 && entry.Used >= entry.Scripted.Times) continue;
    if (entry.Method != "*" && entry.Method != request.Method) continue;
    if (!GlobMatch(entry.Pattern, request.Path)) continue;
    if (entry.Scripted.OnlyAuthorized && !Authenticate(request)) continue;
    ++entry.Used;
    Outcome out;
    out.Kind = entry.Scripted.Kind;
    out.Sent = Reply{entry.Scripted.Status, entry.Scripted.Body, entry.Scripted.ContentType};
    out.CutAfter = entry.Scripted.CutAfter;
    out.Delay = entry.Scripted.Delay;
    return out;
  }
  Outcome out;
  try {
    out.Sent = Route(request);
  } catch (const std::exception& e) {
    out.Sent = Reply::Error(500, "internal", e.what());
  }
  return out;
}

std::string FakeService::Impl::RandomToken() {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 40; ++i) out += kHex[random() % 16];
  return out;
}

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
  impl_->Start();
}

FakeService::~FakeService() { Stop(); }

void FakeService::Stop() { impl_->Stop(); }

std::string FakeService::BaseUrl() const {
  return "https://" + options_.Host + ":" + std::to_string(impl_->port) + "/";
}
uint16_t FakeService::Port() const { return impl_->port; }
std::string FakeService::CaFile() const { return impl_->caFile; }

void FakeService::Script(const std::string& method, const std::string& pathPattern, Answer answer) {
  std::lock_guard lock(impl_->dataMutex);
  impl_->scripts.push_back({method, pathPattern, std::move(answer), 0});
}

void FakeService::ClearScripts() {
  std::lock_guard lock(impl_->dataMutex);
  impl_->scripts.clear();
}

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

int64_t FakeService::AddUser(const std::string& email, const std::string& password, const std::string& firstName,
                             const std::string& lastName) {
  std::lock_guard lock(impl_->dataMutex);
  auto& data = impl_->data;
  UserData user;
  user.Id = data.NextId++;
  user.Email = email;
  user.Password = password;
  user.FirstName = firstName;
  user.LastName = lastName;
  user.Emails.push_back(Json{{"id", data.NextId++},
                             {"primary", true},
                             {"address", email},
                             {"personal", (firstName + " " + lastName)},
                             {"email_servers", Json::array()}});
  int64_t id = user.Id;
  data.Users[id] = std::move(user);
  return id;
}

TokenPair FakeService::IssueTokens(int64_t userId) {
  std::lock_guard lock(impl_->dataMutex);
  return impl_->IssueTokensLocked(userId);
}

void FakeService::ExpireAccessToken(const std::string& accessToken) {
  std::lock_guard lock(impl_->dataMutex);
  auto it = impl_->accessTokens.find(accessToken);
  if (it != impl_->accessTokens.end()) it->second.Expired = true;
}

void FakeService::ExpireAllAccessTokens() {
  std::lock_guard lock(impl_->dataMutex);
  for (auto& [token, state] : impl_->accessTokens) state.Expired = true;
}

void FakeService::RevokeRefreshToken(const std::string& refreshToken) {
  std::lock_guard lock(impl_->dataMutex);
  impl_->refreshTokens.erase(refreshToken);
}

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

void FakeService::WithData(const std::function<void(ServiceData&)>& fn) {
  std::lock_guard lock(impl_->dataMutex);
  fn(impl_->data);
}

void FakeService::AddNotification(int64_t userId, Json notification) {
  std::lock_guard lock(impl_->dataMutex);
  auto* user = impl_->data.FindUser(userId);
  if (!user) return;
  if (!notification.contains("id")) notification["id"] = impl_->data.NextId++;
  notification["_seq"] = ++impl_->data.NotificationClock;
  user->Notifications.push_back(std::move(notification));
}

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

Json UserData::ToKtlUser() const {
  Json publicKeys = Json::array();
  for (const auto& k : Keys)
    if (k.value("key_type", "") == "public") publicKeys.push_back(k);
  return Json{{"id", Id},
              {"ktl_user", KtlUser},
              {"service_id", "ktl-" + std::to_string(Id)},
              {"avatar_urls",
               {{"default", "https://avatars.invalid/default.png"},
                {"thumb", "https://avatars.invalid/thumb.png"},
                {"small", 48},
                {"medium", "https://avatars.invalid/medium.png"},
                {"original", "https://avatars.invalid/original.png"}}},
              {"first_name", FirstName},
              {"last_name", LastName},
              {"company_name", CompanyName},
              {"status", Status},
              {"primary_email_address", Email},
              {"emails", Emails},
              {"invited_at", ""},
              {"expires_at", ""},
              {"accepted_at", ""},
              {"blocked_at", ""},
              {"requested_at", ""},
              {"keys", publicKeys},
              {"invites", Json::array()},
              {"trusted",
               {{"fully_trusted_by", FullyTrustedBy}, {"partially_trusts", PartiallyTrusts}, {"fully_trusts", FullyTrusts}}},
              {"trust_level", ""},
              {"mutual_contacts", Json::array()},
              {"verification_links", Sites},
              {"otp", Otp}};
}

}  // namespace fake_service

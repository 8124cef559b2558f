#include "framework/crash_report.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "base/logs.h"
#include "framework/session.h"
#include "platform/curl_init.h"
#include "platform/https.h"

// ---------------------------------------------------------------------------
// Throw-site stacks. By the time a handler's exception reaches the server the
// frames that raised it are gone, so while crash reporting is on every throw
// from this program records its return addresses (no symbols are looked up)
// in a per-thread slot, keyed by the exception object; the symbols are
// resolved only when a failure is reported. While reporting is off a throw
// costs what it costs without the hook but for a flag and a slot read (a
// 64-frame backtrace is several times a throw's own cost); the stack of a
// failure is then the catching frame's.
namespace {

constexpr int kMaxFrames = 64;

struct ThrowSite {
  const void* object;
  void* frames[kMaxFrames];
  int count;
  void* caller;  // the return address into the code that threw
};
thread_local ThrowSite t_throw_site;  // zero-initialised: no per-thread constructor on the throw path

std::atomic<bool> g_capture_throws{false};

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// backtrace() loads the unwinder on its first call; do that when capture is
// switched on rather than inside the first throw.
void LoadUnwinder() {
  static const int loaded = [] {
    void* frame[1];
    return backtrace(frame, 1);
  }();
  (void)loaded;  // only the first call's side effect matters
}

void CaptureThrows(bool on) {
  if (on) LoadUnwinder();
  g_capture_throws.store(on, std::memory_order_relaxed);
}

}  // namespace

namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  const CxaThrow real = RealThrow();
  if (real == nullptr) std::abort();  // no C++ runtime to hand the throw to
  if (g_capture_throws.load(std::memory_order_relaxed)) {
    t_throw_site.object = object;
    t_throw_site.caller = __builtin_return_address(0);
    t_throw_site.count = backtrace(t_throw_site.frames, kMaxFrames);
  } else if (t_throw_site.object != nullptr) {
    // A slot filled while capture was on must not be taken for this throw
    // when the new exception happens to sit at the old one's address.
    t_throw_site.object = nullptr;
  }
  real(object, type, destructor);
  __builtin_unreachable();
}
}

namespace framework {
namespace {

struct Symbolized {
  std::string module;
  uintptr_t offset = 0;
  std::string location;  // "file:line" or empty
};

std::atomic<bool> g_symbolize{true};

// Resolves module offsets to "file:line" with addr2line, one run per module.
void ResolveWithAddr2line(const std::string& module, std::vector<Symbolized*>& frames) {
  if (frames.empty() || !g_symbolize.load() || access(module.c_str(), R_OK) != 0) return;
  std::vector<std::string> args = {"-e", module};
  for (auto* f : frames) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(f->offset));
    args.emplace_back(buf);
  }
  try {
    Poco::Pipe out;
    Poco::ProcessHandle ph = Poco::Process::launch("addr2line", args, nullptr, &out, nullptr);
    Poco::PipeInputStream in(out);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line) && i < frames.size()) {
      size_t blank = line.find(' ');
      if (blank != std::string::npos) line.resize(blank);  // "(discriminator n)"
      if (line.rfind("??", 0) != 0 && line.find(":?") == std::string::npos && line.find(":0") + 2 != line.size()) {
        frames[i]->location = line;
      }
      ++i;
    }
    ph.wait();
  } catch (...) {
    // No addr2line: the module offsets stand in for the lines.
  }
}

std::vector<std::string> Symbolize(void* const* addresses, int count) {
  std::vector<Symbolized> frames(static_cast<size_t>(count));
  std::map<std::string, std::vector<Symbolized*>> by_module;
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&Symbolize), &self);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  for (int i = 0; i < count; ++i) {
    // A return address points after the call; step back into it.
    uintptr_t addr = reinterpret_cast<uintptr_t>(addresses[i]) - 1;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_fbase == nullptr) {
      frames[static_cast<size_t>(i)].module = "?";
      frames[static_cast<size_t>(i)].offset = addr;
      continue;
    }
    std::string module = info.dli_fname ? info.dli_fname : "";
    if (info.dli_fbase == self.dli_fbase || module.empty()) module = exe_path;
    frames[static_cast<size_t>(i)].module = module;
    frames[static_cast<size_t>(i)].offset = addr - reinterpret_cast<uintptr_t>(info.dli_fbase);
    by_module[module].push_back(&frames[static_cast<size_t>(i)]);
  }
  for (auto& [module, list] : by_module) ResolveWithAddr2line(module, list);
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (!f.location.empty()) {
      out.push_back(f.location);
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<size_t>(f.offset));
      out.push_back(f.module + buf);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The Sentry-protocol client: a queue drained by one delivery thread.
class SentryClient {
 public:
  ~SentryClient() { Stop(); }

  void Start(SentryDsn dsn) {
    Stop();
    std::lock_guard<std::mutex> lock(mu_);
    dsn_ = std::move(dsn);
    stop_ = false;
    abort_delivery_ = false;
    enabled_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      enabled_ = false;
      queue_.clear();
      abort_delivery_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  void SetTag(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    tags_[key] = value;
  }

  std::string Capture(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_ || queue_.size() >= kMaxQueued) return "";
    const std::string id = RandomHexId(16);
    nlohmann::json event = {
        {"event_id", id},
        {"timestamp", static_cast<double>(std::time(nullptr))},
        {"platform", "native"},
        {"level", "error"},
        {"logger", "kestrelle"},
        {"message", {{"formatted", message}}},
        {"tags", tags_},
        {"sdk", {{"name", "kestrelle.native"}, {"version", conf::Config.Version}}},
    };
    queue_.push_back({id, DumpJson(event)});
    cv_.notify_all();
    return id;
  }

  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
  }

 private:
  static constexpr size_t kMaxQueued = 100;
  struct Pending {
    std::string id, body;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      const SentryDsn dsn = dsn_;
      lock.unlock();
      Deliver(dsn, next);
      lock.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
    busy_ = false;
    idle_cv_.notify_all();
  }

  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
  // A delivery in progress ends when the client stops: a service that
  // stalls must not hold the quit for the delivery's whole time limit.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SentryClient*>(self)->abort_delivery_.load() ? 1 : 0;
  }

  void Deliver(const SentryDsn& dsn, const Pending& event) {
    platform::HttpsPolicy policy;
    policy.allowPlainHttp = dsn.Scheme == "http";  // the DSN names the protocol
    policy.timeout = std::chrono::seconds(30);
    auto handle = platform::NewHttpsHandle(policy);
    if (handle.err) {
      std::cerr << "[sentry] event " << event.id << " not delivered: " << handle.err.message() << "\n";
      return;
    }
    CURL* curl = handle.value.get();
    const std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=kestrelle.native/" +
                             conf::Config.Version + ", sentry_key=" + dsn.PublicKey;
    platform::CurlHeaders headers;
    if (!headers.Append("Content-Type: application/json") || !headers.Append(auth)) {
      std::cerr << "[sentry] event " << event.id << " not delivered: out of memory\n";
      return;
    }
    const std::string url = dsn.StoreUrl();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, event.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(event.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SentryClient::Discard);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SentryClient::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The client's own diagnostics go to standard error, never to the log.
    if (rc != CURLE_OK) {
      std::cerr << "[sentry] event " << event.id << " not delivered: " << curl_easy_strerror(rc) << "\n";
    } else if (status < 200 || status >= 300) {
      std::cerr << "[sentry] event " << event.id << " refused with status " << status << "\n";
    } else {
      std::cerr << "[sentry] event " << event.id << " delivered\n";
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Pending> queue_;
  std::map<std::string, std::string> tags_;
  SentryDsn dsn_;
  bool stop_ = true, enabled_ = false, busy_ = false;
  std::atomic<bool> abort_delivery_{false};
  std::thread thread_;
};

SentryClient& Client() {
  static SentryClient client;
  return client;
}

}  // namespace

std::string SentryDsn::StoreUrl() const {
  std::string url = Scheme + "://" + Host;
  if (Port != 0) url += ":" + std::to_string(Port);
  return url + PathPrefix + "/api/" + ProjectId + "/store/";
}

ktl::Result<SentryDsn> ParseSentryDsn(const std::string& text) {
  SentryDsn dsn;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return ktl::Error("invalid DSN: missing scheme");
  dsn.Scheme = text.substr(0, scheme_end);
  if (dsn.Scheme != "http" && dsn.Scheme != "https") return ktl::Error("invalid DSN: unsupported scheme " + dsn.Scheme);
  std::string rest = text.substr(scheme_end + 3);
  size_t at = rest.find('@');
  if (at == std::string::npos || at == 0) return ktl::Error("invalid DSN: missing public key");
  dsn.PublicKey = rest.substr(0, at);
  size_t colon = dsn.PublicKey.find(':');  // an old-style secret part is ignored
  if (colon != std::string::npos) dsn.PublicKey.resize(colon);
  rest = rest.substr(at + 1);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return ktl::Error("invalid DSN: missing project id");
  std::string hostport = rest.substr(0, slash);
  std::string path = rest.substr(slash);
  size_t last = path.rfind('/');
  dsn.ProjectId = path.substr(last + 1);
  dsn.PathPrefix = path.substr(0, last);
  if (dsn.ProjectId.empty() || dsn.ProjectId.find_first_not_of("0123456789") != std::string::npos) {
    return ktl::Error("invalid DSN: invalid project id");
  }
  size_t pc = hostport.rfind(':');
  if (pc != std::string::npos && hostport.find(']', pc) == std::string::npos) {
    const std::string port = hostport.substr(pc + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
      return ktl::Error("invalid DSN: invalid port");
    }
    dsn.Port = std::stoi(port);
    hostport.resize(pc);
  }
  if (hostport.empty()) return ktl::Error("invalid DSN: empty host");
  dsn.Host = hostport;
  return dsn;
}

ktl::Error InitSentry(const std::string& dsn_text) {
  if (dsn_text.empty()) {
    CaptureThrows(false);
    Client().Stop();
    base::logs::Info("Crash reporting is off: no DSN configured.");
    return {};
  }
  auto dsn = ParseSentryDsn(dsn_text);
  if (dsn.err) return dsn.err;
  platform::InitCurlOnce();
  Client().Start(dsn.value);
  CaptureThrows(true);
  base::logs::Info("Initialized Sentry.");
  return {};
}

void SetCrashReportTag(const std::string& key, const std::string& value) { Client().SetTag(key, value); }

void ConfigureSentryScope() { SetCrashReportTag("app_version", conf::Config.Version); }

std::string CaptureCrashMessage(const std::string& message) { return Client().Capture(message); }

void FlushCrashReports(std::chrono::milliseconds limit) { Client().Flush(limit); }

void StopSentry() {
  CaptureThrows(false);
  Client().Stop();
}

void SetStackSymbolizer(bool on) { g_symbolize.store(on); }

std::vector<std::string> CurrentFailureStack(const void* exception_object) {
  if (exception_object != nullptr && t_throw_site.object == exception_object && t_throw_site.count > 1) {
    // The trace starts in the recording hook, below which a sanitizer's
    // interceptor of backtrace() may sit too: it is read from the frame the
    // hook returns to, the code that threw.
    int start = 1;
    for (int i = 0; i < t_throw_site.count; ++i) {
      if (t_throw_site.frames[i] == t_throw_site.caller) {
        start = i;
        break;
      }
    }
    return Symbolize(t_throw_site.frames + start, t_throw_site.count - start);
  }
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  return count > 1 ? Symbolize(frames + 1, count - 1) : std::vector<std::string>{};
}

std::string BuildCrashMessage(const std::string& path, const std::string& failure,
                              const std::vector<std::string>& stack) {
  std::string text = "the request url is " + path + "\r\nHandler crashed with error: " + failure +
                     "\r\nstack trace: \r\n";
  for (const auto& frame : stack) text += frame + "\n";
  return text;
}

void RecoverPanic(Context& ctx, const std::string& failure, const std::vector<std::string>& stack) {
  base::logs::Critical("the request url is ", ctx.Path());
  base::logs::Critical("Handler crashed with error", failure);
  std::string stack_text;
  for (const auto& frame : stack) {
    base::logs::Critical(frame);
    stack_text += frame + "\n";
  }
  if (conf::Config.RunMode == "dev") {
    base::logs::Error(failure, ctx.Method(), ctx.Path(), stack_text);
  }
  const std::string id = CaptureCrashMessage(BuildCrashMessage(ctx.Path(), failure, stack));
  base::logs::Error("sentry event", id);
}

}  // namespace framework

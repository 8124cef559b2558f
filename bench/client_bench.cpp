// The service client's cost per call against a bare libcurl call to the same
// fake service: wall and CPU time of the calling thread, for a first call (a
// new TLS connection) and in steady state (a kept connection). The variants
// run interleaved, round by round, and the medians are printed side by side.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/logs.h"
#include "ktl_api_sdk/client.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/temp_dir.h"
#include "platform/https.h"
#include "proc_figures.h"

namespace {

using proc_figures::Median;

// Counts only the time the calling thread spends on the CPU, so work the in-process fake does on
// its own threads stays out of the figure. Seconds and nanoseconds both become microseconds: 2 s
// and 500000 ns give 2000500.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The steady clock has an arbitrary epoch, so a reading means something only when another is
// subtracted from it.
double WallMicros() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bare call trusts what the client trusts: the system bundle and the
// fake's CA, in one memory file.
class BareTrust {
 public:
  explicit BareTrust(const std::string& extraCa) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // libcurl reports the bundle path it was built with, which may be null; the fixed path is the
    // fallback then.
    std::string bundle = ReadFile(info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt");
    // The newline in between keeps the last PEM line of the bundle from running into the first
    // line of the added CA when the bundle has no newline at its end.
    bundle += "\n" + ReadFile(extraCa) + "\n";
    fd_ = ::memfd_create("bench-trust", MFD_CLOEXEC);
    if (fd_ < 0 || ::write(fd_, bundle.data(), bundle.size()) != static_cast<ssize_t>(bundle.size()))
      throw std::runtime_error("cannot hold the trust bundle");
    // libcurl takes a file name, not a descriptor, so the memory file is named through /proc:
    // descriptor 7 becomes "/proc/self/fd/7". Opening that name reads from the start, wherever the
    // writes above left the offset.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  // The path stops naming the bundle once the descriptor is closed, so this object has to outlive
  // the calls that are given path().
  ~BareTrust() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// libcurl may deliver a body in several pieces, hence the append. Returning any number other than
// the bytes received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One GET of the account with the bearer token, as the client sends it.
long BareGet(CURL* curl, const std::string& url, const std::string& caInfo, const std::string& token) {
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caInfo.c_str());
  // Clears the default certificate directory, which would otherwise be trusted beside the memory
  // file.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Setting POSTFIELDS alone would turn the request into a POST; the custom method keeps GET on
  // the request line while the body "{}" is still sent.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  // The status stays 0 when the transfer fails, so a caller that compares it with 200 sees a
  // failed connection too.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A kept handle still points at this list and at `body` after the return. That holds only
  // because the next BareGet sets both options again before it performs.
  curl_slist_free_all(headers);
  return status;
}

// One row of the table. `wall` and `cpu` grow together, and each entry is already divided by
// callsPerRound, so rows with 5 and 50 calls compare directly.
struct Variant {
  Variant(std::string name, int callsPerRound, std::function<long()> call)
      : name(std::move(name)), callsPerRound(callsPerRound), call(std::move(call)) {}
  std::string name;
  int callsPerRound;
  std::function<long()> call;     // answers the HTTP status
  std::vector<double> wall, cpu;  // per call, one entry per round
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kestrelle_test::TempDir logDir("client-bench");
  base::logs::FileOptions logOptions;
  logOptions.midnightTimer = false;
  // The client logs every call, as in the program; the figures include that.
  if (auto err = base::logs::OpenFile(logDir.str(), logOptions)) {
    std::fprintf(stderr, "log file: %s\n", err.message().c_str());
    return 1;
  }

  fake_service::Options options;
  options.KeepAlive = true;
  fake_service::FakeService service(options);
  int64_t user = service.AddUser("bench@example.org", "bench-pw!");
  const std::string token = service.IssueTokens(user).AccessToken;
  ktl_api_sdk::Configure(service.BaseUrl(), service.ClientId(), service.ClientSecret());
  platform::SetDeploymentCaFile(service.CaFile());
  BareTrust trust(service.CaFile());
  const std::string url = service.BaseUrl() + "account";

  CURL* kept = curl_easy_init();
  // The order matters: each bare variant stands directly before its client counterpart, and the
  // ratio loop at the end relies on those pairs. The lambdas capture by reference, so the url,
  // token, trust and kept handle must live as long as the list is used.
  std::vector<Variant> variants = {
      {"first call, bare libcurl", 5,
       [&] {
         // A new easy handle has no connection to reuse, so every call pays for the TCP and TLS
         // handshakes; creating and freeing the handle is timed as well.
         CURL* curl = curl_easy_init();
         long status = BareGet(curl, url, trust.path(), token);
         curl_easy_cleanup(curl);
         return status;
       }},
      {"first call, service client", 5,
       [&] {
         ktl_api_sdk::CloseConnections();
         return static_cast<long>(ktl_api_sdk::ExecuteAuthJson("GET", "account", token, {}).StatusCode);
       }},
      {"steady state, bare libcurl", 50, [&] { return BareGet(kept, url, trust.path(), token); }},
      {"steady state, service client", 50,
       [&] { return static_cast<long>(ktl_api_sdk::ExecuteAuthJson("GET", "account", token, {}).StatusCode); }},
  };
  // Warm-up: connections, caches, the fake's threads.
  for (auto& v : variants)
    for (int i = 0; i < 3; ++i)
      if (v.call() != 200) {
        std::fprintf(stderr, "%s: the fake did not answer 200\n", v.name.c_str());
        return 1;
      }
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& v : variants) {
      // Each round times a whole batch and stores its mean: 50 calls in 5000 us add the entry 100.
      // Running all variants in every round spreads slow drifts of the machine over all of them.
      double wall0 = WallMicros(), cpu0 = ThreadCpuMicros();
      for (int i = 0; i < v.callsPerRound; ++i) v.call();
      v.wall.push_back((WallMicros() - wall0) / v.callsPerRound);
      v.cpu.push_back((ThreadCpuMicros() - cpu0) / v.callsPerRound);
    }
  }
  curl_easy_cleanup(kept);
  ktl_api_sdk::CloseConnections();
  service.Stop();
  base::logs::ResetForTesting();

  std::printf("Service client per call, GET account against the in-process fake over TLS (medians of %d rounds)\n",
              kRounds);
  std::printf("%-32s %12s %12s\n", "", "wall (us)", "CPU (us)");
  for (const auto& v : variants) std::printf("%-32s %12.0f %12.0f\n", v.name.c_str(), Median(v.wall), Median(v.cpu));
  // Steps over the pairs (0,1) and (2,3) and divides client by bare: medians of 150 and 100 us
  // print as 1.50x.
  for (size_t i = 0; i + 1 < variants.size(); i += 2)
    std::printf("%-32s %11.2fx %11.2fx\n", (variants[i + 1].name + " / bare").c_str(),
                Median(variants[i + 1].wall) / Median(variants[i].wall),
                Median(variants[i + 1].cpu) / Median(variants[i].cpu));
  curl_global_cleanup();
  return 0;
}

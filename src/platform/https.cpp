#include "platform/https.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/logs.h"
#include "platform/curl_init.h"

namespace platform {
namespace {

// The system store is read as the one bundle file libcurl was built with (no
// folder of single certificates: the GnuTLS build would parse every file of
// it on each new connection, 33-48 ms of CPU). The deployment's CA is appended
// to a copy of that bundle held in a sealed memory file, so both are trusted
// and nothing is written to disk.

constexpr size_t kMaxBundleBytes = size_t{32} << 20;
constexpr const char* kFallbackBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string SystemBundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo && *info->cainfo) return info->cainfo;
  return kFallbackBundle;
}

std::optional<std::string> ReadCapped(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxBundleBytes) return std::nullopt;
  }
  return text;
}

class FileTrust final : public Trust {
 public:
  FileTrust(std::string caInfo, base::Fd memory) : caInfo_(std::move(caInfo)), memory_(std::move(memory)) {}
  const std::string& CaInfo() const override { return caInfo_; }

 private:
  std::string caInfo_;
  base::Fd memory_;  // the memory file CaInfo names, when the deployment's CA is added
};

std::shared_ptr<const Trust> MakeTrust(const std::string& extraCaFile) {
  const std::string system = SystemBundle();
  if (extraCaFile.empty()) return std::make_shared<FileTrust>(system, base::Fd());
  auto extra = ReadCapped(extraCaFile);
  if (!extra || extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    base::logs::Error("https: the extra CA file cannot be read as PEM certificates:", extraCaFile,
                      "- only the system trust store is used");
    return std::make_shared<FileTrust>(system, base::Fd());
  }
  const std::string bundle = ReadCapped(system).value_or("") + "\n" + *extra + "\n";
  base::Fd memory(::memfd_create("kestrelle-trust", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  bool written = memory.ok();
  for (size_t done = 0; written && done < bundle.size();) {
    ssize_t n = ::write(memory.get(), bundle.data() + done, bundle.size() - done);
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  if (!written) {
    base::logs::Error("https: cannot hold the extra CA in memory; only the system trust store is used");
    return std::make_shared<FileTrust>(system, base::Fd());
  }
  // Sealed, so nothing that gets the descriptor can change what is trusted;
  // a failed seal leaves a file only this process wrote, still usable.
  (void)::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  std::string path = "/proc/self/fd/" + std::to_string(memory.get());
  return std::make_shared<FileTrust>(std::move(path), std::move(memory));
}

std::mutex g_trustMu;
std::string g_deploymentCaFile;
uint64_t g_trustGeneration = 0;
std::shared_ptr<const Trust> g_trust;

}  // namespace

void SetDeploymentCaFile(const std::string& pemPath) {
  std::lock_guard lock(g_trustMu);
  g_deploymentCaFile = pemPath;
  ++g_trustGeneration;
  g_trust.reset();
}

std::string DeploymentCaFile() {
  std::lock_guard lock(g_trustMu);
  return g_deploymentCaFile;
}

std::shared_ptr<const Trust> CurrentTrust() {
  std::string path;
  uint64_t generation = 0;
  {
    std::lock_guard lock(g_trustMu);
    if (g_trust) return g_trust;
    path = g_deploymentCaFile;
    generation = g_trustGeneration;
  }
  // Read outside the lock: the bundle is a file of some hundred kilobytes.
  auto made = MakeTrust(path);
  std::lock_guard lock(g_trustMu);
  if (generation != g_trustGeneration) return made;  // changed meanwhile: this caller's view, not kept
  if (!g_trust) g_trust = std::move(made);
  return g_trust;
}

void ApplyHttpsPolicy(CURL* curl, const HttpsPolicy& policy, const Trust& trust) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Tokens, passwords and the user's data travel in these requests: plain
  // HTTP only where the feature's peer is named by an http:// address, and a
  // redirect never leaves the protocols of the request.
  const char* protocols = policy.allowPlainHttp ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, policy.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, policy.maxRedirects > 0 ? policy.maxRedirects : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, kTlsFloor);
  curl_easy_setopt(curl, CURLOPT_CAINFO, trust.CaInfo().c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (policy.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout.count()));
  if (policy.connectTimeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connectTimeout.count()));
  if (policy.stall.count() > 0) {
    // Less than a byte a second for the stall time ends the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.stall.count()));
  }
  if (policy.maxBytes > 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.maxBytes));
}

ktl::Result<HttpsHandle> NewHttpsHandle(const HttpsPolicy& policy) {
  InitCurlOnce();
  HttpsHandle handle;
  handle.curl_.reset(curl_easy_init());
  if (!handle.curl_) return ktl::Error("cannot create an HTTP client");
  handle.trust_ = CurrentTrust();
  ApplyHttpsPolicy(handle.curl_.get(), policy, *handle.trust_);
  return handle;
}

}  // namespace platform

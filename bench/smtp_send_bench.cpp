// Composing and sending a message with a 10 MiB attachment (read from a
// file) to a local aiosmtpd over STARTTLS with AUTH. Every run is a child
// process of its own, so its peak memory is measured from the level before
// the message was built. Variants are interleaved round by round; beside our
// figures stand the floors: the file read and one Base64 encoding (compose),
// and libcurl sending the same message over the same kind of connection
// (send). The send floor does the work ours does: it renders the message
// inside its timer (SendMail renders as it sends), its rendered copy counts
// in its peak memory, and it verifies the server against the same trust
// anchors, the system store and the test CA, loaded once in its process as
// ours are.
//
// usage: bench_smtp_send [rounds]   (default 5)
// The mechanism-choice lines SendMail writes to standard error go to
// /dev/null in the children.
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <botan/base64.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mailtls/mailtls.h"
#include "smtp/client.h"
#include "proc_figures.h"
#include "smtp/message.h"
#include "support/kit/temp_dir.h"
#include "support/smtp/smtp_server.h"

namespace {

using proc_figures::Median;
using proc_figures::ResetPeak;
using proc_figures::StatusKiB;

using Clock = std::chrono::steady_clock;
using kestrelle_test::SmtpServer;

constexpr size_t kAttachmentSize = 10 * 1024 * 1024;

struct Figures {
  double ms = 0;
  double rendered = 0;   // bytes
  double peak_rss = 0;   // bytes above the level at the start
  bool ok = false;
};

// Resets the peak to the current level.
long StartMemory() {
  ResetPeak();
  return StatusKiB("VmRSS:");
}

double PeakAbove(long start_kib) { return (StatusKiB("VmHWM:") - start_kib) * 1024.0; }

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

smtp::Message Compose(const std::string& file) {
  smtp::Message m;
  m.From = {"Alice", SmtpServer::kUser};
  m.To = {"bob@example.org"};
  m.Subject = "Quarterly figures";
  m.TextBody = "See the attachment.";
  m.Body = "<p>See the attachment.</p>";
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  m.MessageId = "bench@example.org";
  if (m.Attach(file, "figures.bin", "f_bench", false)) std::abort();
  return m;
}

// ---- the variants, each run in a child ----

Figures ComposeOurs(const std::string& file) {
  Figures f;
  const long start = StartMemory();
  auto t = Clock::now();
  smtp::Message m = Compose(file);
  const std::string rendered = m.Bytes();
  f.ms = Ms(t);
  f.rendered = static_cast<double>(rendered.size());
  f.peak_rss = PeakAbove(start);
  f.ok = true;
  return f;
}

Figures ComposeFloor(const std::string& file) {
  Figures f;
  const long start = StartMemory();
  auto t = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string encoded = Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  f.ms = Ms(t);
  f.rendered = static_cast<double>(encoded.size());
  f.peak_rss = PeakAbove(start);
  f.ok = true;
  return f;
}

Figures SendOurs(const std::string& file, int port) {
  Figures f;
  const long start = StartMemory();
  smtp::Message m = Compose(file);
  auto t = Clock::now();
  ktl::Error err = smtp::SendMail("localhost:" + std::to_string(port), "STARTTLS", nullptr, SmtpServer::kUser,
                                  {"bob@example.org"}, m, SmtpServer::kUser, SmtpServer::kPassword);
  f.ms = Ms(t);
  f.peak_rss = PeakAbove(start);
  f.ok = !err;
  if (err) std::fprintf(stderr, "send: %s\n", err.message().c_str());
  return f;
}

struct Upload {
  const std::string* data;
  size_t at = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->data->size() - u->at);
  std::copy_n(u->data->data() + u->at, n, buffer);
  u->at += n;
  return n;
}

Figures SendFloor(const std::string& file, int port, const std::string& trust) {
  Figures f;
  const long start = StartMemory();
  smtp::Message m = Compose(file);
  auto t = Clock::now();
  const std::string rendered = m.Bytes();
  CURL* curl = curl_easy_init();
  Upload upload{&rendered};
  curl_slist* rcpt = curl_slist_append(nullptr, "<bob@example.org>");
  const std::string url = "smtp://localhost:" + std::to_string(port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_CAINFO, trust.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_USERNAME, SmtpServer::kUser);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, SmtpServer::kPassword);
  const std::string from = std::string("<") + SmtpServer::kUser + ">";
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  f.ms = Ms(t);
  f.rendered = static_cast<double>(rendered.size());
  f.peak_rss = PeakAbove(start);
  f.ok = rc == CURLE_OK;
  if (rc != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
  return f;
}

// Runs `work` in a child process and reads its figures back.
Figures InChild(const std::function<Figures()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!std::getenv("BENCH_STDERR")) std::freopen("/dev/null", "w", stderr);
    Figures f = work();
    ssize_t n = ::write(fds[1], &f, sizeof f);
    ::_exit(n == sizeof f ? 0 : 1);
  }
  ::close(fds[1]);
  Figures f;
  ssize_t n = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (n != sizeof f) f.ok = false;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  mailtls::Initialize();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& server = SmtpServer::Get();
  if (!server.error().empty()) {
    std::fprintf(stderr, "the SMTP server did not start: %s\n", server.error().c_str());
    return 1;
  }
  mailtls::SetExtraCaFile(server.CaFile());
  const int port = server.Port("starttls");

  kestrelle_test::TempDir dir("smtp-bench");
  std::string content(kAttachmentSize, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string file = dir.WriteFile("figures.bin", content).string();
  const std::string tiny = dir.WriteFile("tiny.bin", "x").string();
  // The floor's trust: the system bundle and the test CA in one file, as
  // libcurl takes one.
  std::string anchors;
  {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::ifstream system(info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt");
    std::ifstream test_ca(server.CaFile());
    std::stringstream both;
    both << system.rdbuf() << "\n" << test_ca.rdbuf() << "\n";
    anchors = both.str();
  }
  const std::string trust = dir.WriteFile("trust.pem", anchors).string();
  content.clear();
  content.shrink_to_fit();

  struct Variant {
    const char* name;
    std::function<Figures()> run;
    std::vector<Figures> results;
  };
  std::vector<Variant> variants = {
      {"compose (ours: read + render)", [&] { return ComposeOurs(file); }, {}},
      {"compose floor (read + Base64)", [&] { return ComposeFloor(file); }, {}},
      {"send (ours: SendMail, STARTTLS+AUTH)", [&] { return SendOurs(file, port); }, {}},
      {"send floor (render + libcurl)", [&] { return SendFloor(file, port, trust); }, {}},
      {"send of a 1-byte attachment (fixed cost)", [&] { return SendOurs(tiny, port); }, {}},
  };
  std::printf("%-46s %10s %14s %14s\n", "variant (round)", "ms", "rendered B", "peak RSS B");
  for (int r = 0; r < rounds; ++r) {
    for (auto& v : variants) {
      Figures f = InChild(v.run);
      v.results.push_back(f);
      std::printf("%-42s (%d) %10.1f %14.0f %14.0f%s\n", v.name, r + 1, f.ms, f.rendered, f.peak_rss,
                  f.ok ? "" : "  FAILED");
    }
  }
  // The send variants report the rendered size of the same message.
  const double rendered = Median([&] {
    std::vector<double> v;
    for (const auto& f : variants[0].results) v.push_back(f.rendered);
    return v;
  }());
  std::printf("\nmedians over %d rounds (rendered size %.0f bytes):\n", rounds, rendered);
  for (const auto& v : variants) {
    std::vector<double> ms, rss;
    bool ok = true;
    for (const auto& f : v.results) {
      ms.push_back(f.ms);
      rss.push_back(f.peak_rss);
      ok = ok && f.ok;
    }
    std::printf("  %-44s %8.1f ms   peak RSS above start %6.1f MiB = %.2f x rendered%s\n", v.name, Median(ms),
                Median(rss) / (1024.0 * 1024.0), Median(rss) / rendered, ok ? "" : "  (a run FAILED)");
  }
  auto median_ms = [&](size_t i) {
    std::vector<double> ms;
    for (const auto& f : variants[i].results) ms.push_back(f.ms);
    return Median(ms);
  };
  std::printf("\nsend time, ours / floor: %.2f\n", median_ms(2) / median_ms(3));
  curl_global_cleanup();
  return 0;
}

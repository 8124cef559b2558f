// Sending in the running program, phase by phase: the upload of the
// attachment, the send request, the delivery job (or the service job and its
// SMTP leg) and the Sent append, each timed, with the program's peak resident
// size above its level at the phase's start (VmHWM, reset through
// /proc/<pid>/clear_refs at each phase's start; the run says whether the
// kernel took the reset) and the size of the message as it reached aiosmtpd.
// Nothing else runs in the program while a variant is measured: the size
// probes' sends, and each variant's own later work (the folder reload after
// its Sent copy), are waited out before the next measurement starts. The
// program's allocator gives large blocks back when they are freed, so what
// one phase freed does not hide the next one's peak.
// Variants run interleaved, in a shuffled order each round:
//   plain         a 25 MiB attachment, unencrypted
//   pgp-mime      the largest attachment the size rule passes (found first, printed)
//   pgp-mime-25   a 25 MiB attachment, which the size rule refuses
//   held          "encrypted_plus" with the largest passing attachment
//   symmetric     "symmetric" with the largest passing attachment
// The floor is the delivery of the same rendered bytes by libcurl to the same
// server. Goals: every phase's peak at most 3x the rendered message; the
// upload at most 4 MiB whatever the file's size.
//
//   bench_send [rounds]      (3 by default)
#include <curl/curl.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_figures.h"
#include "support/send_world/send_world.h"
#include "support/smtp/smtp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrelle_test::SmtpServer;
using Json = nlohmann::json;

constexpr size_t kMiB = 1048576;
constexpr const char* kUnknown = "nobody@example.net";
constexpr const char* kPassword = "bench message password";

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

using proc_figures::Median;
using proc_figures::StatusKiB;

struct Phase {
  std::string name;
  double ms = 0;
  double peak = 0;  // bytes above the resident size at the phase's start
};

// Times one phase of the program's work and its peak above the start.
class PhaseMeter {
 public:
  explicit PhaseMeter(pid_t pid) : pid_(pid) {}
  void Begin() {
    proc_figures::ResetPeak(pid_);
    start_rss_ = StatusKiB("VmRSS:", pid_);
    start_ = Clock::now();
  }
  // Whether the kernel starts VmHWM afresh on the reset: right after it the
  // peak is the resident size (give or take what moved in between), not the
  // program's largest so far.
  bool ResetTakes() const {
    proc_figures::ResetPeak(pid_);
    const long hwm = StatusKiB("VmHWM:", pid_), rss = StatusKiB("VmRSS:", pid_);
    return hwm > 0 && rss > 0 && hwm <= rss + 4096;
  }
  Phase End(const std::string& name) const {
    Phase p{name, Ms(start_), 0};
    p.peak = std::max(0.0, static_cast<double>(StatusKiB("VmHWM:", pid_) - start_rss_) * 1024.0);
    return p;
  }

 private:
  pid_t pid_;
  long start_rss_ = 0;
  Clock::time_point start_;
};

bool WaitFor(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The program's CPU time so far (user and system, in clock ticks), -1 when
// it cannot be read.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 3.. after "pid (comm)"
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Waits at least `atLeast`, then until the program has used no CPU for a
// second (at most two minutes): what it still does for the sends before
// (a folder reload five seconds after a Sent copy, a queued job) is over
// before the next phase is measured. False when it never went quiet.
bool SettleProgram(pid_t pid, std::chrono::milliseconds atLeast) {
  std::this_thread::sleep_for(atLeast);
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  long long before = CpuTicks(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long now = CpuTicks(pid);
    if (now >= 0 && now == before) return true;
    before = now;
  }
  return false;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, out.data() + i);
  }
  return out;
}

struct Variant {
  std::string name;
  size_t fileSize = 0;
  std::vector<std::pair<std::string, std::string>> form;  // beyond account, subject, attachments
  bool refused = false;   // the size rule answers
  bool service = false;   // posted to the service first
};

struct Run {
  std::vector<Phase> phases;
  double rendered = 0;
  double floorMs = -1;  // none measured
  bool ok = false;
  std::string why;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<std::pair<const std::string*, size_t>*>(user);
  const size_t n = std::min(size * count, u->first->size() - u->second);
  std::copy_n(u->first->data() + u->second, n, buffer);
  u->second += n;
  return n;
}

// libcurl delivering the same bytes to the same server.
double FloorDelivery(const std::string& data, const std::string& trust) {
  const auto t = Clock::now();
  CURL* curl = curl_easy_init();
  std::pair<const std::string*, size_t> upload{&data, 0};
  curl_slist* rcpt = curl_slist_append(nullptr, "<bench-floor@example.net>");
  const std::string url = "smtp://localhost:" + std::to_string(SmtpServer::Get().Port("starttls"));
  const std::string from = std::string("<") + SmtpServer::kUser + ">";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_CAINFO, trust.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, SmtpServer::kUser);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, SmtpServer::kPassword);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? Ms(t) : -1;
}

class Bench {
 public:
  Bench() : meter_(world_.program().Pid()) {}
  kestrelle_test::SendWorld& World() { return world_; }
  const PhaseMeter& Meter() const { return meter_; }
  // Waits out what the program still does for earlier sends; false when it
  // did not go quiet.
  bool Settle(std::chrono::milliseconds atLeast) { return SettleProgram(world_.program().Pid(), atLeast); }

  // Waits until every probe the size rule took is filed in Sent: their
  // delivery (or service post and SMTP leg) and Sent copy are done. Names
  // those that never arrived.
  std::vector<std::string> WaitForProbes() {
    std::vector<std::string> missing;
    for (const std::string& subject : probes_) {
      const bool filed = WaitFor([&] {
        auto r = world_.Imap().Doveadm({"search", "-u", kestrelle_test::kSender, "mailbox", "Sent", "subject", subject});
        return r.ok() && !r.Output.empty();
      });
      if (!filed) missing.push_back(subject);
    }
    probes_.clear();
    return missing;
  }

  // Uploads a file of `size` bytes; its row id, or 0.
  int64_t Upload(size_t size, unsigned seed, Phase* phase) {
    const std::string boundary = "bench-boundary-7d3a";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body += RandomBytes(size, seed);
    body += "\r\n--" + boundary + "--\r\n";
    meter_.Begin();
    auto reply = world_.Call("POST", "/api/email_attachment", body, "multipart/form-data; boundary=" + boundary);
    if (phase) *phase = meter_.End("upload");
    if (reply.status != 200) {
      std::fprintf(stderr, "upload of %zu bytes: %d %s\n", size, reply.status, reply.body.substr(0, 200).c_str());
      return 0;
    }
    return Json::parse(reply.body)["attachment"]["id"].get<int64_t>();
  }

  kestrelle_test::HttpReply Send(const Variant& v, int64_t attachment, const std::string& subject) {
    auto form = v.form;
    form.push_back({"email_account_id", std::to_string(world_.AccountId())});
    form.push_back({"subject", subject});
    form.push_back({"content", "<p>bench " + subject + "</p>"});
    form.push_back({"attachments", std::to_string(attachment)});
    return world_.Call("POST", "/api/emails/send", kestrelle_test::Form(form));
  }

  Run Measure(const Variant& v, int round) {
    Run run;
    const std::string subject = "bench " + v.name + " " + std::to_string(round) + " " + std::to_string(++sends_);
    Phase upload;
    const int64_t id = Upload(v.fileSize, static_cast<unsigned>(round * 31 + sends_), &upload);
    if (id == 0) return Fail(run, "upload failed");
    run.phases.push_back(upload);

    const auto mark = SmtpServer::Get().Now();
    const size_t posts = world_.Service().RequestsTo("POST", "encrypted_emails").size();
    meter_.Begin();
    auto reply = Send(v, id, subject);
    run.phases.push_back(meter_.End("send request"));
    if (v.refused) {
      run.ok = reply.status == 401 && reply.body.find("max_upload_limit") != std::string::npos;
      if (!run.ok) run.why = "not refused: " + std::to_string(reply.status) + " " + reply.body;
      return run;
    }
    if (reply.status != 201) return Fail(run, "send: " + std::to_string(reply.status) + " " + reply.body);

    if (v.service) {
      meter_.Begin();
      if (!WaitFor([&] { return world_.Service().RequestsTo("POST", "encrypted_emails").size() > posts; }))
        return Fail(run, "no post at the service");
      run.phases.push_back(meter_.End("service job"));
    }
    meter_.Begin();
    // The delivery ends with the client's QUIT, which only follows the
    // server's reply to the end of the data. That is watched for in the
    // server's small command record: reading its record of messages back
    // means parsing every message it ever took, which after a few large
    // ones costs seconds a look and would be timed as our delivery.
    // A QUIT after a DATA: the program's login checks end with a QUIT too.
    const bool quit = WaitFor([&] {
      bool data = false;
      for (const auto& e : SmtpServer::Get().EventsSince(mark)) {
        if (e.event == "DATA") data = true;
        if (data && e.event == "QUIT") return true;
      }
      return false;
    });
    run.phases.push_back(meter_.End(v.service ? "smtp leg" : "delivery"));
    // One send at a time: the first delivery since the mark is this one
    // (its subject may travel as an encoded word).
    const auto all = SmtpServer::Get().DeliveriesSince(mark);
    if (!quit || all.empty()) return Fail(run, "nothing arrived");
    const kestrelle_test::SmtpDelivery& delivered = all.front();
    // The subject of an unencrypted message travels as written: a delivery
    // of another send (one still on its way) would be timed as this one.
    const bool encrypted =
        std::any_of(v.form.begin(), v.form.end(), [](const auto& f) { return f.first == "is_encrypted"; });
    if (!encrypted && delivered.data.find(subject) == std::string::npos)
      return Fail(run, "the first delivery since the mark is another send's");
    run.rendered = static_cast<double>(delivered.data.size());

    meter_.Begin();
    const bool filed = WaitFor([&] {
      auto r = world_.Imap().Doveadm({"search", "-u", kestrelle_test::kSender, "mailbox", "Sent", "subject", subject});
      return r.ok() && !r.Output.empty();
    });
    run.phases.push_back(meter_.End("sent append"));
    if (!filed) return Fail(run, "no Sent copy");
    run.floorMs = FloorDelivery(delivered.data, TrustFile());
    run.ok = true;
    return run;
  }

  // The largest attachment the size rule passes for the form: from an
  // estimate of the growth (Base64 in the entity, armor around the
  // encryption), stepped down until the send is taken.
  size_t LargestPassing(const std::vector<std::pair<std::string, std::string>>& form, double growth) {
    size_t size = static_cast<size_t>(25.0 * kMiB / growth);
    for (int tries = 0; tries < 12; ++tries) {
      const int64_t id = Upload(size, 7u + static_cast<unsigned>(tries), nullptr);
      if (id == 0) return 0;
      Variant probe{"probe", size, form, false, false};
      const std::string subject = "bench probe " + std::to_string(++probeCount_) + " " + std::to_string(size);
      auto reply = Send(probe, id, subject);
      if (reply.status == 201) {
        // Taken: its delivery and Sent copy go on in the background.
        probes_.push_back(subject);
        return size;
      }
      if (reply.body.find("max_upload_limit") == std::string::npos) {
        std::fprintf(stderr, "probe: %d %s\n", reply.status, reply.body.c_str());
        return 0;
      }
      size = size * 98 / 100;
    }
    return 0;
  }

 private:
  static Run Fail(Run& run, const std::string& why) {
    run.ok = false;
    run.why = why;
    return run;
  }
  const std::string& TrustFile() {
    if (trust_.empty()) {
      trust_ = dir_.WriteFile("smtp-ca.pem", [] {
                     std::ifstream in(SmtpServer::Get().CaFile());
                     return std::string(std::istreambuf_iterator<char>(in), {});
                   }())
                   .string();
    }
    return trust_;
  }

  kestrelle_test::SendWorld world_;
  PhaseMeter meter_;
  kestrelle_test::TempDir dir_{"bench-send"};
  std::string trust_;
  int sends_ = 0;
  int probeCount_ = 0;
  std::vector<std::string> probes_;  // subjects of the probes the size rule took
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  // The program (started below, it inherits this) gives every block of
  // 128 KiB or more back to the kernel when it frees it: with the allocator's
  // own sliding threshold, a phase's large buffers would come out of what an
  // earlier phase freed but kept resident, and its peak above its start would
  // read as nothing. Only the bench's program runs so.
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench bench;
  if (!bench.World().Error().empty()) {
    std::fprintf(stderr, "the world is not ready: %s\n", bench.World().Error().c_str());
    return 1;
  }
  const std::vector<std::pair<std::string, std::string>> pgp = {{"to", kestrelle_test::kVerified},
                                                               {"is_encrypted", "1"}};
  const std::vector<std::pair<std::string, std::string>> held = {{"to", kestrelle_test::kVerified},
                                                                {"cc", kUnknown},
                                                                {"is_encrypted", "1"},
                                                                {"message_type", "encrypted_plus"},
                                                                {"message_passphrase", kPassword},
                                                                {"confirm_message_passphrase", kPassword},
                                                                {"passphrase", kestrelle_test::kKeyPassphrase}};
  auto symmetric = held;
  symmetric[3].second = "symmetric";
  // Base64 in the entity (76 + CRLF of 57 bytes) and armor (64 + CRLF of 48).
  const double growth = (78.0 / 57.0) * (66.0 / 48.0);
  const size_t pgpLargest = bench.LargestPassing(pgp, growth);
  const size_t heldLargest = bench.LargestPassing(held, growth);
  const size_t symmetricLargest = bench.LargestPassing(symmetric, growth);
  std::printf("largest attachment the size rule passes: PGP/MIME %zu B, held %zu B, password-protected %zu B\n",
              pgpLargest, heldLargest, symmetricLargest);
  // The probes the size rule took are sent in the background: none may still
  // run while the first variant is measured.
  for (const std::string& subject : bench.WaitForProbes())
    std::printf("probe never filed in Sent: %s\n", subject.c_str());
  if (!bench.Settle(std::chrono::seconds(6))) std::printf("the program did not go quiet after the probes\n");
  std::printf("allocator: blocks from 128 KiB mapped and unmapped (GLIBC_TUNABLES), the heap trimmed above 128 KiB\n");
  std::printf("peaks: %s\n", bench.Meter().ResetTakes()
                                  ? "VmHWM reset through /proc/<pid>/clear_refs at each phase's start, less VmRSS there"
                                  : "the kernel refused the VmHWM reset: each peak is the program's largest so far, "
                                    "less VmRSS at the phase's start");

  std::vector<Variant> variants = {
      {"plain", 25 * kMiB, {{"to", kUnknown}}, false, false},
      {"pgp-mime", pgpLargest, pgp, false, false},
      {"pgp-mime-25", 25 * kMiB, pgp, true, false},
      {"held", heldLargest, held, false, true},
      {"symmetric", symmetricLargest, symmetric, false, true},
  };
  std::map<std::string, std::vector<Run>> runs;
  std::mt19937 shuffle(20261218);
  std::printf("%-12s %-5s %-13s %10s %12s %12s %7s\n", "variant", "round", "phase", "ms", "peak B", "rendered B",
              "peak/x");
  for (int r = 0; r < rounds; ++r) {
    std::vector<size_t> order(variants.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), shuffle);
    for (size_t i : order) {
      const Variant& v = variants[i];
      if (v.fileSize == 0) continue;
      Run run = bench.Measure(v, r);
      for (const Phase& p : run.phases)
        std::printf("%-12s %-5d %-13s %10.1f %12.0f %12.0f %7.2f\n", v.name.c_str(), r + 1, p.name.c_str(), p.ms,
                    p.peak, run.rendered, run.rendered > 0 ? p.peak / run.rendered : 0);
      if (run.floorMs >= 0 && run.ok && !v.refused)
        std::printf("%-12s %-5d %-13s %10.1f %12s %12.0f\n", v.name.c_str(), r + 1, "floor delivery", run.floorMs, "-",
                    run.rendered);
      if (!run.ok) std::printf("%-12s %-5d FAILED: %s\n", v.name.c_str(), r + 1, run.why.c_str());
      runs[v.name].push_back(std::move(run));
      // The folder reload five seconds after the Sent copy, and anything else
      // still running for this send, end before the next variant starts.
      if (!bench.Settle(std::chrono::seconds(6)))
        std::printf("%-12s %-5d the program did not go quiet afterwards\n", v.name.c_str(), r + 1);
    }
  }

  std::printf("\nmedians (ms, peak MB, peak/rendered; goal: every phase <= 3x, the upload <= 4 MiB):\n");
  for (const Variant& v : variants) {
    const auto& list = runs[v.name];
    if (list.empty()) continue;
    std::map<std::string, std::vector<double>> ms, peak;
    std::vector<std::string> order;  // the phases as they ran
    std::vector<double> rendered, floor;
    for (const Run& run : list) {
      if (!run.ok) continue;
      for (const Phase& p : run.phases) {
        if (!ms.count(p.name)) order.push_back(p.name);
        ms[p.name].push_back(p.ms);
        peak[p.name].push_back(p.peak);
      }
      rendered.push_back(run.rendered);
      if (run.floorMs >= 0) floor.push_back(run.floorMs);
    }
    const double size = Median(rendered);
    std::printf("%s (rendered %.1f MB):\n", v.name.c_str(), size > 0 ? size / 1e6 : 0);
    for (const std::string& phase : order) {
      const std::vector<double>& times = ms[phase];
      const double p = Median(peak[phase]);
      const bool uploadGoal = phase != "upload" || p <= 4.0 * kMiB;
      const bool ratioGoal = size <= 0 || p <= 3 * size;
      std::printf("  %-13s %10.1f ms %8.1f MB %6.2fx %s\n", phase.c_str(), Median(times), p / 1e6,
                  size > 0 ? p / size : 0, uploadGoal && ratioGoal ? "" : "  over the goal");
    }
    if (!floor.empty()) std::printf("  %-13s %10.1f ms (libcurl, same bytes)\n", "floor", Median(floor));
  }
  curl_global_cleanup();
  return 0;
}

// The first sync of an INBOX from the test Dovecot. A seeded generator writes
// the mailbox (plain, alternative and attachment messages, threads, some
// without Message-ID; 10,000 messages, some 130 MB, by default) and a mailbox
// "Tenth" with its first tenth; Dovecot is warmed by one untimed pass. Then
// rounds, each variant in a child process of its own, interleaved:
//
//   floor headers  a bare libetpan client: UID FETCH of every header section and size
//   floor bodies   a bare libetpan client: UID FETCH of every message, then every header
//   ours headers   our header pass over the INBOX into a fresh database (page 1..N)
//   ours whole     our first sync with bodies (page 1..N): rows in SQLite, part
//                  files on disk; then a reconciliation with nothing changed
//   ours tenth     the same first sync of "Tenth" (peak memory beside the whole)
//   mbsync         Debian's isync, default settings, into a maildir (when installed)
//
// Prints each round, then the medians, messages/s, peak RSS and the ratios
// against the goals: first sync at most 3x its floor and no slower than
// mbsync; header pass at most 3x its floor; peak RSS at N at most 1.5x at N/10.
//
//   bench_sync [messages] [rounds] [headers]   (10000 and 5 by default)
//
// With "headers" only the two header variants run, for working on the header
// pass without waiting for the body variants.
#include <libetpan/libetpan.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "child_bench.h"
#include "imap/client.h"
#include "main/wiring.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/mail/folder.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_connection.h"
#include "models/mail/message_sync.h"
#include "models/mail/reconcile.h"
#include "models/register_all.h"
#include "models/store/email_group.h"
#include "orm/db.h"
#include "support/db/test_database.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace child_bench;

const dovecot_test::User kUser{"sync@x.org", "sync-Secret-1"};
constexpr int64_t kOwner = 7;

// ---- the mailbox

struct Rng {
  uint64_t x;
  uint64_t Next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

std::string Words(Rng& rng, size_t bytes) {
  static const char* const kWords[] = {"the", "mail", "of", "a", "meeting", "report", "figures", "and", "we",
                                       "will", "send", "tomorrow", "quarter", "please", "review", "draft"};
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
    out += w;
    line += std::strlen(w) + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out + "\r\n";
}

std::string Base64Lines(Rng& rng, size_t raw) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const size_t chars = (raw + 2) / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    out += kAlphabet[rng.Next() & 63];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// One message: 55% plain, 25% alternative, 20% with an attachment; 5% without
// Message-ID; a third reply to an earlier message (References up to 5 deep).
std::string Message(Rng& rng, int i, std::vector<std::string>& ids) {
  std::string h;
  const std::string id = "gen" + std::to_string(i) + "@bench.example.org";
  if (rng.Below(100) >= 5) h += "Message-ID: <" + id + ">\r\n";
  if (!ids.empty() && rng.Below(3) == 0) {
    const size_t parent = ids.size() - 1 - rng.Below(std::min<size_t>(ids.size(), 50));
    h += "In-Reply-To: <" + ids[parent] + ">\r\nReferences:";
    for (size_t k = parent >= 4 ? parent - 4 : 0; k <= parent; ++k) h += " <" + ids[k] + ">\r\n";
  }
  ids.push_back(id);
  h += "From: \"Sender " + std::to_string(rng.Below(300)) + "\" <s" + std::to_string(rng.Below(300)) +
       "@example.org>\r\nTo: sync@x.org, \"Doe, Jane\" <jane@example.org>\r\nSubject: Figures " + std::to_string(i) +
       "\r\nDate: Tue, 14 Nov 2023 22:" + std::to_string(10 + i % 50) + ":20 +0000\r\nMIME-Version: 1.0\r\n";
  const size_t kind = rng.Below(100);
  if (kind < 55) return h + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + Words(rng, 1500 + rng.Below(5000));
  if (kind < 80) {
    const std::string text = Words(rng, 1500 + rng.Below(3000));
    return h + "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text +
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text +
           "</p></body></html>\r\n--alt--\r\n";
  }
  return h + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n" + Words(rng, 800 + rng.Below(2000)) +
         "--mix\r\nContent-Type: application/pdf; name=\"report" + std::to_string(i) +
         ".pdf\"\r\nContent-Disposition: attachment; filename=\"report" + std::to_string(i) +
         ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(rng, 15000 + rng.Below(30000)) +
         "--mix--\r\n";
}

// Writes the messages as .eml files into `inbox`, the first tenth also into `tenth`.
uint64_t Generate(int count, const fs::path& inbox, const fs::path& tenth) {
  fs::create_directories(inbox);
  fs::create_directories(tenth);
  Rng rng{20240611};
  std::vector<std::string> ids;
  uint64_t bytes = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string m = Message(rng, i, ids);
    char name[32];
    std::snprintf(name, sizeof name, "%06d.eml", i);
    std::ofstream(inbox / name, std::ios::binary) << m;
    if (i <= std::max(1, count / 10)) std::ofstream(tenth / name, std::ios::binary) << m;
    bytes += m.size();
  }
  return bytes;
}

// ---- figures

struct Figures {
  double ms = 0;          // the timed work
  double reconcileMs = 0;  // ours whole: the reconciliation after it
  double reconcileWrites = 0;
  double rows = 0;   // rows stored or messages fetched
  double peakKiB = 0;
  bool ok = false;
};

// ---- the floor: a bare libetpan client

bool FetchAll(mailimap* imap, uint32_t from, uint32_t to, mailimap_section* section, bool withSize, double& count) {
  mailimap_set* set = mailimap_set_new_interval(from, to);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  if (withSize) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(section));
  clist* result = nullptr;
  const int rc = mailimap_uid_fetch(imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) return false;
  count += clist_count(result);
  mailimap_fetch_list_free(result);
  return true;
}

Figures Floor(const dovecot_test::Dovecot& dovecot, bool bodies) {
  Figures f;
  ResetPeak();
  const auto t = Clock::now();
  mailimap* imap = mailimap_new(0, nullptr);
  if (mailimap_ssl_connect(imap, "127.0.0.1", dovecot.ImapsPort()) != MAILIMAP_NO_ERROR_NON_AUTHENTICATED ||
      mailimap_login(imap, kUser.Name.c_str(), kUser.Password.c_str()) != MAILIMAP_NO_ERROR ||
      mailimap_examine(imap, "INBOX") != MAILIMAP_NO_ERROR) {
    mailimap_free(imap);
    return f;
  }
  const uint32_t next = imap->imap_selection_info ? imap->imap_selection_info->sel_uidnext : 0;
  // In chunks of 1,000 UIDs, as a client that bounds its memory must.
  bool ok = true;
  if (bodies) {
    for (uint32_t from = 1; ok && from < next; from += 1000)
      ok = FetchAll(imap, from, std::min(next - 1, from + 999), mailimap_section_new(nullptr), false, f.rows);
  }
  for (uint32_t from = 1; ok && from < next; from += 1000)
    ok = FetchAll(imap, from, std::min(next - 1, from + 999), mailimap_section_new_header(), true, f.rows);
  mailimap_logout(imap);
  mailimap_free(imap);
  f.ms = Ms(t);
  f.peakKiB = static_cast<double>(StatusKiB("VmHWM:"));
  f.ok = ok;
  return f;
}

// ---- ours

Figures Ours(const dovecot_test::Dovecot& dovecot, const std::string& mailbox, bool bodies, int messages) {
  Figures f;
  kestrelle_test::TempDir dir("sync-bench");
  ::setenv("XDG_RUNTIME_DIR", dir.MakeDir("runtime").c_str(), 1);
  kestrelle_test::TestDatabase db(dir);
  if (auto err = db.Open({.models = models::RegisterAll, .secretStore = true})) {
    std::fprintf(stderr, "database: %s\n", err.message().c_str());
    return f;
  }
  base::UpdateSettings([&](base::Settings& s) {
    s.ktl_mail_dir = dir.File("mail");
    s.AppUserCacheDir = dir.File("cache");
  });
  app::wiring::InstallSyncPorts();
  models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
  models::KtlUser owner;
  owner.KtlId = kOwner;
  if (models::AddKtlUser(owner).err) return f;
  models::EmailAccount account;
  account.EmailAccountEmail = kUser.Name;
  account.EmailAccountKtlUserId = kOwner;
  account.EmailAccountEnabled = 1;
  account.ConversationViewEnabled = false;
  if (!models::AddEmailAccount(account).ok()) return f;
  models::EmailSettings s = DovecotImapSettings(account.Id, dovecot, kUser);
  if (!models::AddEmailSettings(s).ok()) return f;
  models::EmailFolder folder;
  folder.Name = folder.FullName = mailbox;
  folder.Identifier = models::FolderIdentifier(mailbox);
  folder.FolderType = mailbox == "INBOX" ? "inbox" : "";
  folder.FolderEmailAccountId = account.Id;
  folder.KtlUserId = kOwner;
  if (!models::AddEmailFolder(folder).ok()) return f;
  ResetPeak();
  auto t = Clock::now();
  if (auto err = models::SyncEmails(account, s, {folder}, 1, static_cast<uint32_t>(messages), false, !bodies, false)) {
    std::fprintf(stderr, "sync: %s\n", err.message().c_str());
    return f;
  }
  f.ms = Ms(t);
  f.peakKiB = static_cast<double>(StatusKiB("VmHWM:"));
  f.rows = static_cast<double>(models::GetFolderEmails(kOwner, folder.Id).size());
  if (bodies) {
    const uint64_t before = orm::TableChanges("email") + orm::TableChanges("ktl_email_data");
    t = Clock::now();
    auto fresh = models::GetEmailFolderById(folder.Id);
    if (fresh.err || models::SyncDeletedEmails(account, {fresh.value})) return f;
    f.reconcileMs = Ms(t);
    f.reconcileWrites = static_cast<double>(orm::TableChanges("email") + orm::TableChanges("ktl_email_data") - before);
  }
  models::DeleteAllImapConnectionPools();
  f.ok = true;
  return f;
}

// ---- mbsync

Figures Mbsync(const dovecot_test::Dovecot& dovecot) {
  Figures f;
  kestrelle_test::TempDir dir("sync-bench-mbsync");
  const fs::path store = dir.MakeDir("maildir");
  const std::string config = "IMAPAccount bench\nHost localhost\nPort " + std::to_string(dovecot.ImapsPort()) +
                             "\nUser " + kUser.Name + "\nPass " + kUser.Password +
                             "\nSSLType IMAPS\nCertificateFile " + dovecot.CaFile() +
                             "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " + store.string() +
                             "/\nInbox " + (store / "INBOX").string() +
                             "\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                             // The state beside the mail, in this round's folder: by default it goes to
                             // $HOME, where the next round's fresh maildir contradicts it (mbsync refuses to
                             // sync) and it outlives the bench.
                             "SyncState *\n";
  const auto file = dir.WriteFile("mbsyncrc", config);
  const auto t = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::getenv("BENCH_STDERR")) {
      (void)std::freopen("/dev/null", "w", stdout);
      (void)std::freopen("/dev/null", "w", stderr);
    }
    ::execlp("mbsync", "mbsync", "-q", "-c", file.c_str(), "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage = {};
  if (::wait4(pid, &status, 0, &usage) != pid) return f;
  f.ms = Ms(t);
  f.peakKiB = static_cast<double>(usage.ru_maxrss);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  size_t n = 0;
  for (const char* sub : {"cur", "new"})
    if (fs::exists(store / "INBOX" / sub))
      for (const auto& e : fs::directory_iterator(store / "INBOX" / sub)) n += e.is_regular_file();
  f.rows = static_cast<double>(n);
  return f;
}

bool HaveMbsync() { return std::system("command -v mbsync >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool headersOnly = argc > 3 && std::string(argv[3]) == "headers";
  imap::Initialize();
  dovecot_test::Dovecot dovecot(dovecot_test::Options{{kUser}});
  mailtls::SetExtraCaFile(dovecot.CaFile());
  {
    kestrelle_test::TempDir gen("sync-bench-gen");
    const uint64_t bytes = Generate(messages, gen.path() / "inbox", gen.path() / "tenth");
    dovecot.LoadFolder(kUser.Name, "INBOX", (gen.path() / "inbox").string());
    dovecot.LoadFolder(kUser.Name, "Tenth", (gen.path() / "tenth").string());
    std::printf("mailbox: %d messages, %.1f MB; Tenth: %d messages\n", messages, static_cast<double>(bytes) / 1e6,
                std::max(1, messages / 10));
  }
  // Dovecot indexes the new mail and fills its caches on the first pass.
  if (!InChild([&] { return Floor(dovecot, true); }, true).ok) {
    std::fprintf(stderr, "the warm-up pass failed\n");
    return 1;
  }
  const bool mbsync = !headersOnly && HaveMbsync();
  if (!mbsync) std::printf("mbsync is not installed (isync, scripts/setup --tests): its row is left out\n");

  enum Variant { kFloorHeaders, kFloorBodies, kOursHeaders, kOursWhole, kOursTenth, kMbsync, kVariants };
  const char* names[kVariants] = {"floor headers", "floor bodies", "ours headers", "ours whole", "ours tenth", "mbsync"};
  std::vector<Figures> all[kVariants];
  std::printf("%-14s %5s %10s %8s %12s %10s %8s\n", "variant", "round", "ms", "rows", "peak RSS KiB", "recon ms",
              "writes");
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> order = {kFloorHeaders, kOursHeaders};
    if (!headersOnly) order = {kFloorHeaders, kFloorBodies, kOursHeaders, kOursWhole, kOursTenth};
    if (mbsync) order.push_back(kMbsync);
    // Rotated each round: no variant always follows the same one.
    std::rotate(order.begin(), order.begin() + (r % static_cast<int>(order.size())), order.end());
    for (int v : order) {
      Figures f;
      switch (v) {
        case kFloorHeaders: f = InChild([&] { return Floor(dovecot, false); }, true); break;
        case kFloorBodies: f = InChild([&] { return Floor(dovecot, true); }, true); break;
        case kOursHeaders: f = InChild([&] { return Ours(dovecot, "INBOX", false, messages); }, true); break;
        case kOursWhole: f = InChild([&] { return Ours(dovecot, "INBOX", true, messages); }, true); break;
        case kOursTenth: f = InChild([&] { return Ours(dovecot, "Tenth", true, messages); }, true); break;
        case kMbsync: f = Mbsync(dovecot); break;
      }
      all[v].push_back(f);
      std::printf("%-14s %5d %10.1f %8.0f %12.0f %10.1f %8.0f%s\n", names[v], r + 1, f.ms, f.rows, f.peakKiB,
                  f.reconcileMs, f.reconcileWrites, f.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
  }
  auto median = [&](int v, double Figures::*field) {
    std::vector<double> out;
    for (const auto& f : all[v])
      if (f.ok) out.push_back(f.*field);
    return Median(out);
  };
  std::printf("\nmedians of %d rounds:\n", rounds);
  for (int v = 0; v < kVariants; ++v) {
    if (v == kMbsync && !mbsync) continue;
    if (headersOnly && v != kFloorHeaders && v != kOursHeaders) continue;
    const double ms = median(v, &Figures::ms);
    std::printf("  %-14s %10.1f ms %10.0f messages/s  peak RSS %8.0f KiB\n", names[v], ms,
                ms > 0 ? median(v, &Figures::rows) * 1000 / ms : 0, median(v, &Figures::peakKiB));
  }
  const double whole = median(kOursWhole, &Figures::ms), headers = median(kOursHeaders, &Figures::ms);
  const double floorBodies = median(kFloorBodies, &Figures::ms), floorHeaders = median(kFloorHeaders, &Figures::ms);
  if (headersOnly) {
    std::printf("header pass: %.2fx its floor (goal <= 3)\n", floorHeaders > 0 ? headers / floorHeaders : 0);
    return 0;
  }
  std::printf("first sync: %.2fx its floor (goal <= 3)\n", floorBodies > 0 ? whole / floorBodies : 0);
  if (mbsync) {
    const double m = median(kMbsync, &Figures::ms);
    std::printf("first sync: %.2fx mbsync (goal <= 1)\n", m > 0 ? whole / m : 0);
  }
  std::printf("header pass: %.2fx its floor (goal <= 3)\n", floorHeaders > 0 ? headers / floorHeaders : 0);
  const double tenthPeak = median(kOursTenth, &Figures::peakKiB);
  std::printf("peak RSS: %.2fx at %d beside %d messages (goal <= 1.5)\n",
              tenthPeak > 0 ? median(kOursWhole, &Figures::peakKiB) / tenthPeak : 0, messages,
              std::max(1, messages / 10));
  std::printf("reconciliation with nothing changed: %.1f ms, %.0f rows written\n",
              median(kOursWhole, &Figures::reconcileMs), median(kOursWhole, &Figures::reconcileWrites));
  return 0;
}

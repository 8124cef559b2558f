// The outbox with a message of 25 MB of attachments (the senders' cap):
// save, rebuild, render and APPEND to the test Dovecot, each run in a child
// process of its own, rounds interleaved with the floor (the attachments
// read and Base64-encoded, what any rendering must do at least). Prints each
// stage's time, the rendered size, and the peak RSS above the level before
// the run; the goal is a peak of at most three times the rendered size.
//
//   bench_outbox [rounds]      (5 by default)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <botan/base64.h>

#include "base/settings.h"
#include "child_bench.h"
#include "imap/client.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/imap_connection.h"
#include "models/mail/folder_sync.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/rebuild.h"
#include "models/register_all.h"
#include "models/store/ktl_email_data.h"
#include "support/db/test_database.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/temp_dir.h"

namespace {

using namespace child_bench;
constexpr size_t kFiles = 5;
constexpr size_t kFileSize = 5 * 1000 * 1000;  // 25 MB in all
const dovecot_test::User kUser{"bench@x.org", "bench-Secret-1"};

// Every early return in Ours leaves ok false, which marks the row FAILED and keeps it out of the
// medians.
struct Figures {
  double save = 0, rebuild = 0, render = 0, append = 0;  // ms
  double rendered = 0;  // bytes
  double peak = 0;      // bytes above the level at the start
  bool ok = false;
};

// The mark is reset before the resident size is read, so that a later VmHWM covers only what
// happens from here on.
long StartMemory() {
  ResetPeak();
  return StatusKiB("VmRSS:");
}
// Both figures are in KiB, hence the factor: a start of 40,000 and a mark of 140,000 give
// 102,400,000 bytes.
double PeakAbove(long start) { return (StatusKiB("VmHWM:") - start) * 1024.0; }

// A xorshift generator, one step per byte, keeping the low eight bits. The seed must not be zero,
// because zero shifts and xors to zero forever. The result is repeatable and hardly compressible.
std::string Content(uint64_t seed) {
  std::string content(kFileSize, '\0');
  uint64_t x = seed;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return content;
}

// One full pass in a temporary directory and database of its own: set up the account, then time
// save, rebuild, render and append in turn. Each stage works on what the previous one left, so a
// failure ends the run.
Figures Ours(const dovecot_test::Dovecot& dovecot, int round) {
  Figures f;
  kestrelle_test::TempDir dir("outbox-bench");
  kestrelle_test::TestDatabase db(dir);
  if (auto err = db.Open({.models = models::RegisterAll, .secretStore = true})) {
    std::fprintf(stderr, "database: %s\n", err.message().c_str());
    return f;
  }
  base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = dir.File("mail"); });
  models::EmailAccount account;
  account.EmailAccountEmail = kUser.Name;
  account.EmailAccountKtlUserId = 7;
  if (!models::AddEmailAccount(account).ok()) return f;
  // The folders and the settings below refer to account.Id, so the account has to be added first.
  for (const char* type : {"drafts", "sent"}) {
    models::EmailFolder folder;
    folder.Name = folder.FullName = std::string(type) == "drafts" ? "Drafts" : "Sent";
    folder.FolderType = type;
    folder.FolderEmailAccountId = account.Id;
    if (!models::AddEmailFolder(folder).ok()) return f;
  }
  models::EmailSettings s = DovecotImapSettings(account.Id, dovecot, kUser);
  if (!models::AddEmailSettings(s).ok()) return f;

  smtp::Message m;
  m.From = {"Bench", kUser.Name};
  m.To = {"bob@example.org"};
  m.Subject = "Figures";
  m.Body = "<p>See the attachments.</p>";
  m.TextBody = "See the attachments.";
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  // Round and process id keep the ids apart, since all rounds append to the same server.
  m.MessageId = "bench-" + std::to_string(round) + "-" + std::to_string(::getpid()) + "@x.org";
  for (size_t i = 0; i < kFiles; ++i) {
    smtp::Attachment a;
    a.Filename = a.DisplayName = "part" + std::to_string(i) + ".bin";
    // Floor uses the same seeds, so both variants encode identical bytes, while the five files
    // differ from one another.
    a.Data = Content(88172645463325252ull + i);
    m.Attachments.push_back(std::move(a));
  }
  models::SendEmailRequest request;
  request.To = "bob@example.org";

  // Taken with the message already built, so its 25 MB of attachments belong to the starting level
  // and not to the peak.
  const long start = StartMemory();
  auto t = Clock::now();
  auto saved = models::SaveEmailAsLocalDraft(account, request, "regular", m, nullptr);
  f.save = Ms(t);
  if (!saved.ok()) {
    std::fprintf(stderr, "save: %s\n", saved.err.message().c_str());
    return f;
  }
  m = smtp::Message();  // the sender's copy is gone by the time a job runs
  // These lookups fall between two clock readings and count towards no stage, though their memory
  // still counts in the peak.
  auto meta = models::GetKtlEmailMetaByEmailId(saved.value.Id);
  auto data = models::GetKtlEmailDataByMessageId(account.Id, saved.value.MessageId);
  if (!meta.ok() || !data.ok()) return f;
  t = Clock::now();
  auto rebuilt = models::BuildMailMessage(saved.value, meta.value, data.value);
  f.rebuild = Ms(t);
  if (!rebuilt.ok()) return f;
  t = Clock::now();
  std::string bytes = rebuilt.value.Message.Bytes();
  f.render = Ms(t);
  f.rendered = static_cast<double>(bytes.size());
  // Frees the rebuilt message before the append, which needs only the rendered bytes.
  rebuilt.value.Message = smtp::Message();
  t = Clock::now();
  {
    // The borrow is inside the timed part, so append includes whatever it takes to get a
    // connection. The block ends the lease before the clock is read and before the pools are
    // deleted.
    auto lease = models::BorrowImapStore(account.Id, "bench");
    if (!lease.ok()) {
      std::fprintf(stderr, "borrow: %s\n", lease.err.message().c_str());
      return f;
    }
    if (auto err = lease.value->Store().Append("Sent", {"\\Seen"}, bytes)) {
      std::fprintf(stderr, "append: %s\n", err.message().c_str());
      return f;
    }
  }
  f.append = Ms(t);
  // One mark spans everything from save to append, so this is the highest point of the whole run
  // and not of a single stage.
  f.peak = PeakAbove(start);
  models::DeleteAllImapConnectionPools();
  f.ok = true;
  return f;
}

// The files are made before the starting level is taken, as in Ours, so the peak shows the
// encoding alone. Only render is timed; the other stages stay 0.
Figures Floor() {
  Figures f;
  std::vector<std::string> files;
  for (size_t i = 0; i < kFiles; ++i) files.push_back(Content(88172645463325252ull + i));
  const long start = StartMemory();
  auto t = Clock::now();
  std::string out;
  // Base64 turns 3 bytes into 4: each file of 5,000,000 bytes becomes 6,666,668 characters,
  // 33,333,340 for all five. The growth of out and each temporary string count in the peak.
  for (const auto& file : files) out += Botan::base64_encode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  f.render = Ms(t);
  f.rendered = static_cast<double>(out.size());
  f.peak = PeakAbove(start);
  f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  imap::Initialize();
  // One server serves all rounds. It and the two settings below are in place before the first
  // child starts, so each child finds them ready.
  dovecot_test::Dovecot dovecot(dovecot_test::Options{{kUser}});
  mailtls::SetExtraCaFile(dovecot.CaFile());
  // Hands the stored password back unchanged, so no decryption takes part in the append figure.
  models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });

  std::printf("%-12s %9s %9s %9s %9s %12s %12s %7s\n", "run (round)", "save ms", "rebuild", "render", "append",
              "rendered B", "peak RSS B", "peak/x");
  std::vector<Figures> ours, floors;
  for (int r = 0; r < rounds; ++r) {
    // A fresh process per run keeps one run's heap from raising or hiding the next one's peak.
    Figures o = InChild([&] { return Ours(dovecot, r); }, false);
    Figures fl = InChild([] { return Floor(); }, false);
    ours.push_back(o);
    floors.push_back(fl);
    std::printf("ours    (%d) %9.1f %9.1f %9.1f %9.1f %12.0f %12.0f %7.2f%s\n", r + 1, o.save, o.rebuild, o.render,
                o.append, o.rendered, o.peak, o.rendered > 0 ? o.peak / o.rendered : 0, o.ok ? "" : "  FAILED");
    std::printf("floor   (%d) %9s %9s %9.1f %9s %12.0f %12.0f %7.2f\n", r + 1, "-", "-", fl.render, "-", fl.rendered,
                fl.peak, fl.rendered > 0 ? fl.peak / fl.rendered : 0);
  }
  // Takes the median of one field, chosen by member pointer, over the successful runs only.
  auto pick = [](const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> out;
    for (const auto& f : v)
      if (f.ok) out.push_back(f.*field);
    return Median(out);
  };
  std::printf("\nmedians: save %.1f ms, rebuild %.1f ms, render %.1f ms (floor %.1f ms), append %.1f ms\n",
              pick(ours, &Figures::save), pick(ours, &Figures::rebuild), pick(ours, &Figures::render),
              pick(floors, &Figures::render), pick(ours, &Figures::append));
  // The two medians are taken separately, so their ratio may differ from the peak/x of any single
  // round.
  const double rendered = pick(ours, &Figures::rendered), peak = pick(ours, &Figures::peak);
  std::printf("peak RSS above the start %.1f MB for %.1f MB rendered: %.2fx (goal at most 3x)\n", peak / 1e6,
              rendered / 1e6, rendered > 0 ? peak / rendered : 0);
  return 0;
}

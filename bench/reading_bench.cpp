// Showing received HTML: SafeHtml (parse, inline the document's style sheet,
// sanitise, write) beside its floor, gumbo's parse and our tree written out
// with no policy and no inlining. Bodies: a 1 MiB newsletter with and without
// its 400-rule sheet, and the worst cases, 50k nested elements and 5k rules
// over 20k elements (whose inlining stops at the selector budget).
//
// Opening encrypted mail with an RSA-4096 key: a 10 KiB message decrypted
// with the key opened afresh (the first message) and with the key kept open
// for its holder (every later one), each beside the bare library doing the
// same; and decrypt on open (read the file, decrypt, split the MIME) of
// 10 KiB, 1 MiB and 10 MiB messages that gpg encrypted beside its floor, the library's
// decryption with an open key plus one GMime parse, with the peak memory
// each adds above what the process held before it.
#include <gmime/gmime.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "bench_support.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/html/document.h"
#include "lib/html/sanitizer.h"
#include "models/reading/decrypt.h"
#include "models/reading/envelope.h"
#include "models/reading/message_text.h"
#include "proc_figures.h"

namespace {

using proc_figures::ResetPeak;
using proc_figures::StatusKiB;

std::string Newsletter(bool styled) {
  std::string sheet = "<style>";
  for (int i = 0; i < 400; ++i)
    sheet += ".c" + std::to_string(i) + " { color: #" + std::to_string(100000 + i) + "; padding: " +
             std::to_string(i % 9) + "px }\n";
  sheet += "td p + p { margin: 0 } table.wrap > tbody > tr:nth-child(odd) td { background-color: #eee }</style>";
  std::string body = "<table class=\"wrap\" width=\"600\">";
  for (int i = 0; body.size() < (1u << 20); ++i)
    body += "<tr><td class=\"c" + std::to_string(i % 400) + "\"><p>Item " + std::to_string(i) +
            " &amp; more&nbsp;text</p><p><a href=\"https://example.com/" + std::to_string(i) +
            "\">link</a> <img src=\"https://example.com/i.png\" width=\"20\"></p></td></tr>";
  body += "</table>";
  return styled ? "<html><head>" + sheet + "</head><body>" + body + "</body></html>" : body;
}

std::string Nested() {
  std::string s;
  for (int i = 0; i < 50000; ++i) s += "<div>";
  return s + "deep";
}

std::string ManyRules() {
  std::string s = "<style>";
  for (int i = 0; i < 5000; ++i) s += "div .x" + std::to_string(i) + " span { color: red }\n";
  s += "</style>";
  for (int i = 0; i < 20000; ++i) s += "<div class=\"x" + std::to_string(i % 5000) + "\"><span>t</span></div>";
  return s;
}

// Our tree written out whole: the cost of parsing and writing alone.
size_t WriteAll(const lib::html::Document& doc) {
  std::string out;
  std::vector<std::pair<uint32_t, bool>> stack{{0, false}};
  while (!stack.empty()) {
    auto [i, closing] = stack.back();
    stack.pop_back();
    const lib::html::Node& n = doc.nodes[i];
    if (closing) {
      out += "</" + n.name + ">";
      continue;
    }
    if (n.kind == lib::html::Node::Kind::Text) {
      out += n.text;
      continue;
    }
    if (n.kind == lib::html::Node::Kind::Element) {
      out += "<" + n.name;
      for (const auto& [k, v] : n.attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
      stack.emplace_back(i, true);
    }
    for (size_t c = n.children.size(); c > 0; --c) stack.emplace_back(n.children[c - 1], false);
  }
  return out.size();
}

void Ours(benchmark::State& state, const std::string* html) {
  for (auto _ : state) benchmark::DoNotOptimize(models::SafeHtml(*html).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html->size()));
}

void Floor(benchmark::State& state, const std::string* html) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteAll(lib::html::Parse(*html)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html->size()));
}

// --- encrypted mail -------------------------------------------------------

const char kPass[] = "bench passphrase";
const char kHolder[] = "bench-user";

struct Mail {
  std::string privateKey;  // armored, locked
  std::string keyList;     // the key-list form of it
  std::vector<std::pair<size_t, std::string>> messages;  // plain size, armored message
  std::filesystem::path dir;
};
Mail* gMail = nullptr;

// Prose of the given size drawn from a small vocabulary with a few non-ASCII
// words, so that it compresses about as well as real text does (the sender's
// gpg compresses before it encrypts) and is 8-bit UTF-8.
std::string Prose(size_t size) {
  static const char* const words[] = {"the", "quarterly", "figures", "are", "attached", "below", "and", "café",
                                      "naïve", "über", "report", "we", "should", "meet", "on", "Thursday", "to",
                                      "discuss", "budget", "for", "next", "year", "überall", "déjà", "vu"};
  std::string s;
  s.reserve(size + 16);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  size_t column = 0;
  while (s.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const char* w = words[(state >> 33) % (sizeof words / sizeof words[0])];
    s += w;
    column += std::strlen(w) + 1;
    if (column > 72) {
      s += "\r\n";
      column = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(size);
  return s;
}

std::string MimeOf(size_t size) {
  return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\nSubject: bench\r\n\r\n" +
         Prose(size);
}

// Runs gpg with its own home in the bench's folder; false when it fails.
bool Gpg(const std::filesystem::path& home, const std::string& args) {
  const std::string command = "gpg --homedir '" + home.string() + "' --batch --quiet --no-tty --no-autostart " + args;
  return std::system(command.c_str()) == 0;
}

const std::string& Message(size_t size) {
  for (const auto& [n, m] : gMail->messages)
    if (n == size) return m;
  std::abort();
}

// The bare library: one context with the key loaded and opened once.
class BareReader {
 public:
  explicit BareReader(bool keepOpen) : keepOpen_(keepOpen) {
    rnp_ffi_create(&ffi_, "GPG", "GPG");
    rnp_ffi_set_log_fd(ffi_, ::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the library closes it
    rnp_input_t in = nullptr;
    rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(gMail->privateKey.data()), gMail->privateKey.size(),
                          false);
    rnp_load_keys(ffi_, "GPG", in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
    rnp_input_destroy(in);
    if (keepOpen_) Open();
  }
  ~BareReader() {
    Close();
    rnp_ffi_destroy(ffi_);
  }
  // Opens every secret part (the primary and its encryption subkey).
  void Open() {
    rnp_identifier_iterator_t it = nullptr;
    rnp_identifier_iterator_create(ffi_, &it, "fingerprint");
    const char* fp = nullptr;
    while (rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp) {
      rnp_key_handle_t key = nullptr;
      bool secret = false;
      if (rnp_locate_key(ffi_, "fingerprint", fp, &key) == RNP_SUCCESS && key) {
        if (rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret) rnp_key_unlock(key, kPass);
        keys_.push_back(key);
      }
    }
    rnp_identifier_iterator_destroy(it);
  }
  void Close() {
    for (rnp_key_handle_t k : keys_) {
      rnp_key_lock(k);
      rnp_key_handle_destroy(k);
    }
    keys_.clear();
  }
  std::string Decrypt(const std::string& armored) {
    if (!keepOpen_) Open();
    rnp_input_t in = nullptr;
    rnp_output_t out = nullptr;
    rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
    rnp_output_to_memory(&out, 0);
    rnp_op_verify_t op = nullptr;
    rnp_op_verify_create(&op, ffi_, in, out);
    rnp_op_verify_execute(op);
    rnp_op_verify_destroy(op);
    uint8_t* buf = nullptr;
    size_t len = 0;
    rnp_output_memory_get_buf(out, &buf, &len, false);
    std::string text(reinterpret_cast<const char*>(buf), len);
    rnp_output_destroy(out);
    rnp_input_destroy(in);
    if (!keepOpen_) Close();
    return text;
  }

 private:
  bool keepOpen_;
  rnp_ffi_t ffi_ = nullptr;
  std::vector<rnp_key_handle_t> keys_;
};

void DecryptFirst(benchmark::State& state) {
  const std::string& m = Message(10 << 10);
  for (auto _ : state) {
    ktlpgp::DropAllUnlockedKeys();
    auto r = ktlpgp::DecryptString(m, gMail->privateKey, kPass, kHolder);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value.Message.size());
  }
}

void DecryptFirstFloor(benchmark::State& state) {
  const std::string& m = Message(10 << 10);
  for (auto _ : state) {
    BareReader reader(false);
    benchmark::DoNotOptimize(reader.Decrypt(m).size());
  }
}

void DecryptKept(benchmark::State& state) {
  const std::string& m = Message(10 << 10);
  (void)ktlpgp::DecryptString(m, gMail->privateKey, kPass, kHolder);  // the first message opens the key
  for (auto _ : state) {
    auto r = ktlpgp::DecryptString(m, gMail->privateKey, kPass, kHolder);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value.Message.size());
  }
}

void DecryptKeptFloor(benchmark::State& state) {
  static BareReader reader(true);
  const std::string& m = Message(10 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(reader.Decrypt(m).size());
}

// Decrypt on open without the store's transaction: the data file read and
// decrypted with the kept key, the text split into its parts.
size_t OpenOurs(size_t size) {
  models::KtlEmailData record;
  record.EncryptedDataFileName = (gMail->dir / ("m" + std::to_string(size) + ".asc")).string();
  models::Decrypted plain = models::DecryptEmail(record, gMail->keyList, "", kPass, kHolder);
  if (plain.err) std::abort();
  models::KtlEmailParts parts;
  if (models::ExtractNestedMailPartsByEnmime(parts, std::move(plain.text))) std::abort();
  return parts.HtmlMessage.size() + parts.PlainTextMessage.size();
}

size_t OpenFloor(size_t size) {
  static BareReader reader(true);
  std::ifstream in(gMail->dir / ("m" + std::to_string(size) + ".asc"), std::ios::binary);
  const std::string armored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = reader.Decrypt(armored);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  size_t n = 0;
  if (message) {
    if (GMimeObject* body = g_mime_message_get_body(message)) {
      if (GMIME_IS_TEXT_PART(body)) {
        char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
        n = t ? std::strlen(t) : 0;
        g_free(t);
      }
    }
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return n;
}

void Open(benchmark::State& state, std::function<size_t(size_t)> run, size_t size) {
  for (auto _ : state) benchmark::DoNotOptimize(run(size));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The peak resident memory one run adds above what the process held before
// it (the kernel's high-water mark is reset first).
double PeakAboveMiB(const std::function<void()>& run) {
  ResetPeak();
  const long base = StatusKiB("VmRSS:");
  run();
  return (StatusKiB("VmHWM:") - base) / 1024.0;
}

void SetUpMail() {
  static Mail mail;
  gMail = &mail;
  std::fprintf(stderr, "making an RSA-4096 key...\n");
  auto pair = ktlpgp::GenerateKeyPairWithUids(R"([{"Name":"Bench","Email":"bench@example.org"}])", kPass);
  if (pair.err) std::abort();
  mail.privateKey = pair.value.PrivateKey;
  mail.keyList = "[\"" + base::codec::Base64Encode(mail.privateKey) + "\"]";
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_reading.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) std::abort();
  mail.dir = buf.data();
  // The messages come from gpg, as a correspondent's mail would: its
  // packets, compression and armor, not our own writer's.
  const std::filesystem::path home = mail.dir / "gnupg";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  std::ofstream(mail.dir / "bench.pub.asc", std::ios::binary) << pair.value.PublicKey;
  if (!Gpg(home, "--import '" + (mail.dir / "bench.pub.asc").string() + "'")) std::abort();
  for (size_t size : {size_t{10} << 10, size_t{1} << 20, size_t{10} << 20}) {
    const std::filesystem::path plain = mail.dir / ("m" + std::to_string(size) + ".eml");
    const std::filesystem::path armored = mail.dir / ("m" + std::to_string(size) + ".asc");
    std::ofstream(plain, std::ios::binary) << MimeOf(size);
    if (!Gpg(home, "--trust-model always --armor --recipient bench@example.org --output '" + armored.string() +
                       "' --encrypt '" + plain.string() + "'"))
      std::abort();
    std::filesystem::remove(plain);
    std::ifstream in(armored, std::ios::binary);
    mail.messages.emplace_back(size, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The floor parses with GMime directly and may run first when the variants
  // are interleaved, before our code has set GMime up.
  g_mime_init();
  static const std::string styled = Newsletter(true), plain = Newsletter(false), nested = Nested(),
                           rules = ManyRules();
  const std::pair<const char*, const std::string*> cases[] = {
      {"Newsletter1MiB", &plain}, {"Newsletter1MiBStyled", &styled}, {"Nested50k", &nested}, {"Rules5kElements20k", &rules}};
  for (const auto& [name, html] : cases) {
    benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), Ours, html)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(name) + "/floor").c_str(), Floor, html)->Unit(benchmark::kMillisecond);
  }
  SetUpMail();
  benchmark::RegisterBenchmark("RSA4096Decrypt10KiBFirst/ours", DecryptFirst)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RSA4096Decrypt10KiBFirst/floor", DecryptFirstFloor)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RSA4096Decrypt10KiBKept/ours", DecryptKept)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RSA4096Decrypt10KiBKept/floor", DecryptKeptFloor)->Unit(benchmark::kMillisecond);
  const std::pair<const char*, size_t> opens[] = {
      {"DecryptOnOpen10KiB", size_t{10} << 10}, {"DecryptOnOpen1MiB", size_t{1} << 20}, {"DecryptOnOpen10MiB", size_t{10} << 20}};
  for (const auto& [name, size] : opens) {
    benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), Open, OpenOurs, size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(name) + "/floor").c_str(), Open, OpenFloor, size)->Unit(benchmark::kMillisecond);
  }
  const int rc = bench_support::Run(argc, argv);
  // Peak memory of decrypt on open, ours and floor taken in turns, the
  // smallest of three runs each.
  std::printf("\nDecrypt on open, peak RSS above baseline (MiB; smallest of 3):\n");
  std::printf("%-10s %10s %10s %12s\n", "size", "ours", "floor", "decrypted");
  for (const auto& [name, size] : opens) {
    double ours = 1e18, floor = 1e18;
    for (int i = 0; i < 3; ++i) {
      ours = std::min(ours, PeakAboveMiB([size = size] { benchmark::DoNotOptimize(OpenOurs(size)); }));
      floor = std::min(floor, PeakAboveMiB([size = size] { benchmark::DoNotOptimize(OpenFloor(size)); }));
    }
    std::printf("%-10zu %10.2f %10.2f %12.2f\n", size, ours, floor, MimeOf(size).size() / 1048576.0);
  }
  ktlpgp::DropAllUnlockedKeys();
  std::filesystem::remove_all(gMail->dir);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB (largest input %.1f MiB)\n", usage.ru_maxrss / 1024.0, styled.size() / 1048576.0);
  return rc;
}

// Reading the address book: a folder of 2,000 vCard files (one card each, a
// third each of 2.1, 3.0 and 4.0), 500 of them with a picture of about
// 100 KB. Rows:
//   read/ours          the reader: listing, reading and parsing the files,
//                      the reply text built;
//   read/floor         the bare work any reader does: every file's bytes
//                      read and every picture decoded and encoded again;
//   get_contacts/ours  GetContacts whole: the read on its own thread and
//                      the reply decoded into records.
// After the table the peak resident size of one GetContacts is printed,
// above the size before it (the kernel's high-water mark, reset first).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"
#include "bench_support.h"
#include "proc_figures.h"
#include "lib/address_book/address_book.h"

namespace {

namespace fs = std::filesystem;
using proc_figures::ResetPeak;
using proc_figures::StatusKiB;

// The version is the card number modulo 3, which gives 667 cards of 2.1, 667 of 3.0 and 666 of
// 4.0.
constexpr int kCards = 2000;
constexpr int kPictureEvery = 4;  // 500 of 2,000
// Size before encoding. Base64 turns 100,000 bytes into 133,336 characters, and folding adds line
// breaks on top.
constexpr size_t kPictureBytes = 100 * 1000;

// A xorshift generator that gives the same bytes for the same seed, so runs are comparable. A
// state of zero would stay zero for good; the seeds used here are multiples of 4, so the product
// plus 1 is odd and can't be zero.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Cuts a line into pieces of 74 characters, with CRLF and one space before each later piece, the
// vCard continuation form. A line of 100 characters becomes one of 74 and one of a space plus 26.
// The final CRLF is included, so callers add none.
std::string Fold(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); i += 74) {
    if (i > 0) out += "\r\n ";
    out += line.substr(i, 74);
  }
  return out + "\r\n";
}

// Owns the folder on disk. The constructor writes the cards and points the address book setting at
// them; the destructor removes the whole tree, including the log file main puts in root.
struct Book {
  fs::path root, dir;
  std::vector<fs::path> files;
  std::vector<std::string> pictures;  // the Base64 each card carries
  // Total size of the card files as written, folding and Base64 included. The three benchmarks all
  // use it for their throughput, so their rates compare directly.
  size_t bytes = 0;

  Book() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrelle-bench-address-book-XXXXXX";
    // The pattern is filled in place and becomes the root. A constructor can't return an error, so
    // it throws, before anything has been created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    dir = root / "book";
    fs::create_directory(dir);
    for (int i = 0; i < kCards; ++i) {
      const std::string n = std::to_string(i);
      const int version = i % 3;
      std::string card = "BEGIN:VCARD\r\n";
      card += version == 0 ? "VERSION:2.1\r\n" : version == 1 ? "VERSION:3.0\r\n" : "VERSION:4.0\r\n";
      if (version == 0) {
        // Quoted-printable UTF-8: M=C3=BCller decodes to Müller and J=C3=B6rg to Jörg, so the 2.1
        // cards also make the reader decode names.
        card += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller" + n + ";J=C3=B6rg;;;\r\n";
        card += "EMAIL;INTERNET:person" + n + "@example.org\r\nEMAIL;INTERNET;PREF:work" + n + "@example.com\r\n";
      } else {
        card += Fold("N:Family" + n + ";Given;Middle;;") + "FN:Given Middle Family" + n + "\r\n";
        // The item1. prefix is a vCard property group, which a reader has to strip to see the
        // EMAIL property behind it.
        card += "item1.EMAIL;TYPE=INTERNET:person" + n + "@example.org\r\n";
        // Each version marks the preferred address its own way: a bare PREF in 2.1, a pref type in
        // 3.0 and PREF=1 in 4.0.
        card += version == 1 ? "EMAIL;TYPE=INTERNET,pref:work" + n + "@example.com\r\n"
                             : "EMAIL;PREF=1:work" + n + "@example.com\r\n";
      }
      card += "TEL;TYPE=CELL:+1 555 01" + n + "\r\nUID:uid-" + n + "\r\n";
      // 4 and 3 share no factor, so the pictures rotate through the versions: card 0 is 2.1, card
      // 4 is 3.0, card 8 is 4.0.
      if (i % kPictureEvery == 0) {
        pictures.push_back(base::codec::Base64Encode(Noise(kPictureBytes, static_cast<uint32_t>(i))));
        // Valid only until the next push_back, which may move the strings; it is not used past
        // this card.
        const std::string& b64 = pictures.back();
        if (version == 0) {
          card += "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n";
          // The 2.1 form has its own layout: the data starts on the line after the property, in
          // indented pieces of 72 characters, and an empty line ends it.
          for (size_t at = 0; at < b64.size(); at += 72) card += "    " + b64.substr(at, 72) + "\r\n";
          card += "\r\n";
        } else if (version == 1) {
          card += Fold("PHOTO;ENCODING=b;TYPE=JPEG:" + b64);
        } else {
          card += Fold("PHOTO:data:image/jpeg;base64," + b64);
        }
      }
      card += "END:VCARD\r\n";
      files.push_back(dir / ("card-" + n + ".vcf"));
      // The stream is a temporary, so the file is flushed and closed at the end of this statement.
      std::ofstream(files.back(), std::ios::binary) << card;
      bytes += card.size();
    }
    // The read calls take no path, so this setting is what leads them to the book. It has to be in
    // place before the first read.
    base::UpdateSettings([&](base::Settings& s) { s.address_book_dir = dir.string(); });
  }
  ~Book() { fs::remove_all(root); }
};

// The book is written on the first call and shared from then on. As a static it is destroyed after
// main has returned, by which time main has closed the log inside it.
const Book& TheBook() {
  static Book book;
  return book;
}

void BM_Read_Ours(benchmark::State& state) {
  const Book& book = TheBook();
  size_t reply = 0;
  for (auto _ : state) {
    std::string text = address_book::AddressBook();
    reply = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.bytes));
  state.counters["reply_bytes"] = static_cast<double>(reply);
}

// Pictures are decoded from the strings kept in memory, not from the file contents, so the floor
// pays for no parsing or unfolding. One buffer serves all the files and is only resized.
void BM_Read_Floor(benchmark::State& state) {
  const Book& book = TheBook();
  for (auto _ : state) {
    size_t total = 0;
    std::string content;
    for (const fs::path& file : book.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      content.resize(static_cast<size_t>(fs::file_size(file)));
      // One read call is asked for the whole file. A failed read adds nothing to the total.
      const ssize_t n = ::read(fd, content.data(), content.size());
      ::close(fd);
      total += n > 0 ? static_cast<size_t>(n) : 0;
      benchmark::DoNotOptimize(content.data());
    }
    for (const std::string& b64 : book.pictures) {
      auto bytes = base::codec::Base64Decode(b64);
      // Dereferenced without a test, since the text came from Base64Encode in the first place.
      std::string again = base::codec::Base64Encode(*bytes);
      benchmark::DoNotOptimize(again.data());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.bytes));
}

void BM_GetContacts_Ours(benchmark::State& state) {
  const Book& book = TheBook();
  size_t contacts = 0;
  for (auto _ : state) {
    auto reply = address_book::GetContacts();
    // An error marks the benchmark as skipped with its message, so no time is reported for it.
    if (reply.err) state.SkipWithError(reply.err.message().c_str());
    contacts = reply.value.Contacts.size();
    benchmark::DoNotOptimize(reply.value.Contacts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.bytes));
  state.counters["contacts"] = static_cast<double>(contacts);
}

// Wall time for the three rows: GetContacts reads on another thread, whose work the calling
// thread's CPU time would leave out.
BENCHMARK(BM_Read_Ours)->Name("read/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read_Floor)->Name("read/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetContacts_Ours)->Name("get_contacts/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintPeak() {
  const Book& book = TheBook();
  // Taken after the book is built, so the cost of building it lies in the starting size and not in
  // the growth. The mark is reset after this reading and read right after the one call.
  const long before = StatusKiB("VmRSS");
  // "5" resets the high-water mark to the present size.
  ResetPeak();
  auto reply = address_book::GetContacts();
  const long peak = StatusKiB("VmHWM");
  size_t pictures = 0;
  for (const auto& c : reply.value.Contacts) pictures += c.ImageBase64.empty() ? 0 : 1;
  std::printf("\nOne GetContacts over %d files (%.1f MB, %zu pictures): %zu contacts, %zu with a picture\n",
              kCards, static_cast<double>(book.bytes) / 1e6, book.pictures.size(), reply.value.Contacts.size(), pictures);
  std::printf("resident before %.1f MiB, peak during %.1f MiB, growth %.1f MiB\n", before / 1024.0, peak / 1024.0,
              (peak - before) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The reader's log lines go to a file beside the book, not between the
  // figures.
  const Book& book = TheBook();
  // A log that can't be opened is only reported; the figures are still taken.
  if (auto err = base::logs::OpenFile((book.root / "log").string(), {.midnightTimer = false})) {
    std::fprintf(stderr, "log: %s\n", err.message().c_str());
  }
  // Comes before the benchmarks, since memory they leave in the heap would raise the starting size
  // and hide part of the growth.
  PrintPeak();
  const int rc = bench_support::Run(argc, argv);
  base::logs::Close();
  return rc;
}

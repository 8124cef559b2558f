/*
 * Lists a folder, reads its card files in sorted order and builds one JSON reply, which
 * GetContacts decodes into records. AddressBookFolder gives the place, ReadFileAt the bytes of
 * each file, and ReadVCards turns them into contacts. One budget runs through the whole read, so
 * its limits count for the book and not per file. GetContacts does this on a detached thread and
 * meets it in a shared state guarded by a mutex, with a stop flag for giving up.
 */
#include "lib/address_book/address_book.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"

namespace address_book {
namespace {

using data_model::AddressBookContactData;

std::string Reason(int err) { return std::generic_category().message(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsVCardName(const std::string& name) {
  constexpr std::string_view kEnding = ".vcf";
  // The length test comes first so that the subtraction cannot wrap; "a.VCF" has 5 characters and
  // is compared from offset 1.
  return name.size() >= kEnding.size() &&
         base::codec::AsciiEqualFold(std::string_view(name).substr(name.size() - kEnding.size()), kEnding);
}

// The whole of one file of the folder, or an error (kept for the log). Only
// a regular file is opened, never through a symbolic link, and no more than
// kMaxFileBytes are taken, whatever the file grows to meanwhile.
ktl::Result<std::string> ReadFileAt(int dirFd, const std::string& name) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, so that the type check
  // below gets to refuse it.
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return ktl::Error("cannot be opened: " + Reason(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ktl::Error("cannot be examined: " + Reason(errno));
  if (!S_ISREG(st.st_mode)) return ktl::Error(ktl::ErrorKind::BadInput, "is not a regular file");
  auto tooLarge = [] {
    return ktl::Error(ktl::ErrorKind::BadInput, "is over " + std::to_string(kMaxFileBytes) + " bytes");
  };
  if (static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) return tooLarge();
  std::string content;
  // The spare byte lets the end be seen without growing: a 10-byte file gets an 11-byte buffer,
  // the first read can take 10 and the next returns 0.
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == content.size()) {
      // A full buffer of kMaxFileBytes + 1 bytes proves the file is over the limit; until then the
      // buffer doubles, capped at that size.
      if (content.size() > kMaxFileBytes) return tooLarge();
      content.resize(std::min(content.size() * 2, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ktl::Error("cannot be read: " + Reason(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxFileBytes) return tooLarge();
  content.resize(got);
  return content;
}

std::string Declined(const std::string& exception) {
  base::logs::Info("address book: declined;", exception.empty() ? "there is no address book folder" : exception);
  return data_model::EncodeReply(data_model::kDeclined, {}, exception);
}

}  // namespace

std::string AddressBookFolder() {
  const base::Settings settings = base::GetSettings();
  // The setting wins; when it and the user's directory are both empty the result is empty, which
  // AddressBook answers with a declined reply.
  if (!settings.address_book_dir.empty()) return settings.address_book_dir;
  if (settings.AppUserConfigDir.empty()) return {};
  std::string folder = settings.AppUserConfigDir;
  if (folder.back() != '/') folder += '/';
  return folder + "address_book";
}

std::string AddressBook() { return AddressBook(AddressBookFolder()); }

std::string AddressBook(const std::string& folder, VCardBudget budget) {
  if (folder.empty()) return Declined("the user's data folder is not known");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Declined("");
    if (err == ENOTDIR) return Declined("the address book is not a folder");
    return Declined("the address book folder cannot be opened: " + Reason(err));
  }
  // On success the stream takes over fd and closes it through DirCloser; on failure fd still
  // belongs to this function and has to be closed by hand.
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return Declined("the address book folder cannot be listed: " + Reason(err));
  }

  std::vector<std::string> names;
  bool tooMany = false;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return Declined("the address book folder cannot be listed: " + Reason(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (!IsVCardName(name)) continue;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
    } else if (entry->d_type != DT_REG) {
      continue;  // a link, a folder, a device: not a card file
    }
    // Tested before adding, so a folder with exactly kMaxFiles names raises no warning. Beyond
    // that, the names kept are the first ones listed, since sorting comes later.
    if (names.size() == kMaxFiles) {
      tooMany = true;
      break;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (tooMany) {
    base::logs::Warning("address book: the folder holds more than", kMaxFiles, "card files; the rest are not read");
  }

  std::vector<AddressBookContactData> contacts;
  VCardCounts counts;
  size_t filesRead = 0, filesSkipped = 0;
  for (const std::string& name : names) {
    // ReadVCards can raise these flags in the middle of a file; the totals carry them here so that
    // no further file is opened.
    if (counts.cardLimitReached || counts.stopped) break;
    if (budget.stop && budget.stop->load(std::memory_order_relaxed)) {
      counts.stopped = true;
      break;
    }
    auto content = ReadFileAt(::dirfd(dir.get()), name);
    if (content.err) {
      ++filesSkipped;
      base::logs::Warning("address book: the file", NameForLog(name), content.err.message() + "; skipped");
      continue;
    }
    ++filesRead;
    VCardCounts fileCounts;
    // The same budget goes to each file and is lowered there; it is this function's own copy, so
    // the caller's card and picture allowances stay unchanged.
    ReadVCards(content.value, name, budget, fileCounts, contacts);
    counts += fileCounts;
  }
  if (counts.cardLimitReached) {
    base::logs::Warning("address book: the book holds more than", kMaxCards, "cards; the rest are not read");
  }
  if (counts.stopped) base::logs::Warning("address book: the read was given up before it ended");
  base::logs::Info("address book: approved;", filesRead, "files read,", filesSkipped, "skipped,", counts.cards,
                   "cards,", counts.listed, "listed,", counts.withoutAddress, "without an address,", counts.cutShort,
                   "cut short,", counts.pictures, "pictures,", counts.picturesByUri, "given by URI (ignored),",
                   counts.picturesBroken, "not decodable,", counts.picturesTooLarge, "too large,",
                   counts.picturesOverBudget, "over the read's budget,", counts.longValues, "values too long");
  return data_model::EncodeReply(data_model::kApproved, std::move(contacts));
}

ktl::Result<data_model::AddressBookContactResponse> GetContacts() {
  // The folder is taken now, on the caller's thread: the setting as it is at
  // this call.
  std::string folder = AddressBookFolder();
  return GetContacts(
      [folder = std::move(folder)](const std::atomic<bool>& stop) {
        VCardBudget budget;
        budget.stop = &stop;
        return AddressBook(folder, budget);
      },
      kReadWait);
}

ktl::Result<data_model::AddressBookContactResponse> GetContacts(Reader reader, std::chrono::milliseconds wait) {
  // The read runs on a thread of its own so that the caller's wait has an
  // end even when the file system does not answer; the thread owns its half
  // of this state and ends by itself once the read returns (the stop flag
  // cuts the read short after a time-out). The framework's executors sit
  // above this package, hence a plain thread.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
    std::string failure;
    std::atomic<bool> stop{false};
  };
  auto shared = std::make_shared<Shared>();
  try {
    // The thread holds its own shared_ptr, so after a time-out it can still store its result, and
    // the last holder frees the state.
    std::thread([shared, reader = std::move(reader)] {
      std::string text, failure;
      // An exception leaving the thread's function would end the whole process, so it is turned
      // into text for the waiting caller.
      try {
        text = reader(shared->stop);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "an unknown exception";
      }
      if (failure.empty()) {
        base::logs::Info("AddressBookContacts:", text.size(), "bytes");
      } else {
        base::logs::Console("Recovering from panic in printAllOperations error is: " + failure + " \n");
      }
      // The result and done are set under the mutex the waiter holds while testing, so the
      // notification cannot fall between its test and its wait.
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->text = std::move(text);
      shared->failure = std::move(failure);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return ktl::Error(std::string("address book: the read could not start: ") + e.what());
  }

  std::string text;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    // The predicate covers spurious wake-ups and a read that ended before the wait began; it is
    // tested once more at the deadline.
    if (!shared->cv.wait_for(lock, wait, [&] { return shared->done; })) {
      shared->stop = true;
      base::logs::Error("address book: the read did not end within", wait.count(), "ms; given up");
      return ktl::Error("address book: the read did not end in time");
    }
    if (!shared->failure.empty()) return ktl::Error("address book: the read failed: " + shared->failure);
    text = std::move(shared->text);
  }

  // A declined reply decodes without an error, so callers have to look at the status as well.
  // After a decoding error the record is empty and both log lines show empty text.
  auto reply = data_model::DecodeReply(std::move(text));
  base::logs::Error("contactResponse.status", reply.value.Status);
  base::logs::Error("contactResponse.Exception", reply.value.Exception);
  return reply;
}

}  // namespace address_book

/*
 * Completes mail copies stored with headers only, by fetching their structure or whole text over
 * IMAP and writing part files and database rows. Body fetching turns a UID list into batches, on
 * the caller's thread or one batch ahead on another, and hands each message to a callback. A
 * completion then runs in a fixed order: PrepareCompletion writes files and checks the signature,
 * ApplyCompletion stores rows inside a transaction, and FinishCompletion or DiscardCompletion ends
 * it. Completions of the same content in an account exclude each other through
 * ContentCompletionLock. Calls to the service go through replaceable ports guarded by one mutex.
 */
#include "models/mail/pending_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/account.h"
#include "lib/helpers.h"
#include "lib/log_api_response.h"
#include "mime/word_decoder.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/service_tokens.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/keys/mail_verify.h"
#include "models/mail/folder.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_utils.h"
#include "models/reading/service_mail.h"
#include "models/mail/message_sync.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email_data.h"
#include "models/store/part_files.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

// Guards the ports that Installed() hands out. As a function-local static it is built on first
// use, so it does not depend on the order in which globals are initialised.
std::mutex& PortsMu() {
  static std::mutex mu;
  return mu;
}

// The default ports. Each asks for the signed-in service user when it is called, not when the port
// is built, so installing the ports needs nobody to be signed in.
DownloadPorts ProgramPorts() {
  DownloadPorts p;
  p.VerifySignature = [](const KtlUser& owner, const std::string& text, const std::string& signature,
                         const std::string& sender) {
    auto as = SignedInServiceUser();
    const RetryOutcome outcome = RetryVerifySignedMessage(ServiceSenderKeyLookup(*as, owner), text, signature, sender);
    return SignatureCheck{outcome.verified, outcome.retry};
  };
  p.VerifyAccount = [](const std::string& code) {
    auto as = SignedInServiceUser();
    const ServiceTokens tokens = as->Tokens();
    // Stays 0 unless the call sets it. AnswerAccountVerification takes 204 alone as success, so 0
    // counts as a failed verification.
    int status = 0;
    // The answer beyond its status is not used, nor a renewed pair kept.
    (void)ktl_api_sdk::api::VerifyAccount(code, tokens.Access, tokens.Refresh, status);
    return status;
  };
  // A service-held copy is refreshed and confirmed from the service once its
  // body is stored; background work acts for whoever is signed in.
  p.SyncWithAPI = [](const KtlEmail& copy) -> ktl::Error {
    auto as = SignedInServiceUser();
    // The service sync gets a row of its own to work on and the caller's stays unchanged, so
    // FinishCompletion reads the row again before it broadcasts.
    KtlEmail working = copy;
    return SyncWithAPI(*as, working);
  };
  return p;
}

// The caller must hold PortsMu() for as long as it uses the reference.
DownloadPorts& Installed() {
  static DownloadPorts p = ProgramPorts();
  return p;
}

// Answers a copy, so the mutex is released before a port is called: a slow service call does not
// hold up SetDownloadPorts, and a port replaced meanwhile still finishes its running call.
DownloadPorts Ports() {
  std::lock_guard<std::mutex> lock(PortsMu());
  return Installed();
}

// Folds ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first parameter of that name wins. Only the keys are folded, so the name must be given in
// lower case. A missing parameter and an empty one both answer an empty string; HasParam tells
// them apart.
std::string Param(const std::vector<std::pair<std::string, std::string>>& params, const std::string& name) {
  for (const auto& [k, v] : params)
    if (Lower(k) == name) return v;
  return {};
}

bool HasParam(const std::vector<std::pair<std::string, std::string>>& params, const std::string& name) {
  for (const auto& [k, v] : params)
    if (Lower(k) == name) return true;
  return false;
}

// An unnamed 0600 file in the private temporary folder: it goes with its
// descriptor, whatever ends the process.
ktl::Result<base::Fd> PrivateTempFile() {
  auto dir = DecryptedPartsDir();
  if (dir.err) return dir.err;
  base::Fd fd(::open(dir.value.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.ok()) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = dir.value + "/body-XXXXXX";
  // mkostemp creates the file with mode 0600 and writes the chosen name over the X's in path,
  // which is why the unlink below hits the right file.
  base::Fd named(::mkostemp(path.data(), O_CLOEXEC));
  if (!named.ok()) return ktl::Error(std::string("private temporary file: ") + std::strerror(errno));
  ::unlink(path.c_str());
  return named;
}

// A write may take fewer bytes than offered, so the rest is offered again; an interrupted call is
// repeated. A result of 0 counts as a failure, or the loop could spin without progress.
ktl::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ktl::Error(std::string("private temporary file: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// What one fetch command (or the slices of one large message) brought: the
// messages of a chunk in the order asked for, or one message read into a
// private file and mapped. An error ends the fetch after what came before it
// was handed over.
struct FetchedBatch {
  std::vector<imap::FetchedBody> messages;
  imap::FetchedBody slicedMeta;  // the sliced message, when `mapped` > 0
  void* map = nullptr;
  size_t mapped = 0;
  // When read on the fetching thread: the MIME reader's result for each
  // message handed over (the sliced one's alone when mapped).
  std::vector<ktl::Result<BodyMessage>> read;
  ktl::Error err;

  FetchedBatch() = default;
  // The source gives up its mapping, so munmap runs once per mapping however often a batch is
  // moved. Move assignment is deleted because a memberwise one would overwrite the target's
  // mapping without unmapping it; places that hold a batch use emplace instead.
  FetchedBatch(FetchedBatch&& o) noexcept
      : messages(std::move(o.messages)),
        slicedMeta(std::move(o.slicedMeta)),
        map(std::exchange(o.map, nullptr)),
        mapped(std::exchange(o.mapped, 0)),
        read(std::move(o.read)),
        err(std::move(o.err)) {}
  FetchedBatch& operator=(FetchedBatch&&) = delete;
  FetchedBatch(const FetchedBatch&) = delete;
  ~FetchedBatch() {
    if (map) ::munmap(map, mapped);
  }
};

// One message above the chunk's bytes: slices into the file, then its text
// from the file's mapping (the file itself goes with its descriptor).
FetchedBatch FetchInSlices(imap::Store& store, uint32_t uid, uint32_t size, size_t sliceBytes) {
  FetchedBatch out;
  auto file = PrivateTempFile();
  if (file.err) {
    out.err = file.err;
    return out;
  }
  imap::FetchedBody meta;
  meta.Uid = uid;
  size_t offset = 0;
  // The slice length travels as a 32-bit number, so a larger setting is cut down before the cast.
  const uint32_t slice = static_cast<uint32_t>(std::min<size_t>(sliceBytes, UINT32_MAX));
  // A slice shorter than asked for is the last. With 8 MiB slices, a 20 MiB message comes as 8, 8
  // and 4 MiB and ends there; a 16 MiB one needs a third request, which brings an empty slice or
  // none.
  while (true) {
    auto part = store.FetchBodySlice(uid, static_cast<uint32_t>(offset), slice);
    if (part.err) {
      out.err = part.err;
      return out;
    }
    // The batch goes back empty and without an error, so the fetch carries on with the next UID;
    // slices already written vanish with the file.
    if (part.value.Uid != uid) return out;  // gone meanwhile
    meta.Flags = part.value.Flags;
    if (!part.value.HasBody) {
      // No section on the first request means the message came without a body, and it is handed
      // over with HasBody false for the receiver to judge. Later on it means the previous slice
      // ended exactly at the end of the message.
      if (offset == 0) {
        out.messages.push_back(std::move(meta));
        return out;
      }
      break;
    }
    if (auto err = WriteAll(file.value.get(), part.value.Body)) {
      out.err = err;
      return out;
    }
    offset += part.value.Body.size();
    if (part.value.Body.size() < slice) break;
    // A server that never stops sending is not followed past its own size.
    if (offset > size_t{size} + slice || offset > UINT32_MAX) {
      // One slice beyond the announced size is tolerated, since RFC822.SIZE may be a little off.
      // For 20 MiB in 8 MiB slices the bound is 28 MiB, so an offset of 24 MiB passes and 32 MiB
      // ends the fetch. The 32-bit bound keeps the cast of the next offset exact.
      out.err = ktl::Error("imap: a message's body runs past its size");
      return out;
    }
  }
  meta.HasBody = true;
  // An empty body cannot be mapped, as mmap refuses length 0; it goes out as an ordinary message
  // with an empty Body.
  if (offset == 0) {
    out.messages.push_back(std::move(meta));
    return out;
  }
  // The mapping outlives the descriptor, which closes on return, and is released by the batch's
  // destructor. The text stays backed by the file instead of being held whole on the heap.
  void* map = ::mmap(nullptr, offset, PROT_READ, MAP_PRIVATE, file.value.get(), 0);
  if (map == MAP_FAILED) {
    out.err = ktl::Error(std::string("private temporary file: ") + std::strerror(errno));
    return out;
  }
  out.map = map;
  out.mapped = offset;
  out.slicedMeta = std::move(meta);
  return out;
}

// Each message of the batch read by the MIME reader.
void ReadBatch(FetchedBatch& batch) {
  // A message without a body still gets an entry, an error, because HandOver pairs results with
  // messages by their index.
  auto readOne = [](const imap::FetchedBody& m, std::string_view text) -> ktl::Result<BodyMessage> {
    if (!m.HasBody) return ktl::Error("no body section");
    return ReadBodyMessage(text);
  };
  if (batch.map) {
    batch.read.push_back(readOne(batch.slicedMeta, {static_cast<const char*>(batch.map), batch.mapped}));
    return;
  }
  batch.read.reserve(batch.messages.size());
  for (const auto& m : batch.messages) batch.read.push_back(readOne(m, m.Body));
}

// The fetch commands of a body list, in its order: sizes first, then chunks
// within the limits, a message above maxBytes alone in slices. Each batch
// goes to `emit` (read first when `read`), which answers whether to go on; a
// batch with an error is the last.
void ProduceBatches(imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits, bool read,
                    const std::function<bool(FetchedBatch&&)>& emit) {
  std::map<uint32_t, uint32_t> sizes;
  const size_t sizeChunk = std::max<size_t>(1, GetMessageSyncSettings().ChunkSize);
  if (auto err = store.FetchSizes(uids, sizeChunk, [&](uint32_t uid, uint32_t size) { sizes[uid] = size; })) {
    // The failure travels as a batch without messages, so the receiver learns of it the same way
    // as of a failed body fetch.
    FetchedBatch failed;
    failed.err = err;
    emit(std::move(failed));
    return;
  }
  std::vector<uint32_t> group;
  size_t groupBytes = 0;
  // Sends the gathered group as one command and answers whether to go on. An empty group counts as
  // success, so it can be called before every large message and once at the end.
  auto flush = [&]() -> bool {
    if (group.empty()) return true;
    FetchedBatch batch;
    std::vector<imap::FetchedBody>& got = batch.messages;
    // When the command fails midway, the messages that arrived before the failure stay in the
    // batch and are handed over together with the error.
    batch.err = store.FetchBodies(group, [&](imap::FetchedBody&& m) { got.push_back(std::move(m)); });
    // In the order asked for (newest first), whatever order they came in;
    // an answer for a UID not asked for is no message of the chunk.
    std::map<uint32_t, size_t> rank;
    // Asked for as 90, 80, 70, the UIDs rank 0, 1 and 2, so answers arriving as 70, 80, 90 are
    // turned round. The sort is stable: a UID answered twice keeps both answers in the order they
    // arrived.
    for (size_t i = 0; i < group.size(); ++i) rank[group[i]] = i;
    got.erase(std::remove_if(got.begin(), got.end(), [&](const imap::FetchedBody& m) { return !rank.count(m.Uid); }),
              got.end());
    std::stable_sort(got.begin(), got.end(), [&](const imap::FetchedBody& a, const imap::FetchedBody& b) {
      return rank[a.Uid] < rank[b.Uid];
    });
    group.clear();
    groupBytes = 0;
    if (read) ReadBatch(batch);
    // Noted before the batch is moved into emit, after which its error can no longer be read here.
    const bool failed = static_cast<bool>(batch.err);
    return emit(std::move(batch)) && !failed;
  };
  for (uint32_t uid : uids) {
    auto it = sizes.find(uid);
    if (it == sizes.end()) continue;  // expunged meanwhile
    const size_t size = it->second;
    if (size > limits.maxBytes) {
      // The smaller messages gathered so far go out first, which keeps the hand-over in the order
      // of the list.
      if (!flush()) return;
      FetchedBatch batch = FetchInSlices(store, uid, it->second, limits.maxBytes);
      if (read) ReadBatch(batch);
      const bool failed = static_cast<bool>(batch.err);
      if (!emit(std::move(batch)) || failed) return;
      continue;
    }
    // With limits of 50 messages and 8 MiB, sizes of 3, 4 and 2 MiB split after the second: 7 MiB
    // fits, 9 would not, so the 2 MiB message opens the next group. A message of exactly 8 MiB
    // still travels in a group, not in slices.
    if (!group.empty() && (group.size() >= limits.maxMessages || groupBytes + size > limits.maxBytes)) {
      if (!flush()) return;
    }
    group.push_back(uid);
    groupBytes += size;
  }
  flush();
}

using EachBody = std::function<void(const imap::FetchedBody&, std::string_view)>;
using EachReadBody = std::function<void(const imap::FetchedBody&, std::string_view, ktl::Result<BodyMessage>&&)>;

// Hands a batch's messages over (with what the reader made of them when
// read), then marks the chunk done; answers the batch's error.
ktl::Error HandOver(FetchedBatch& batch, const EachBody& each, const EachReadBody& eachRead,
                    const std::function<void()>& chunkDone) {
  // The text handed on points into the batch, either a message's Body or the mapping, and is gone
  // once the batch is destroyed. A callback must copy whatever it wants to keep.
  auto hand = [&](size_t i, const imap::FetchedBody& m, std::string_view text) {
    if (eachRead) {
      eachRead(m, text, i < batch.read.size() ? std::move(batch.read[i]) : ReadBodyMessage(text));
    } else {
      each(m, text);
    }
  };
  if (batch.map) {
    hand(0, batch.slicedMeta, std::string_view(static_cast<const char*>(batch.map), batch.mapped));
  } else {
    for (size_t i = 0; i < batch.messages.size(); ++i) hand(i, batch.messages[i], batch.messages[i].Body);
  }
  // Runs after a batch that failed or brought no message as well, so the receiver can close what
  // it gathered for the chunk before the error ends the fetch.
  if (chunkDone) chunkDone();
  return batch.err;
}

// The fetch on a thread of its own, at most one batch ahead of the caller:
// the next command goes out only once the caller has taken the batch before
// it, so two batches at most are held. The fetching thread is the only one
// to use the store until it has ended; the caller's hands never touch it.
ktl::Error FetchAhead(imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits,
                      const EachBody& each, const EachReadBody& eachRead, const std::function<void()>& chunkDone) {
  std::mutex mu;
  std::condition_variable cv;
  // The single slot between the two threads. This and the two flags below are read and written
  // under mu only; the lists and limits are shared without a lock because nobody changes them
  // meanwhile.
  std::optional<FetchedBatch> ready;
  bool ended = false;    // the fetching thread has emitted its last batch
  bool stopped = false;  // the caller wants no more
  std::thread fetcher([&] {
    auto emit = [&](FetchedBatch&& batch) -> bool {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !ready || stopped; });
      if (stopped) return false;
      ready.emplace(std::move(batch));
      cv.notify_all();
      // The next command waits until this batch is taken.
      cv.wait(lock, [&] { return !ready || stopped; });
      return !stopped;
    };
    // An exception leaving a thread's function would end the process, so it is turned into a last
    // batch carrying an error, which the caller receives like other fetch failures.
    try {
      ProduceBatches(store, uids, limits, static_cast<bool>(eachRead), emit);
    } catch (const std::exception& e) {
      FetchedBatch failed;
      failed.err = ktl::Error(std::string("body fetch: ") + e.what());
      emit(std::move(failed));
    }
    std::lock_guard<std::mutex> lock(mu);
    // Set on every way out of the fetch, so a caller waiting for a batch that will not come wakes
    // up.
    ended = true;
    cv.notify_all();
  });
  // Stops and joins the thread on every exit, also when a callback throws; destroying a
  // std::thread still joinable would terminate the process. Declared after the state the thread
  // uses, it is destroyed before that state. A command already under way is waited for, so the
  // store is free again when FetchAhead returns.
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopped;
    std::thread& t;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Changed under the mutex: otherwise the fetching thread could test its condition, miss
        // the notification and sleep on while the join waits for it.
        stopped = true;
      }
      cv.notify_all();
      t.join();
    }
  } joiner{mu, cv, stopped, fetcher};
  while (true) {
    std::optional<FetchedBatch> batch;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready.has_value() || ended; });
      // The slot is looked at before the end is accepted, so a last batch is not lost when both
      // are set. An empty slot here means the thread ended with no error left to report.
      if (!ready) return {};
      // Moved out under the lock but handled after it is released; the fetching thread can run its
      // next command while this batch is being stored.
      batch.emplace(std::move(*ready));
      ready.reset();
    }
    cv.notify_all();
    if (auto err = HandOver(*batch, each, eachRead, chunkDone)) return err;
  }
}

std::string BatchPrefix() { return "ProcessPendingEmailsHeaderBatchDownload.."; }

std::string CallerText(const EmailAccount& account, const EmailFolder& folder) {
  return "Caller: DownloadPendingEmailByImap " + account.EmailAccountEmail + " folder: [" + folder.FullName + "]-> ";
}

}  // namespace

// An empty port leaves the installed one in place, so a caller may replace a single port and keep
// the others.
void SetDownloadPorts(DownloadPorts ports) {
  std::lock_guard<std::mutex> lock(PortsMu());
  DownloadPorts& p = Installed();
  if (ports.VerifySignature) p.VerifySignature = std::move(ports.VerifySignature);
  if (ports.VerifyAccount) p.VerifyAccount = std::move(ports.VerifyAccount);
  if (ports.SyncWithAPI) p.SyncWithAPI = std::move(ports.SyncWithAPI);
}

void ResetDownloadPorts() {
  std::lock_guard<std::mutex> lock(PortsMu());
  Installed() = ProgramPorts();
}

// Brings the settings into a workable range: neither limit can become 0. Dividing by four leaves
// room for the double charge and as much again for the rest, so a chunk setting of 8 MiB passes
// unchanged when the session allows 32 MiB or more.
BodyChunkLimits CurrentBodyChunkLimits() {
  const MessageSyncSettings s = GetMessageSyncSettings();
  BodyChunkLimits l;
  l.maxMessages = std::max<size_t>(1, s.BodyChunkMessages);
  // Within the session's bound of a body FETCH, which charges a literal
  // twice and the response's lines and items besides.
  l.maxBytes = std::clamp<size_t>(s.BodyChunkBytes, 1, imap::DefaultResponseLimits().Body.Bytes / 4);
  return l;
}

// Without fetchAhead everything runs on the calling thread, and the next command goes out after
// the callbacks for the batch before it have returned. An error ends the run, but messages handed
// over earlier stay handed over.
ktl::Error FetchBodiesInChunks(imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits,
                               const std::function<void(const imap::FetchedBody&, std::string_view)>& each,
                               const std::function<void()>& chunkDone, bool fetchAhead) {
  if (uids.empty()) return {};
  if (fetchAhead) return FetchAhead(store, uids, limits, each, {}, chunkDone);
  ktl::Error err;
  ProduceBatches(store, uids, limits, false, [&](FetchedBatch&& batch) {
    err = HandOver(batch, each, {}, chunkDone);
    return !err;
  });
  return err;
}

// The MIME reading happens on the fetching thread while the caller handles the previous batch; the
// callbacks themselves run on the calling thread. A message that could not be read arrives with an
// error as its result and does not end the fetch.
ktl::Error FetchAndReadBodiesAhead(
    imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits,
    const std::function<void(const imap::FetchedBody&, std::string_view, ktl::Result<BodyMessage>&&)>& each,
    const std::function<void()>& chunkDone) {
  if (uids.empty()) return {};
  return FetchAhead(store, uids, limits, {}, each, chunkDone);
}

// ---- the header batch

bool isAttachmentPart(const imap::BodyPart& part) {
  // Type application/octet-stream counts whatever the disposition says. extractAttachmentsInfo
  // asks this first, so such a part marked inline is still listed as a plain attachment.
  return Lower(part.Disposition) == "attachment" || Lower(part.Type + "/" + part.Subtype) == "application/octet-stream";
}

// An image/png without a disposition counts as inline, and so does a text part marked inline. A
// multipart marked inline does not: it is a container, and its sub-parts are judged on their own.
bool isInlineAttachmentPart(const imap::BodyPart& part) {
  const std::string media = Lower(part.Type + "/" + part.Subtype);
  const std::string disposition = Lower(part.Disposition);
  return (disposition == "inline" && media.rfind("multipart/", 0) != 0) ||
         (disposition.empty() && media.rfind("image", 0) == 0);
}

EmailAttachment buildEmailAttachmentInfo(int inlineFlag, const imap::BodyPart& part) {
  EmailAttachment info;
  info.Inline = inlineFlag;
  // A filename in the disposition wins even when it is empty; the name parameter of the content
  // type is consulted only when there is no filename at all.
  const std::string raw = HasParam(part.DispositionParams, "filename") ? Param(part.DispositionParams, "filename")
                                                                       : Param(part.Params, "name");
  // Names may come as encoded words in various charsets, hence the iconv reader. A name that
  // cannot be decoded becomes noname, so the part is still counted as an attachment.
  mime::WordDecoder decoder;
  decoder.CharsetReader = &mime::IconvCharsetReader;
  auto name = decoder.DecodeHeader(raw);
  if (name.err) {
    base::logs::Error("attachment name parse error", name.err.message());
    info.FileName = "noname";
  } else {
    info.FileName = name.value;
  }
  return info;
}

std::vector<EmailAttachment> extractAttachmentsInfo(const std::vector<imap::BodyPart>& structure) {
  // Laid out parents first, each part right before its own sub-parts: the
  // walk over the top's parts and theirs is the list in order, less the top.
  std::vector<EmailAttachment> out;
  for (size_t i = 1; i < structure.size(); ++i) {
    const imap::BodyPart& part = structure[i];
    if (isAttachmentPart(part)) {
      out.push_back(buildEmailAttachmentInfo(0, part));
    } else if (isInlineAttachmentPart(part)) {
      out.push_back(buildEmailAttachmentInfo(1, part));
    }
  }
  return out;
}

// Records what the structure alone reveals, before the body is there: attachments, encryption and
// a signature. It leaves IsDownloaded alone, so the copy still counts as pending, and
// PrepareCompletion later sets the same fields from the real parts.
ktl::Error DownloadPendingEmailHeader(const KtlEmail& row, const imap::FetchedStructure& message, bool conversationView,
                                      const std::string& prefix) {
  const std::string p =
      prefix + " -> DownloadPendingEmailHeader.Exec.. dbId: " + std::to_string(row.Id) + ", MessageId:" + row.MessageId;
  auto data = GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId);
  if (data.err) {
    base::logs::Error(p, "ktlEmailData not found");
    return ktl::Error("ktlEmailData not found");
  }
  const auto infos = extractAttachmentsInfo(message.Parts);
  int hasAttachments = infos.empty() ? 0 : 1;
  std::vector<std::string> columns{"HasAttachments"};
  for (const auto& info : infos) {
    const std::string name = Lower(info.FileName);
    if (name == "encrypted.asc") {
      // A name already stored is kept, as a completed download may have put the path of the real
      // file there.
      if (data.value.EncryptedDataFileName.empty()) {
        data.value.EncryptedDataFileName = "encrypted.asc";
        columns.push_back("EncryptedDataFileName");
      }
      // Overrides the other parts: encrypted.asc next to report.pdf gives 0, while signature.asc
      // next to report.pdf leaves 1 and sets IsSigned.
      hasAttachments = 0;
    } else if (name == "signature.asc") {
      data.value.IsSigned = 1;
      columns.push_back("IsSigned");
    }
  }
  data.value.HasAttachments = hasAttachments;
  // Two parts named signature.asc would list IsSigned twice. unique drops only neighbouring
  // duplicates, so the names are sorted first.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  if (auto err = UpdateKtlEmailDataColumnsById(data.value, columns)) {
    base::logs::Error(p, "content update error", err.message());
    return err;
  }
  if (conversationView) {
    BroadcastSingleConversation(row.ConversationID, row.FolderId);
  } else {
    BroadcastEmailStatusNotification(row, data.value);
  }
  return {};
}

// Answers an error for a failed check, loan or folder selection. Once the structures are
// requested, failures are logged, whatever arrived is still recorded, and the answer is success.
ktl::Error ProcessPendingEmailsHeaderBatchDownload(int64_t ktlUserId, int64_t emailAccountId, int64_t folderId,
                                                   const std::vector<int64_t>& emailIds) {
  const std::string prefix = BatchPrefix();
  const auto started = std::chrono::steady_clock::now();
  auto fail = [&](const char* text) {
    base::logs::Error(prefix, text);
    return ktl::Error(text);
  };
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (user.err) return fail("ktl user not found");
  auto account = GetEmailAccountById(emailAccountId);
  if (account.err) return fail("email account not found");
  auto folder = GetEmailFolderById(folderId);
  if (folder.err) return fail("email folder not found");
  if (emailIds.empty()) return fail("empty email ids");
  auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
  if (settings.err) return fail("email settings not found");

  std::vector<uint32_t> uids;
  std::map<uint32_t, KtlEmail> byUid;
  for (int64_t id : emailIds) {
    auto row = GetKtlEmailById(id);
    // A copy completed since the request was made needs no hints from its structure any more.
    if (row.err || row.value.IsDownloaded != 0) continue;
    // Only this folder's copies of this account: their UIDs name messages of
    // the selected mailbox.
    if (row.value.FolderId != folderId || row.value.EmailAccountId != emailAccountId) continue;
    uint32_t uid = 0;
    try {
      // An IMAP UID is a nonzero 32-bit number, so 0 and 4294967296 are both passed over. stoul
      // throws on empty or non-numeric text; such a row is skipped without failing the batch.
      const unsigned long v = std::stoul(row.value.UniqueIdentifier);
      if (v == 0 || v > UINT32_MAX) continue;
      uid = static_cast<uint32_t>(v);
    } catch (...) {
      continue;
    }
    // When two rows carry the same UID the first is kept, and the UID is asked for once.
    if (byUid.emplace(uid, row.value).second) uids.push_back(uid);
  }
  base::logs::Info(prefix, "rows kept", byUid.size());
  if (uids.empty()) return fail("empty uids set");
  base::logs::Info(prefix, "Start imap operation to download email attachment info", uids.size());

  auto lease = BorrowImapStore(emailAccountId, prefix);
  if (lease.err) return lease.err;
  imap::Store& store = lease.value->Store();
  // EXAMINE opens the mailbox read-only, so the fetch below does not change the messages' flags on
  // the server.
  auto status = store.Examine(folder.value.FullName);
  if (status.err) {
    base::logs::Error(prefix, "Folder selection error", status.err.message());
    // Only a transport failure marks the borrowed session broken. After other errors the
    // connection itself has not failed.
    if (status.err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
    return status.err;
  }
  base::logs::Info(prefix, "imap folder selection ok");
  if (status.value.Messages == 0) return fail("No Message in this folder");
  base::logs::Info(prefix, "total mbox.Messages", status.value.Messages);

  std::vector<imap::FetchedStructure> fetched;
  const MessageSyncSettings config = GetMessageSyncSettings();
  auto err = store.FetchStructures(uids, std::max<size_t>(1, config.ChunkSize), config.HeaderCap,
                                   [&](imap::FetchedStructure&& m) { fetched.push_back(std::move(m)); });
  if (err) {
    base::logs::Error(prefix, err.message());
    if (err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
  }
  // The session goes back before the database work and the broadcasts, which need no server. The
  // store reference above must not be used past this point.
  lease.value.reset();
  base::logs::Info(prefix, "uid fetch returned total", fetched.size());
  base::logs::Info(prefix, "Fetching imap email headers with attachment info :: took",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                   "ms");
  const auto processing = std::chrono::steady_clock::now();
  base::logs::Info(prefix, "proceed DownloadPendingEmailHeader");
  const std::string caller = CallerText(account.value, folder.value);
  for (const auto& m : fetched) {
    auto it = byUid.find(m.Uid);
    if (it == byUid.end()) continue;
    if (auto stepErr = DownloadPendingEmailHeader(it->second, m, account.value.ConversationViewEnabled, caller))
      base::logs::Info(prefix, "header step", it->second.Id, stepErr.message());
  }
  base::logs::Info(
      prefix, "processing imap email headers with attachment info :: took",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - processing).count(), "ms");
  return {};
}

ktl::Error ProcessPendingEmailsHeaderBatchDownloadRequest(const PendingEmailHeaderDownloadProcessRequestEvent& request) {
  return ProcessPendingEmailsHeaderBatchDownload(request.KtlUserId, request.EmailAccountId, request.FolderId,
                                                 request.KtlEmailIds);
}

// Sets this one hook and leaves the others in the table as they were.
void InstallPendingHeaderDownload() {
  UpdateBackgroundOperations([](BackgroundOperations& ops) {
    ops.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload = ProcessPendingEmailsHeaderBatchDownloadRequest;
  });
}

// ---- the steps the body pass shares

ktl::Result<BodyMessage> ReadBodyMessage(std::string_view text) {
  // Reads the text twice for different ends: the MIME reader builds the envelope with the parts,
  // and the header section is cut out separately so that its fields can be looked up by name. A
  // failure of either fails the message.
  auto env = EnMimeReadEnvelopeRetry(text);
  if (env.err) return env.err;
  // The header section: up to the first empty line, within the header cap.
  const size_t cap = std::max<size_t>(1, GetMessageSyncSettings().HeaderCap);
  // Four bytes beyond the cap, the length of CR LF CR LF, so that a header of full length still
  // shows the empty line that ends it.
  const std::string_view head = text.substr(0, std::min(text.size(), cap + 4));
  size_t end = std::string_view::npos;
  // Accepts LF and CR LF line ends. In A: b CR LF CR LF the LF at index 5 is followed by CR LF, so
  // end is 8; with bare LFs the one at index 4 gives 6. The empty line stays part of the header
  // text.
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] != '\n') continue;
    if (head[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (head[i + 1] == '\r' && i + 2 < head.size() && head[i + 2] == '\n') {
      end = i + 3;
      break;
    }
  }
  BodyMessage out;
  // Without an empty line in reach the text is cut at the cap, possibly in the middle of a line,
  // and parsed as it is.
  out.headerText = std::string(end == std::string_view::npos ? head.substr(0, std::min(head.size(), cap)) : head.substr(0, end));
  auto header = HeaderSection::Parse(out.headerText);
  if (header.err) return header.err;
  out.envelope = std::move(env.value);
  out.header = std::move(header.value);
  return out;
}

// Without a writer the files are written directly. A failure is logged and answered with empty
// parts instead of an error, so callers see empty paths and no attachments.
ProcessedParts WriteBodyParts(const MailEnvelope& envelope, const std::string& emailDir, const std::string& identifier,
                              const std::string& prefix, PartFileWriter* writer) {
  auto parts = writer ? writer->Write(envelope, emailDir, identifier, prefix)
                      : ProcessEmailParts(envelope, emailDir, identifier, prefix);
  if (parts.err) {
    base::logs::Error(prefix, "Attachments processing error", parts.err.message());
    return {};
  }
  return std::move(parts.value);
}

void RemoveBodyParts(const ProcessedParts& parts, const std::string& prefix) {
  std::vector<std::string> paths{parts.TextPath, parts.HtmlPath, parts.EncryptedPath, parts.PasswordPath,
                                 parts.SignaturePath};
  for (const auto& a : parts.Attachments) paths.push_back(a.AttachmentPath);
  // A set, since attachments can share a folder. Folders come after the files, because a directory
  // is removed only once it is empty.
  std::set<std::filesystem::path> folders;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    std::error_code ec;
    // A file that does not exist is no error for this call, so what gets logged is a file that is
    // there and could not be removed.
    std::filesystem::remove(path, ec);
    if (ec) base::logs::Error(prefix, "part file of a failed completion stays", path, ec.message());
  }
  for (const auto& a : parts.Attachments) folders.insert(std::filesystem::path(a.AttachmentPath).parent_path());
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove(folder, ec);  // only when empty
  }
}

// A message without a signature file gets the default state and no service call. Otherwise the
// plain text is checked, or the HTML when there is no plain text.
SignatureState CheckBodySignature(const KtlUser& owner, const ProcessedParts& parts, const std::string& sender) {
  SignatureState s;
  if (parts.SignaturePath.empty()) return s;
  const std::string& text = parts.Text.empty() ? parts.Html : parts.Text;
  const SignatureCheck check = Ports().VerifySignature(owner, text, parts.Signature, sender);
  s.isSigned = 1;
  s.isVerified = check.verified ? 1 : 0;
  // Three outcomes: verified gives 1 and 0 for isVerified and this field, a failed check gives 0
  // and 1, and a failed key lookup gives 0 and 0. The last pair thus says that no verdict was
  // reached.
  s.verificationRetried = check.verified || check.lookupFailed ? 0 : 1;
  return s;
}

// Does nothing for an empty code or an owner already marked as verified, so completing further
// messages with a code does not ask the service again.
void AnswerAccountVerification(int64_t ownerKtlId, const std::string& code, const std::string& prefix) {
  if (code.empty()) return;
  auto user = GetKtlUserByKtlId(ownerKtlId);
  if (user.err || user.value.IsKtlUser != 0) return;
  const int status = Ports().VerifyAccount(code);
  base::logs::Info(prefix, "Verifying user status_code ", status);
  if (status == 204) {
    // Only this column is written, and only after the service answered 204; with another status
    // the user stays unverified and a later message can try again.
    user.value.IsKtlUser = 1;
    if (auto err = UpdateKtlUserColumnsById(user.value, {"IsKtlUser"}))
      base::logs::Error(prefix, "user not saved", err.message());
    lib::LogApiResponse("success", "PUT", "account/verify", "verification success", status);
  } else {
    lib::LogApiResponse("error", "PUT", "account/verify", "verification failed", status);
  }
}

// ---- the full download

namespace {
// The contents being completed, with how many completions hold or wait for
// each; an entry goes with its last holder, so the map stays as small as the
// work in flight.
struct CompletionEntry {
  std::mutex mu;
  size_t users = 0;
};
std::mutex& CompletionsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CompletionEntry>& Completions() {
  // Allocated once and never freed, so a completion still ending on another thread while the
  // process exits finds the map and its mutexes intact.
  static auto* entries = new std::map<std::string, CompletionEntry>();
  return *entries;
}
}  // namespace

// The folder is not part of the key: copies of a message in several folders of an account share
// one content row and its files. The line break separates the parts unambiguously, as the id
// consists of digits and an optional sign.
ContentCompletionLock::ContentCompletionLock(int64_t emailAccountId, const std::string& messageId)
    : key_(std::to_string(emailAccountId) + "\n" + messageId) {
  CompletionEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(CompletionsMu());
    entry = &Completions()[key_];  // map nodes stay put while others come and go
    // Counted before waiting, so a holder that leaves meanwhile sees the waiter and does not erase
    // the entry whose mutex is about to be locked.
    ++entry->users;
  }
  // Waits outside the map's mutex. A holder needs that mutex to let go, so waiting while holding
  // it would block both for good.
  entry->mu.lock();
}

// A std::mutex must be unlocked by the thread that locked it, so a hold, and a prepared completion
// that carries one, has to end on the thread that took it.
ContentCompletionLock::~ContentCompletionLock() {
  std::lock_guard<std::mutex> lock(CompletionsMu());
  auto it = Completions().find(key_);
  it->second.mu.unlock();
  // Unlocked above before the entry can go, as destroying a locked mutex is undefined. With one
  // waiter the count falls from 2 to 1 and the entry stays for it.
  if (--it->second.users == 0) Completions().erase(it);
}

// Never waits for another completion: null means the content could not be taken now, and the
// caller has to come back to it or leave it.
std::unique_ptr<ContentCompletionLock> ContentCompletionLock::TryHold(int64_t emailAccountId,
                                                                      const std::string& messageId) {
  std::string key = std::to_string(emailAccountId) + "\n" + messageId;
  std::lock_guard<std::mutex> lock(CompletionsMu());
  auto& entry = Completions()[key];
  if (!entry.mu.try_lock()) {
    // A real holder is counted, so a count of 0 means the entry was just created and try_lock
    // failed for no reason, which the standard permits. Without this the unused entry would stay
    // in the map.
    if (entry.users == 0) Completions().erase(key);
    return nullptr;
  }
  ++entry.users;
  return std::unique_ptr<ContentCompletionLock>(new ContentCompletionLock(Tried{}, std::move(key)));
}

// All that passes from PrepareCompletion to the steps after it, copied so that it does not depend
// on the caller's objects. The hold is declared first and therefore destroyed last, after the
// other members, unless it was released earlier.
struct PreparedCompletion {
  std::unique_ptr<ContentCompletionLock> completing;
  KtlUser owner;
  EmailAccount account;
  // The row as it was given. The one below carries the new flags and is what gets written.
  KtlEmail row;
  KtlEmail copy;
  KtlEmailData data;
  ProcessedParts parts;
  std::unique_ptr<HeaderSection> header;
  std::string verifyCode;
  std::string prefix;
  bool refresh = false;
  // Whether the content was already complete before this run. Stored rows may then name the files,
  // so DiscardCompletion leaves them on disk.
  bool wasComplete = false;
  // Set when the row has a KtlMessageId. ApplyCompletion then leaves the attachment rows alone,
  // and FinishCompletion turns to the service sync.
  bool serviceHeld = false;
};

// Defined here, where the struct is complete; holders of the pointer elsewhere can destroy it
// without knowing its members.
void PreparedCompletionDeleter::operator()(PreparedCompletion* p) const { delete p; }

// Does the slow part outside a transaction: writing files and checking the signature, which may
// call the service. The new values are only gathered. The caller then runs ApplyCompletion in a
// transaction, and FinishCompletion after the commit or DiscardCompletion after a failure. An
// error from here comes before files are written.
ktl::Result<PreparedCompletionPtr> PrepareCompletion(const KtlUser& owner, const KtlEmail& row,
                                                     const imap::FetchedBody& message, bool refresh,
                                                     const EmailAccount& account, BodyMessage parsed,
                                                     const std::string& callerPrefix,
                                                     std::unique_ptr<ContentCompletionLock> hold,
                                                     PartFileWriter* writer) {
  base::logs::Info("DownloadPendingEmail.Exec..", row.Id, row.Identifier);
  PreparedCompletionPtr c(new PreparedCompletion);
  c->prefix = callerPrefix.empty() ? std::string("From DownloadPendingEmail ") : "DownloadPendingEmail.. " + callerPrefix;
  const std::string& prefix = c->prefix;
  const std::string emailDir = EmailDirOf(account.EmailAccountEmail);

  // Without a hold passed in, this waits for another completion of the same content. The content
  // row is read afterwards, so it shows what that completion stored.
  c->completing = hold ? std::move(hold) : std::make_unique<ContentCompletionLock>(row.EmailAccountId, row.MessageId);
  auto data = GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId);
  if (data.err) {
    base::logs::Error(prefix, "ktlEmailData is null");
    return ktl::Error("ktlEmailData not found");
  }
  if (!message.HasBody) {
    base::logs::Error(prefix, "Server didn't returned message body");
    return ktl::Error("Server didn't returned message body");
  }
  c->header = std::move(parsed.header);
  const HeaderSection& h = *c->header;
  c->wasComplete = data.value.IsDownloaded == 1;
  auto [name, address] = Sender(h.Header("From"));
  c->verifyCode = h.Header("X-KTL-Verify");

  // Files first: a commit that fails takes them away again.
  c->parts = WriteBodyParts(parsed.envelope, emailDir, data.value.Identifier, prefix, writer);
  const ProcessedParts& parts = c->parts;
  int hasAttachments = parts.Attachments.empty() ? 0 : 1;
  if (hasAttachments) base::logs::Info(prefix, "email has attachment");
  // For an encrypted message the flag is 0 even when other attachments exist, the same rule as in
  // the header step.
  if (!parts.EncryptedPath.empty()) {
    base::logs::Warning(prefix, "the message is encrypted");
    hasAttachments = 0;
  }
  const SignatureState signature = CheckBodySignature(owner, parts, address);

  c->owner = owner;
  c->account = account;
  c->refresh = refresh;
  c->row = row;
  KtlEmail& copy = c->copy;
  // The read, flagged and deleted states belong to this folder's copy and come from the flags sent
  // with the body; the content fields further down are shared by all copies of the message.
  copy = row;
  copy.IsDownloaded = 1;
  copy.IsRead = GetEmailReadStatus(message.Flags);
  copy.IsFlagged = GetEmailFlaggedStatus(message.Flags);
  copy.IsDeleted = GetEmailDeletedStatus(message.Flags);
  c->data = std::move(data.value);
  KtlEmailData& d = c->data;
  d.FromPersonalString = name;
  d.FromEmailAddress = address;
  d.IsDownloaded = 1;
  d.PlainTextMessageFileName = parts.TextPath;
  d.HtmlMessageFileName = parts.HtmlPath;
  d.EncryptedDataFileName = parts.EncryptedPath;
  d.PasswordDataFileName = parts.PasswordPath;
  d.SignatureDataFileName = parts.SignaturePath;
  d.HasAttachments = hasAttachments;
  d.IsVerified = signature.isVerified;
  d.VerificationRetried = signature.verificationRetried;
  d.IsSigned = signature.isSigned;
  d.KtlVerificationCode = c->verifyCode;
  c->serviceHeld = !row.KtlMessageId.empty();
  return c;
}

// Must run inside a transaction: the row is marked downloaded first, and an error returned further
// down relies on the rollback to take that back. With ids given, the recipients use the caller's
// address cache, which the caller must keep or drop according to the outcome.
ktl::Error ApplyCompletion(PreparedCompletion& c, EmailUserIds* ids) {
  const KtlEmail& row = c.row;
  const std::string& prefix = c.prefix;
  if (auto e = UpdateKtlEmailColumnsById(c.copy, {"IsDownloaded", "IsRead", "IsFlagged", "IsDeleted"})) return e;
  if (auto e = UpdateKtlEmailDataColumnsById(
          c.data, {"FromPersonalString", "FromEmailAddress", "IsDownloaded", "PlainTextMessageFileName",
                   "HtmlMessageFileName", "EncryptedDataFileName", "PasswordDataFileName", "SignatureDataFileName",
                   "HasAttachments", "IsVerified", "VerificationRetried", "IsSigned", "KtlVerificationCode"}))
    return e;
  // A failure here is logged and does not undo the completion; the message stays readable without
  // all of its recipient rows.
  if (auto e = ids ? StoreEmailRecipientsFromEmailHeader(row.MessageId, *c.header, prefix, *ids)
                   : StoreEmailRecipientsFromEmailHeader(row.MessageId, *c.header, prefix))
    base::logs::Error(prefix, "StoreEmailRecipientsFromEmailHeader failed", e.message());
  if (c.serviceHeld) return {};
  // Old rows go first, so completing the same content again replaces its attachments instead of
  // doubling them.
  if (auto e = DeleteKtlEmailAttachmentsByMessageId(row.EmailAccountId, row.MessageId)) return e;
  for (const auto& a : c.parts.Attachments) {
    EmailAttachment rowOf = a;
    // The parts know nothing of the database, so the rows get their email, owner and message here.
    rowOf.EmailId = row.Id;
    rowOf.KtlUserId = c.owner.KtlId;
    rowOf.MessageId = row.MessageId;
    if (auto id = AddEmailAttachment(rowOf); id.err) base::logs::Error(prefix, "Email attachmentErr", id.err.message());
  }
  return {};
}

// For use after the transaction was rolled back, while the hold is still in place.
void DiscardCompletion(PreparedCompletion& c, const ktl::Error& why) {
  base::logs::Error(c.prefix, "completion not stored", why.message());
  // Files another copy's completion named stay theirs.
  if (!c.wasComplete) RemoveBodyParts(c.parts, c.prefix);
  // Released only after the files are gone. A waiting completion writes into the same folder under
  // the same identifier, and a removal running late could take its files.
  c.completing.reset();
}

// For use after the commit, since the rows are read again for the events and the service is
// called. Failures from here on are logged, and the stored completion stands.
void FinishCompletion(PreparedCompletion& c) {
  c.completing.reset();  // stored: the service calls and events need no hold
  const KtlEmail& row = c.row;
  const EmailAccount& account = c.account;
  const std::string& prefix = c.prefix;
  if (c.serviceHeld) {
    // A copy already confirmed with the service needs nothing more, not even an event.
    if (row.SynchedWithApi != 0) return;
    if (auto e = Ports().SyncWithAPI(c.copy))
      base::logs::Error(prefix, "SyncWithAPI failed for ", row.KtlMessageId, e.message());
    if (c.refresh) {
      // Read after the sync, which may have changed the stored row; the event should carry the
      // present state.
      auto again = GetKtlEmailById(row.Id);
      if (!again.err) {
        if (account.ConversationViewEnabled) BroadcastSingleConversation(again.value.ConversationID, again.value.FolderId);
        else BroadcastEmailStatusNotification(again.value, c.data);
      }
    }
    return;
  }
  if (!c.verifyCode.empty()) AnswerAccountVerification(c.owner.KtlId, c.verifyCode, prefix);
  if (c.refresh) {
    if (account.ConversationViewEnabled) {
      BroadcastSingleConversation(row.ConversationID, row.FolderId);
    } else if (auto again = GetKtlEmailById(row.Id); !again.err) {
      if (!GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId).err) BroadcastSingleEmail(row.Id);
    }
  }
}

// Completes one message from start to end. The hold is taken once here and passed on:
// PrepareCompletion taking its own would wait for this very thread.
ktl::Error DownloadPendingEmail(const KtlUser& owner, const KtlEmail& row, const imap::FetchedBody& message,
                                bool refresh, const EmailAccount& account, std::string_view raw,
                                const std::string& callerPrefix) {
  const std::string prefix =
      callerPrefix.empty() ? std::string("From DownloadPendingEmail ") : "DownloadPendingEmail.. " + callerPrefix;
  // The hold before the content is read, as a completion that reads it first
  // might find it incomplete while another copy's completion stores it.
  auto hold = std::make_unique<ContentCompletionLock>(row.EmailAccountId, row.MessageId);
  if (auto data = GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId); data.err) {
    base::logs::Error(prefix, "ktlEmailData is null");
    return ktl::Error("ktlEmailData not found");
  }
  if (!message.HasBody) {
    base::logs::Error(prefix, "Server didn't returned message body");
    return ktl::Error("Server didn't returned message body");
  }
  // The text may come inside the message or separately. The caller below passes it separately,
  // which spares a copy of a large mapped message.
  const std::string_view text = message.Body.empty() ? raw : std::string_view(message.Body);
  auto parsed = ReadBodyMessage(text);
  if (parsed.err) {
    base::logs::Error(prefix, "mail reader error", parsed.err.message());
    return parsed.err;
  }
  auto prepared = PrepareCompletion(owner, row, message, refresh, account, std::move(parsed.value), callerPrefix,
                                    std::move(hold));
  if (prepared.err) return prepared.err;
  PreparedCompletion& c = *prepared.value;
  // Taken after the content hold and after files and signature are done, so the account is blocked
  // only for the database writes. Code needing both locks must keep this order; taking them the
  // other way round could deadlock.
  auto lock = LockAccountThreading(account.Id);
  auto txErr = orm::Transaction([&]() -> ktl::Error { return ApplyCompletion(c); });
  // Released before the files are removed or the service is called, neither of which needs the
  // account blocked.
  lock.unlock();
  if (txErr) {
    DiscardCompletion(c, txErr);
    return txErr;
  }
  FinishCompletion(c);
  return {};
}

// Brings the body of a single copy on demand. A bad UID, missing settings or an unauthenticated
// account ends it before a session is borrowed.
ktl::Result<KtlEmail> DownloadPendingEmailByImap(const KtlUser& owner, const EmailAccount& account, const KtlEmail& row,
                                                 bool refresh) {
  const std::string prefix = "DownloadPendingEmailByImap.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, "start", row.Id);
  // Content is shared between folders, so when another folder's copy has brought it already,
  // marking this row is enough and the server is not asked.
  if (auto data = GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId);
      !data.err && data.value.IsDownloaded == 1) {
    base::logs::Info(prefix, "Already downloaded in separate folder.");
    KtlEmail copy = row;
    copy.IsDownloaded = 1;
    if (auto err = UpdateKtlEmailColumnsById(copy, {"IsDownloaded"})) return err;
    return copy;
  }
  auto folder = GetEmailFolderById(row.FolderId);
  if (folder.err) return folder.err;
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  if (settings.err) return settings.err;
  if (settings.value.IsAuthenticated == 0) return ktl::Error(ktl::ErrorKind::AccountFailure, "Not authenticated");
  uint32_t uid = 0;
  try {
    const unsigned long v = std::stoul(row.UniqueIdentifier);
    if (v == 0 || v > UINT32_MAX) return ktl::Error(ktl::ErrorKind::BadInput, "the message has no UID");
    uid = static_cast<uint32_t>(v);
  } catch (...) {
    return ktl::Error(ktl::ErrorKind::BadInput, "the message has no UID");
  }
  {
    auto lease = BorrowImapStore(account.Id, prefix);
    if (lease.err) return lease.err;
    imap::Store& store = lease.value->Store();
    auto status = store.Examine(folder.value.FullName);
    if (status.err) {
      base::logs::Error(prefix, "Folder selection error", status.err.message());
      if (status.err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
      return status.err;
    }
    if (status.value.Messages == 0) return ktl::Error("No Message in this folder");
    const std::string caller = CallerText(account, folder.value);
    auto err = FetchBodiesInChunks(store, {uid}, CurrentBodyChunkLimits(),
                                   [&](const imap::FetchedBody& m, std::string_view text) {
                                     // Carries everything but the Body, whose absence makes
                                     // DownloadPendingEmail read the text given beside it. HasBody
                                     // is passed along, so a message without a body is still told
                                     // from an empty one.
                                     imap::FetchedBody meta;
                                     meta.Uid = m.Uid;
                                     meta.Flags = m.Flags;
                                     meta.HasBody = m.HasBody;
                                     if (auto e = DownloadPendingEmail(owner, row, meta, refresh, account, text, caller))
                                       base::logs::Error(prefix, "Storing downloaded imap mail error", e.message());
                                   });
    if (err) {
      base::logs::Error(prefix, "full mail download error", err.message());
      if (err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
    }
  }
  // The row as it is now stored, read after the session was given back. Fetch and storing errors
  // were only logged, so the caller learns from IsDownloaded whether the body really arrived.
  return GetKtlEmailById(row.Id);
}

}  // namespace models

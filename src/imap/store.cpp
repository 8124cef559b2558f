/*
 * Turns long UID lists into a series of bounded commands on one client session, and supplies the
 * fallbacks for stores that lack a command. The chunked fetches run one after another and stop at
 * the first error, so `each` may already have received earlier results. The base class answers
 * body, size and structure fetches with an error, and builds a streamed append on the plain
 * virtual Append.
 */
#include "imap/store.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace imap {

ktl::Error ClientStore::List(const std::string& reference, const std::string& pattern,
                             const std::function<void(const ListedMailbox&)>& each) {
  // The protocol library hands the response over once it has ended; its
  // size is bounded by the LIST limit of the session.
  auto listed = client_.List(reference, pattern);
  if (listed.err) return listed.err;
  // Reached only when the whole command succeeded, so here a failed LIST hands over no mailboxes
  // at all.
  for (const auto& mailbox : listed.value) each(mailbox);
  return {};
}

ktl::Error ClientStore::FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                                     const std::function<void(FetchedHeader&&)>& each) {
  // With a step of 0 the loop would never advance; 0 therefore means one UID per command.
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    // The end is clamped to the list: 5 UIDs with a chunk of 2 go out as 2, 2 and 1. An empty list
    // sends nothing and succeeds.
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = client_.UidFetchHeaders(part, headerCap, each)) return err;
  }
  return {};
}

ktl::Error Store::AppendPieces(const std::string& mailbox, const std::vector<std::string>& flags,
                               const MessagePieces& pieces, std::time_t internalDate) {
  std::string message;
  // Each piece is copied into `message`, so its view need not outlive the call. If `pieces` fails,
  // the return comes before Append and no partial message is filed.
  if (auto err = pieces([&message](std::string_view piece) -> ktl::Error {
        message.append(piece);
        return {};
      }))
    return err;
  return Append(mailbox, flags, message, internalDate);
}

// ---- message bodies

namespace {

// `uids` cut into runs of `chunk`, each handed to `run` until one fails.
ktl::Error InChunks(const std::vector<uint32_t>& uids, size_t chunk,
                    const std::function<ktl::Error(const std::vector<uint32_t>&)>& run) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    // Later chunks are not tried after a failure, and what `run` did for earlier ones stands.
    if (auto err = run(part)) return err;
  }
  return {};
}

ktl::Error NotHere(const char* what) { return ktl::Error(std::string("imap: this store has no ") + what); }

}  // namespace

ktl::Error Store::FetchSizes(const std::vector<uint32_t>&, size_t, const std::function<void(uint32_t, uint32_t)>&) {
  return NotHere("size fetch");
}
ktl::Error Store::FetchBodies(const std::vector<uint32_t>&, const std::function<void(FetchedBody&&)>&) {
  return NotHere("body fetch");
}
ktl::Result<FetchedBody> Store::FetchBodySlice(uint32_t, uint32_t, uint32_t) { return NotHere("body fetch"); }
ktl::Error Store::FetchStructures(const std::vector<uint32_t>&, size_t, size_t,
                                  const std::function<void(FetchedStructure&&)>&) {
  return NotHere("structure fetch");
}

ktl::Error ClientStore::FetchSizes(const std::vector<uint32_t>& uids, size_t chunk,
                                   const std::function<void(uint32_t uid, uint32_t size)>& each) {
  // Capturing by reference is fine because InChunks calls the lambda only before it returns.
  return InChunks(uids, chunk, [&](const std::vector<uint32_t>& part) { return client_.UidFetchSizes(part, each); });
}

ktl::Error ClientStore::FetchStructures(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                                        const std::function<void(FetchedStructure&&)>& each) {
  return InChunks(uids, chunk, [&](const std::vector<uint32_t>& part) {
    return client_.UidFetchStructures(part, headerCap, each);
  });
}

ktl::Result<bool> ClientStore::HasIdle() {
  auto caps = client_.Capabilities();
  if (caps.err) return caps.err;
  // The match is exact and case-sensitive; a list without "IDLE" gives false, while a failed query
  // gives an error.
  return std::find(caps.value.begin(), caps.value.end(), "IDLE") != caps.value.end();
}

}  // namespace imap

#include "imap/store.h"

#include <algorithm>
#include <cstddef>

namespace imap {

ktl::Error ClientStore::List(const std::string& reference, const std::string& pattern,
                             const std::function<void(const ListedMailbox&)>& each) {
  // The protocol library hands the response over once it has ended; its
  // size is bounded by the LIST limit of the session.
  auto listed = client_.List(reference, pattern);
  if (listed.err) return listed.err;
  for (const auto& mailbox : listed.value) each(mailbox);
  return {};
}

ktl::Error ClientStore::FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                                     const std::function<void(FetchedHeader&&)>& each) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = client_.UidFetchHeaders(part, headerCap, each)) return err;
  }
  return {};
}

ktl::Result<bool> ClientStore::HasIdle() {
  auto caps = client_.Capabilities();
  if (caps.err) return caps.err;
  return std::find(caps.value.begin(), caps.value.end(), "IDLE") != caps.value.end();
}

}  // namespace imap

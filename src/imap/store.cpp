#include "imap/store.h"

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

}  // namespace imap

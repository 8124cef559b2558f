#pragma once
// The local end of a service account found deleted: the sign-in's own wipe
// of the user's data (tokens, rows, files). The sign-in code installs it;
// until then a call logs that it is not built and wipes nothing.
#include <cstdint>
#include <functional>

namespace models {

using AccountDeletionProcessor = std::function<void(int64_t ktlUserId)>;
void SetAccountDeletionProcessor(AccountDeletionProcessor processor);
bool AccountDeletionProcessorInstalled();
void RunAccountDeletion(int64_t ktlUserId);

}  // namespace models

#pragma once
// The key passphrase a user typed, cached in the web session (memory only)
// under "passphrase_" followed by the character whose code point is the
// user id.
#include <cstdint>
#include <optional>
#include <string>

namespace framework {
class Context;
}

namespace controllers {

std::string PassphraseSessionKey(int64_t user_id);
// Caches the passphrase, or forgets it when `passphrase` is empty.
void SavePassphraseInSession(framework::Context& ctx, int64_t user_id, const std::string& passphrase);
// The cached passphrase of the user, when there is one.
std::optional<std::string> PassphraseFromSession(framework::Context& ctx, int64_t user_id);

}  // namespace controllers

/*
 * Keeps a user's passphrase in the web session and the keys it unlocks in step with it. Saving
 * sets or drops both, while reading looks at the session alone.
 */
#include "controllers/passphrase_session.h"

#include "framework/http_context.h"
#include "base/codec.h"
#include "base/logs.h"
#include "framework/session.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/passphrase_memory.h"

namespace controllers {
namespace {

std::string Utf8Of(int64_t code_point) {
  if (code_point < 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    // A value that is no Unicode scalar becomes U+FFFD; 65 gives "A", 0xD800 gives U+FFFD.
    code_point = 0xFFFD;
  }
  const auto cp = static_cast<uint32_t>(code_point);
  std::string out;
  base::codec::AppendUtf8(out, cp);
  return out;
}

}  // namespace

std::string PassphraseSessionKey(int64_t user_id) { return "passphrase_" + Utf8Of(user_id); }

void SavePassphraseInSession(framework::Context& ctx, int64_t user_id, const std::string& passphrase) {
  base::logs::Info("SavePassphraseInSession.Exec");
  // The keys kept open go with the passphrase they were opened with.
  const std::string holder = models::UnlockedKeyHolder(user_id);
  // The unlocked keys are handled before the session, so they follow the passphrase even when no
  // session starts.
  if (passphrase.empty()) {
    ktlpgp::DropUnlockedKeys(holder);
  } else {
    ktlpgp::RetainUnlockedKeys(holder, passphrase);
  }
  auto session = ctx.SessionStart();
  if (!session) return;
  if (passphrase.empty()) {
    session->Delete(PassphraseSessionKey(user_id));
  } else {
    session->Set(PassphraseSessionKey(user_id), passphrase);
  }
}

std::optional<std::string> PassphraseFromSession(framework::Context& ctx, int64_t user_id) {
  // Reading starts no session, since a new one could hold no passphrase.
  auto session = ctx.ExistingSession();
  if (!session) return std::nullopt;
  return session->Get<std::string>(PassphraseSessionKey(user_id));
}

}  // namespace controllers

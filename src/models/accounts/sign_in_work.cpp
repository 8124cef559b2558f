#include "models/accounts/sign_in_work.h"

#include <string>
#include <utility>

#include "base/logs.h"
#include "framework/delay_runner.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/installation_registration.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "models/update/update_check.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

using namespace std::chrono_literals;

// A step never waits long for room in a full request channel: it runs on the
// delay runner's thread, which other short steps share.
constexpr std::chrono::seconds kSendWait{10};
// The service id of the support contact every user has.
constexpr int64_t kSupportContactId = 2;

// Queues one step; it runs only while `ktlUserId` is still the signed-in user.
void Step(std::chrono::milliseconds delay, int64_t ktlUserId, std::string name, std::function<void()> work) {
  auto guarded = [ktlUserId, name, work = std::move(work)] {
    if (!SignedInAs(ktlUserId)) {
      base::logs::Info(name, "skipped: user", ktlUserId, "is no longer signed in");
      return;
    }
    work();
  };
  if (!framework::DefaultDelayRunner().After(delay, std::move(guarded), name, kSignInWorkGroup))
    base::logs::Warning(name, "not queued: the delay runner has stopped");
}

}  // namespace

bool SignedInAs(int64_t ktlUserId) { return ktlUserId > 0 && CurrentKtlUserId() == ktlUserId; }

std::size_t DropSignInWork() {
  const std::size_t dropped = framework::DefaultDelayRunner().Cancel(kSignInWorkGroup);
  if (dropped > 0) base::logs::Info("sign-in steps dropped:", dropped);
  return dropped;
}

void QueueSignInWork(int64_t ktlUserId, SignInSteps steps) {
  // 1: the user's mail, the IDLE listeners and the held encrypted mail.
  base::logs::Info("Fetching all emails just after login");
  Step(5s, ktlUserId, "After Login fetch", [ktlUserId, start = steps.StartImapIdle] {
    EmailRequestEvent request;
    request.UserId = ktlUserId;
    request.SkipBroadcastAuthenticationFailure = true;
    request.TriggeredBy = "After Login";
    (void)SendWithin(PublishEmailRequest(), std::move(request), kSendWait, "After Login");  // a drop is logged there
    if (start) LogOperationFailure("After Login", "StartImapIdle", start(ktlUserId));
    (void)SendWithin(PublishEncryptedEmailRequest(), EncryptedEmailRequestEvent{ktlUserId, "After Login"}, kSendWait,
                     "After Login");
  });
  // 2: the support contact.
  Step(5s, ktlUserId, "After Login support contact", [] {
    base::logs::Info("Fetch support contact");
    LogOperationFailure("After Login", "FetchSingleContact",
                        GetBackgroundOperations().SingleContact.FetchSingleContact(kSupportContactId));
  });
  // 3: every contact.
  base::logs::Info("Fetching all contatcs just after login");
  Step(20s, ktlUserId, "After Login contacts", [ktlUserId] {
    (void)SendWithin(PublishContactRequest(), ContactRequestEvent{ktlUserId}, kSendWait, "After Login");
  });
  // 4: the version notice and the provider mirror.
  Step(15s, ktlUserId, "After Login version notice", [ktlUserId, sync = steps.SyncPopularEmailProviders] {
    InsertVersionUpdateNotification(ktlUserId);
    if (sync) LogOperationFailure("After Login", "SyncPopularEmailProviders", sync());
  });
  // 5: this installation, registered for the user.
  Step(0ms, ktlUserId, "After Login installation", [] { StartInstallKtlUserDevice(); });
  // 6: the remembered passphrase into the sign-in's session.
  if (steps.SavePassphrase) {
    Step(0ms, ktlUserId, "After Login passphrase", [ktlUserId, save = steps.SavePassphrase] {
      auto settings = GetAccountSettingsByKtlUserId(ktlUserId);
      if (!settings.ok() || settings.value.NeverRemeberPassphrase()) return;
      save(settings.value.GetPassphraseValue());
    });
  }
  // 7: the user ids of the user's key.
  Step(20s, ktlUserId, "After Login key user ids", [ktlUserId] {
    auto user = GetKtlUserByKtlId(ktlUserId);
    if (!user.ok()) return;
    auto as = SignedInServiceUser();
    (void)user.value.CheckUidsNeedSync(*as);  // it asks the interface itself when needed
  });
  // 8: a private key another device made.
  base::logs::Info("Fetching private key sync required");
  Step(20s, ktlUserId, "After Login private key", [ktlUserId] {
    auto user = GetKtlUserByKtlId(ktlUserId);
    if (!user.ok()) return;
    auto as = SignedInServiceUser();
    if (user.value.CheckPrivateKeySync(*as).second) {
      base::logs::Info("need private key sync");
      websocket_service::PublishFor(ktlUserId, nlohmann::json{{"type", "SYNC_PRIVATE_KEY"},
                                                              {"data", {{"new_private_key", true}}}});
    } else {
      base::logs::Info("don't need private key sync ");
    }
  });
}

}  // namespace models

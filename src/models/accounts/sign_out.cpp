#include "models/accounts/sign_out.h"

#include <atomic>

#include "base/logs.h"
#include "framework/cron.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_in_work.h"
#include "models/jobs/background_tasks.h"
#include "models/mail/imap_connection.h"
#include "models/store/part_files.h"

namespace models {

void StopUserJobs() {
  auto& scheduler = framework::DefaultCronScheduler();
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                            "DeviceNotificationsTask"}) {
    (void)scheduler.Remove(topic);  // false only when it was not registered
  }
  RemoveAllBackgroundTasks();
  if (scheduler.Running()) scheduler.Stop();
}

namespace {
std::atomic<uint64_t> g_signOuts{0};
}  // namespace

void ForgetLocalSignIn() {
  DeleteAllOautAccessTokens();
  ClearCurrentAccessToken();
  // No passphrase is held for a signed-out user: the keys opened with one go.
  ktlpgp::DropAllUnlockedKeys();
  g_signOuts.fetch_add(1);
}

uint64_t SignOutCount() { return g_signOuts.load(); }

void CloseMailSessions() {
  DeleteAllImapConnectionPools();
  auto swept = SweepDecryptedParts();
  if (swept.err) base::logs::Error("decrypted parts:", swept.err.message());
}

void ProcessAccountDeletion(int64_t ktlUserId) {
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (!user.ok()) {
    base::logs::Error("Ktl user ", ktlUserId, "does not exist");
    return;
  }
  if (auto err = DeleteKtlUser(user.value.Id)) base::logs::Error("ProcessAccountDeletion: user row:", err.message());
  AfterDeleteKtlUser(user.value.Id, user.value.KtlId);
  // The current record goes with the rows: a copy of it must not keep
  // authenticating requests or background work for a deleted user.
  ForgetLocalSignIn();
  DropSignInWork();
  StopUserJobs();
}

}  // namespace models

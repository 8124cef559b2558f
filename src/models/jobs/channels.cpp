/*
 * Owns the current set of ten channels and gives out references to its members. Each Publish
 * function looks the set up under the mutex, but the channel itself is then used without it.
 * Closing swaps in a fresh set and closes the old one, so a caller that kept a reference stays
 * with the closed channel and must call the Publish function again to reach the new one.
 */
#include "models/jobs/channels.h"

#include <memory>
#include <mutex>
#include <vector>

namespace models {
namespace {

struct Channels {
  RequestChannel<EmailRequestEvent> email{kRequestChannelCapacity};
  RequestChannel<EncryptedEmailRequestEvent> encryptedEmail{kRequestChannelCapacity};
  RequestChannel<ContactRequestEvent> contact{kRequestChannelCapacity};
  RequestChannel<EmailSyncRequestEvent> emailSync{kRequestChannelCapacity};
  RequestChannel<NotificationRequestEvent> notification{kRequestChannelCapacity};
  RequestChannel<PendingNotificationsRequestEvent> pendingNotifications{kRequestChannelCapacity};
  RequestChannel<SingleContactRequestEvent> singleContact{kRequestChannelCapacity};
  RequestChannel<PrivateKeyCheckRequestEvent> privateKeyCheck{kRequestChannelCapacity};
  RequestChannel<PendingNotificationProcessRequestEvent> pendingNotificationProcess{kRequestChannelCapacity};
  RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent> pendingHeaderDownload{kRequestChannelCapacity};

  // A channel added to the set must be closed here too; otherwise its worker would stay blocked in
  // Receive and the join at shut-down would not return.
  void CloseAll() {
    email.Close();
    encryptedEmail.Close();
    contact.Close();
    emailSync.Close();
    notification.Close();
    pendingNotifications.Close();
    singleContact.Close();
    privateKeyCheck.Close();
    pendingNotificationProcess.Close();
    pendingHeaderDownload.Close();
  }
};

std::mutex& g_mu = *new std::mutex;
// Never destroyed: a sender or worker may still hold a closed set's channel.
Channels* g_channels = new Channels();
// Every closed set stays here (some 10 KB for each stop of the workers), held
// on purpose rather than lost to a pointer that was overwritten.
std::vector<Channels*>& g_retired = *new std::vector<Channels*>;

// The lock covers only the reading of the pointer. The reference stays valid after it is released
// because a set is not freed when it is replaced.
Channels& Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_channels;
}

}  // namespace

RequestChannel<EmailRequestEvent>& PublishEmailRequest() { return Current().email; }
RequestChannel<EncryptedEmailRequestEvent>& PublishEncryptedEmailRequest() { return Current().encryptedEmail; }
RequestChannel<ContactRequestEvent>& PublishContactRequest() { return Current().contact; }
RequestChannel<EmailSyncRequestEvent>& PublishEmailSyncRequest() { return Current().emailSync; }
RequestChannel<NotificationRequestEvent>& PublishNotificationRequest() { return Current().notification; }
RequestChannel<PendingNotificationsRequestEvent>& PublishPnedingNotificationsRequest() {
  return Current().pendingNotifications;
}
RequestChannel<SingleContactRequestEvent>& PublishSingleContactRequest() { return Current().singleContact; }
RequestChannel<PrivateKeyCheckRequestEvent>& PublishPrivateKeyCheckRequest() { return Current().privateKeyCheck; }
RequestChannel<PendingNotificationProcessRequestEvent>& PublishPendingNotificationProcess() {
  return Current().pendingNotificationProcess;
}
RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent>& PublishPendingEmailHeaderDownloadProcess() {
  return Current().pendingHeaderDownload;
}

void CloseRequestChannels() {
  Channels* old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    old = g_channels;
    g_retired.push_back(old);
    // The fresh set is in place before the old one is closed, so a sender that looks up a channel
    // after its old one closed finds an open one.
    g_channels = new Channels();
  }
  // Done outside the lock, which is needed for the pointer swap alone.
  old->CloseAll();
}

}  // namespace models

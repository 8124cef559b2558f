#pragma once
// The ten request channels: bounded first-in, first-out queues (capacity
// 100) through which any thread asks for background work without waiting
// for it. Each has exactly one worker (channel_workers.h). Requests live in
// memory only: nothing is stored, retried or reported back.
//
// A send waits while 100 requests of that channel are queued. Job runs, which
// must end within their time-out, send with SendWithin instead: a bounded
// wait, then a log line and the request is given up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logs.h"
#include "framework/channel.h"
#include "models/mail/folder.h"

namespace models {

inline constexpr std::size_t kRequestChannelCapacity = 100;

// The user id fields carry the user's service id (KtlId).
struct EmailRequestEvent {
  int64_t UserId = 0;
  int64_t EmailAccountId = 0;      // 0: every account of the user
  std::string FolderIdentifier;    // empty: every folder
  bool OnlyFetchInbox = false;
  bool PrefetchNextEmails = false;
  bool FetchOnlyEmailHeader = false;
  bool StartImaplIdle = false;
  bool OnlyFetchFolders = false;
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;         // names the sender in log lines
};

struct EncryptedEmailRequestEvent {
  int64_t UserId = 0;
  std::string TriggeredBy;
};

struct ContactRequestEvent {
  int64_t UserId = 0;
};

struct EmailSyncRequestEvent {
  int64_t UserId = 0;
  int64_t EmailAccountId = 0;
  std::vector<EmailFolder> Folders;  // the folders to reconcile
};

struct NotificationRequestEvent {
  int64_t UserId = 0;
};

struct PendingNotificationsRequestEvent {
  int64_t UserId = 0;
};

struct SingleContactRequestEvent {
  int64_t ContactId = 0;             // the contact's service id
  int64_t DeviceNotificationId = 0;  // the device notification naming it; 0 when none
};

struct PrivateKeyCheckRequestEvent {
  int64_t UserId = 0;
};

struct PendingNotificationProcessRequestEvent {
  int64_t UserId = 0;
  int64_t DeviceNotificationId = 0;
};

struct PendingEmailHeaderDownloadProcessRequestEvent {
  int64_t KtlUserId = 0;
  int64_t EmailAccountId = 0;
  int64_t FolderId = 0;
  std::vector<int64_t> KtlEmailIds;  // messages stored with their headers only
};

template <typename T>
using RequestChannel = framework::Channel<T>;

RequestChannel<EmailRequestEvent>& PublishEmailRequest();
RequestChannel<EncryptedEmailRequestEvent>& PublishEncryptedEmailRequest();
RequestChannel<ContactRequestEvent>& PublishContactRequest();
RequestChannel<EmailSyncRequestEvent>& PublishEmailSyncRequest();
RequestChannel<NotificationRequestEvent>& PublishNotificationRequest();
RequestChannel<PendingNotificationsRequestEvent>& PublishPnedingNotificationsRequest();
RequestChannel<SingleContactRequestEvent>& PublishSingleContactRequest();
RequestChannel<PrivateKeyCheckRequestEvent>& PublishPrivateKeyCheckRequest();
RequestChannel<PendingNotificationProcessRequestEvent>& PublishPendingNotificationProcess();
RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent>& PublishPendingEmailHeaderDownloadProcess();

// Sends with a bounded wait (the senders that must not block for ever: job
// runs). When the channel stays full, or is closed, logs
// "<name>: request channel full, request dropped" and answers false.
template <typename T>
bool SendWithin(RequestChannel<T>& channel, T request, std::chrono::milliseconds wait, const std::string& name) {
  if (channel.SendFor(std::move(request), wait)) return true;
  base::logs::Error(name + ": request channel full, request dropped");
  return false;
}

// Closes the ten channels (their worker ends after what is queued) and puts a
// fresh, empty set in their place for later senders. Used by shut-down and tests.
void CloseRequestChannels();

}  // namespace models

#pragma once
// The model layer's operations on the job table: the duplicate test that the
// schedule functions run before they queue a job, and the clean-ups of
// start-up, of a changed mail-check interval and of a wipe.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace models {

// True when at least one row of the topic with exactly this input is
// "pending" or "running" (then it logs "Processing the same folder
// already."). A running row claimed by `ownWorkerId` (the pass that asks:
// a periodic run publishing its successor) is not counted. Rows in "retry"
// are not counted. The input must come from tasker::EncodeInput.
ktl::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input, uint64_t ownWorkerId = 0);

// Start-up: deletes every row except the unfinished rows of the three
// sending kinds (CopyToImapFolderTask, SendKtlEncryptedEmailTask,
// UploadedEmailsTask), which run after the restart.
void RemoveAllPendingBackgroundTasks();
// Deletes every row of the topic.
void RemoveSpecificBackgroundTasks(const std::string& topic);
// Deletes every row.
void RemoveAllBackgroundTasks();

}  // namespace models

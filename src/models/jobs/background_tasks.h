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
// already."). Rows in "retry" are not counted. The input must come from
// tasker::EncodeInput.
ktl::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input);
// True when a row of the topic with exactly this input waits ("pending") for
// a pass. A periodic run asks it before it publishes its successor: a running
// row, its own or another pass's, waits for no tick.
ktl::Result<bool> CheckTaskWaiting(const std::string& topic, const std::string& input);

// Start-up: deletes every row except the unfinished rows of the three
// sending kinds (CopyToImapFolderTask, SendKtlEncryptedEmailTask,
// UploadedEmailsTask), which run after the restart.
void RemoveAllPendingBackgroundTasks();
// Deletes every row of the topic.
void RemoveSpecificBackgroundTasks(const std::string& topic);
// Deletes every row.
void RemoveAllBackgroundTasks();

}  // namespace models

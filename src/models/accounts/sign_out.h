#pragma once
// Ending the local sign-in: what logout and the account deletion share, and
// the deletion of a user whose service account is gone.
#include <cstdint>

namespace models {

// Removes the user's periodic schedules (mail, encrypted mail, contacts,
// notifications, device notifications) from the scheduler, empties the job
// queue and stops the scheduler; the next sign-in or start registers them
// again.
void StopUserJobs();

// Deletes every local token row and clears the current record: no bearer
// token and no cached session copy passes after this.
void ForgetLocalSignIn();

// How many times ForgetLocalSignIn ran. A web session's copy of a token
// taken under an earlier count belongs to a sign-in that has ended, even
// when the same user has signed in again since.
uint64_t SignOutCount();

// Closes the per-account IMAP pools and removes the decrypted parts kept for
// display: nothing of the user's mail stays open or readable in the clear.
void CloseMailSessions();

// The local traces of a user whose service account no longer exists: the
// user row and what belonged to it, every token row and the current record,
// the user's schedules and the job queue, and the sign-in's waiting steps.
// An id without a local row is logged and nothing is deleted.
void ProcessAccountDeletion(int64_t ktlUserId);

}  // namespace models

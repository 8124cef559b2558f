#pragma once
// The wipe of the locally cached mail: messages, their contents and send
// states, conversations, folders and their sync state, the part files and the
// local sign-in go; accounts, settings, users and keys stay, every account to
// be authenticated again. Start-up runs it once after an update from a
// version before conversations, before any other thread uses the store.
namespace models {

// Each step logs its own outcome and the wipe goes on; nothing is answered.
void WipeOutEmailAccountData();

}  // namespace models

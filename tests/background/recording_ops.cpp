/*
 * Swaps the background and job operations for lambdas that turn each call into one line of text,
 * so tests can compare what a job did with a list of strings. Each lambda formats its name and
 * arguments, then passes the text to a shared function that runs the hook, records the line and
 * chooses the error to return. The recorder is held by reference and must outlive the installed
 * operations, while the hook and the answer function are copied.
 */
#include "background/recording_ops.h"

#include <sstream>

#include "models/jobs/background_operations.h"
#include "tasks/tasks.h"

namespace background_test {
namespace {

// The fold writes one space before each argument, and boolalpha prints flags as words:
// Text("FetchAllEmailFolders", 7, true, false, true) gives "FetchAllEmailFolders 7 true false
// true".
template <typename... A>
std::string Text(const std::string& name, const A&... args) {
  std::ostringstream out;
  out << std::boolalpha << name;
  ((out << ' ' << args), ...);
  return out.str();
}

}  // namespace

void InstallRecordingOperations(Recorder& recorder, std::function<void(const std::string&)> hook,
                                std::function<ktl::Error(const std::string&)> answer) {
  // The hook runs before the line is added, so a hook that blocks also holds back the record of
  // its call; tests count on this to tell a blocked run from one that has gone on.
  auto note = [&recorder, hook, answer](const std::string& call) {
    if (hook) hook(call);
    recorder.Add(call);
    return answer ? answer(call) : ktl::Error();
  };
  models::BackgroundOperations ops;
  ops.EmailFetch.FetchAllEmails = [note](int64_t u, int64_t a, const std::string& f) {
    return note(Text("FetchAllEmails", u, a, f));
  };
  ops.EmailFetch.FetchAllEmailFoldersForEmailAccount = [note](int64_t u, int64_t a, bool e, bool p, bool i) {
    return note(Text("FetchAllEmailFoldersForEmailAccount", u, a, e, p, i));
  };
  ops.EmailFetch.FetchAllEmailFolders = [note](int64_t u, bool e, bool h, bool s) {
    return note(Text("FetchAllEmailFolders", u, e, h, s));
  };
  ops.EncryptedEmail.SynchEncryptedEmailsWithImap = [note] {
    return note("SynchEncryptedEmailsWithImap");
  };
  ops.Contacts.ImportAllContacts = [note](int page) {
    return note(Text("ImportAllContacts", page));
  };
  ops.EmailSync.FetchAllEmailFoldersStatus = [note](int64_t u, int64_t a, const std::string& f) {
    return note(Text("FetchAllEmailFoldersStatus", u, a, "[" + f + "]"));
  };
  ops.EmailSync.SyncAllEmails = [note](int64_t u, int64_t a, const std::vector<models::EmailFolder>& folders) {
    std::string ids;
    // Identifiers are joined with commas inside brackets, so an empty folder list still shows, as
    // "[]".
    for (const auto& f : folders) ids += (ids.empty() ? "" : ",") + f.Identifier;
    return note(Text("SyncAllEmails", u, a, "[" + ids + "]"));
  };
  ops.SingleContact.FetchSingleContact = [note](int64_t c) {
    return note(Text("FetchSingleContact", c));
  };
  ops.PrivateKeyCheck.NotifyNewPrivateKey = [note](int64_t u) {
    return note(Text("NotifyNewPrivateKey", u));
  };
  ops.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload =
      [note](const models::PendingEmailHeaderDownloadProcessRequestEvent& r) {
        std::string ids;
        for (auto id : r.KtlEmailIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        return note(Text("ProcessPendingEmailsHeaderBatchDownload", r.KtlUserId, r.EmailAccountId, r.FolderId,
                         "[" + ids + "]"));
      };
  ops.DeviceNotification.ImportAllContactsByType = [note](const std::string& status) {
    ktl::Error err = note(Text("ImportAllContactsByType", status));
    // The status follows the error: 500 when the answer function gave one, otherwise 200.
    return std::pair<int, ktl::Error>{err ? 500 : 200, err};
  };
  ops.DeviceNotification.SyncPGPKeys = [note](const models::KtlUser& user,
                                              const std::vector<ktl_api_sdk::models::PgpKey>& keys) {
    return note(Text("SyncPGPKeys", user.KtlId, keys.size()));
  };
  models::SetBackgroundOperations(ops);

  tasks::JobOperations jobs;
  jobs.TriggerContactPermission = [note](bool force) {
    // The permission check answers a status of its own, never an error.
    (void)note(Text("TriggerContactPermission", force));
    return 0;
  };
  jobs.CheckForUpdate = [note](bool force) { return note(Text("CheckForUpdate", force)); };
  jobs.SyncPopularEmailProviders = [note] { return note("SyncPopularEmailProviders"); };
  jobs.StartImapIdle = [note](int64_t u) { return note(Text("StartImapIdle", u)); };
  tasks::SetJobOperations(jobs);
}

}  // namespace background_test

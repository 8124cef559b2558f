#include "background/recording_ops.h"

#include <sstream>

#include "models/jobs/background_operations.h"
#include "tasks/tasks.h"

namespace background_test {
namespace {

template <typename... A>
std::string Text(const std::string& name, const A&... args) {
  std::ostringstream out;
  out << std::boolalpha << name;
  ((out << ' ' << args), ...);
  return out.str();
}

}  // namespace

void InstallRecordingOperations(Recorder& recorder, std::function<void(const std::string&)> hook) {
  auto note = [&recorder, hook](const std::string& call) {
    if (hook) hook(call);
    recorder.Add(call);
  };
  models::BackgroundOperations ops;
  ops.EmailFetch.FetchAllEmails = [note](int64_t u, int64_t a, const std::string& f) {
    note(Text("FetchAllEmails", u, a, f));
    return ktl::Error();
  };
  ops.EmailFetch.FetchAllEmailFoldersForEmailAccount = [note](int64_t u, int64_t a, bool e, bool p, bool i) {
    note(Text("FetchAllEmailFoldersForEmailAccount", u, a, e, p, i));
    return ktl::Error();
  };
  ops.EmailFetch.FetchAllEmailFolders = [note](int64_t u, bool e, bool h, bool s) {
    note(Text("FetchAllEmailFolders", u, e, h, s));
    return ktl::Error();
  };
  ops.EncryptedEmail.SynchEncryptedEmailsWithImap = [note] {
    note("SynchEncryptedEmailsWithImap");
    return ktl::Error();
  };
  ops.Contacts.ImportAllContacts = [note](int page) {
    note(Text("ImportAllContacts", page));
    return ktl::Error();
  };
  ops.EmailSync.FetchAllEmailFoldersStatus = [note](int64_t u, int64_t a, const std::string& f) {
    note(Text("FetchAllEmailFoldersStatus", u, a, "[" + f + "]"));
    return ktl::Error();
  };
  ops.EmailSync.SyncAllEmails = [note](int64_t u, int64_t a, const std::vector<models::EmailFolder>& folders) {
    std::string ids;
    for (const auto& f : folders) ids += (ids.empty() ? "" : ",") + f.Identifier;
    note(Text("SyncAllEmails", u, a, "[" + ids + "]"));
    return ktl::Error();
  };
  ops.SingleContact.FetchSingleContact = [note](int64_t c) {
    note(Text("FetchSingleContact", c));
    return ktl::Error();
  };
  ops.PrivateKeyCheck.NotifyNewPrivateKey = [note](int64_t u) {
    note(Text("NotifyNewPrivateKey", u));
    return ktl::Error();
  };
  ops.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload =
      [note](const models::PendingEmailHeaderDownloadProcessRequestEvent& r) {
        std::string ids;
        for (auto id : r.KtlEmailIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        note(Text("ProcessPendingEmailsHeaderBatchDownload", r.KtlUserId, r.EmailAccountId, r.FolderId,
                  "[" + ids + "]"));
        return ktl::Error();
      };
  ops.DeviceNotification.ImportAllContactsByType = [note](const std::string& status) {
    note(Text("ImportAllContactsByType", status));
    return std::pair<int, ktl::Error>{200, {}};
  };
  ops.DeviceNotification.SyncPGPKeys = [note](const models::KtlUser& user,
                                              const std::vector<ktl_api_sdk::models::PgpKey>& keys) {
    note(Text("SyncPGPKeys", user.KtlId, keys.size()));
    return ktl::Error();
  };
  models::SetBackgroundOperations(ops);

  tasks::JobOperations jobs;
  jobs.TriggerContactPermission = [note](bool force) {
    note(Text("TriggerContactPermission", force));
    return 0;
  };
  jobs.CheckForUpdate = [note](bool force) {
    note(Text("CheckForUpdate", force));
    return ktl::Error();
  };
  jobs.SyncPopularEmailProviders = [note] {
    note("SyncPopularEmailProviders");
    return ktl::Error();
  };
  jobs.StartImapIdle = [note](int64_t u) {
    note(Text("StartImapIdle", u));
    return ktl::Error();
  };
  tasks::SetJobOperations(jobs);
}

}  // namespace background_test

#pragma once
// The message run's tests on a test database: the store's ports as those
// runs need them, the stand-in IMAP server as the store's opener, the
// accounts' owner with Ann's account, and folder rows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap/imap_account_fixture.h"
#include "models/mail/folder.h"
#include "models/store/store_ports.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace imap_test {

class StoreSyncTest : public ImapAccountTest {
 protected:
  // Headers taken as they come, addresses read by the real parser, a copy
  // removed by the real removal; `more` sets a test's own ports. The ports
  // before are kept for RestoreStore.
  void InstallStorePorts(const std::function<void(models::StorePorts&)>& more = {});
  // For InstallStorePorts: the list row of a message comes from the reading
  // code, not built here; these tests need only its identifier.
  static void IdentifierRows(models::StorePorts& ports);
  // A new stand-in server with these mailboxes, as the store's opener.
  void InstallFakeImap(const std::vector<std::string>& mailboxes);
  // Puts back the opener (when one was installed) and the ports.
  void RestoreStore();

  // The accounts' owner (kOwner); fatal when it cannot be stored.
  void AddOwner();
  // Ann's account, "ann@example.com", on the stand-in server.
  models::EmailAccount AddAnnsAccount();
  // The mail and cache folders in `dir`, and the runtime folder too (the
  // private temporary folder follows it: kept there).
  void UseFolders(const kestrelle_test::TempDir& dir);
  // Clears them and puts back the runtime folder.
  void RestoreFolders();

  // A folder row of the owner's account.
  models::EmailFolder AddFolder(int64_t accountId, const std::string& name, const std::string& type);

  models::StorePorts saved_;
  std::shared_ptr<fake_imap::Server> server_;

 private:
  std::string savedRuntime_;
};

}  // namespace imap_test

#pragma once
// What the IMAP tests of this binary share: one Dovecot, one fake service
// (the providers' token endpoint), the log file, and the users, one per test
// area. After the last test the log file and everything captured are
// searched for the users' secrets.
#include <string>
#include <vector>

#include "support/dovecot/dovecot.h"
#include "support/fake_service/fake_service.h"

namespace imap_test {

// The wrapper's tests.
inline const dovecot_test::User kClientUser{"imap@example.com", "imap-Secret-1"};
inline const dovecot_test::User kClientBearer{"imap-bearer@example.com", "imap-token-5c1e9a"};
// The connection and login tests.
inline const dovecot_test::User kLoginUser{"login@example.com", "login-Secret-2"};
inline const dovecot_test::User kLoginBearer{"login-bearer@example.com", "login-token-7f3d20"};
// The folder-count and search tests.
inline const dovecot_test::User kQueryUser{"query@example.com", "query-Secret-3"};
// A password holding quotes, a backslash, blanks and non-ASCII letters.
inline const dovecot_test::User kEscapedUser{"escaped@example.com", "Se\"cr3t\\pw \u00dcn\u00ef-XYZ"};
// The folder synchronisation tests (their folders are made and removed by the tests).
inline const dovecot_test::User kFolderUser{"folders@example.com", "folders-Secret-5"};
// The end-to-end synchronisation test.
inline const dovecot_test::User kSyncUser{"sync-e2e@example.com", "sync-Secret-6"};
// The header pass over the mail corpus.
inline const dovecot_test::User kCorpusUser{"corpus-sync@example.com", "corpus-Secret-7"};
// The mailbox-change commands (copy, flags, expunge, rename, delete).
inline const dovecot_test::User kChangesUser{"changes@example.com", "changes-Secret-8"};
// The mailbox actions against a real server.
inline const dovecot_test::User kActionsUser{"actions@example.com", "actions-Secret-9"};
// The reconciliation and IDLE tests.
inline const dovecot_test::User kReconUser{"recon@example.com", "recon-Secret-9"};
// The APPEND of finished messages (sent copies, drafts, held mail).
inline const dovecot_test::User kCopyUser{"copy@example.com", "copy-Secret-11"};
// A user whose sessions do not offer IDLE once logged in.
inline const dovecot_test::User kNoIdleUser{"no-idle@example.com", "noidle-Secret-10"};
// Synchronisations through a proxy that cuts or stalls the connection, and
// across a server killed and restarted.
inline const dovecot_test::User kFaultUser{"faults@example.com", "faults-Secret-11"};
// A user whose mailboxes hang below "INBOX." with "." between levels.
inline const dovecot_test::User kDotUser{"dotted@example.com", "dotted-Secret-12"};
// Logs in only to put a known line into Dovecot's log (SettledDovecotLogins).
inline const dovecot_test::User kMarkerUser{"marker@example.com", "marker-Secret-4"};

dovecot_test::Dovecot& Dovecot();
fake_service::FakeService& Service();
// Secrets the suite must never log: the passwords and tokens above, and
// whatever a test adds (a refreshed token).
void AddSecret(const std::string& secret);
// The folder of the log file the binary writes (ktl.log).
std::string LogDir();
// The "Login: user=<user>" lines Dovecot has logged. Dovecot writes its log
// asynchronously: this waits (up to 5 s) until there are at least `atLeast`.
int DovecotLogins(const std::string& user, int atLeast = 0);
// The same count once the lines of logins made before the call have been
// written: a marker user logs in and its line is awaited first. For
// baselines before asserting that no login happens.
int SettledDovecotLogins(const std::string& user);

}  // namespace imap_test

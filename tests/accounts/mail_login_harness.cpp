/*
 * Starts one shared Dovecot on first use and joins its CA with the SMTP server's into one PEM file
 * for the mail layer. Function-local statics build each once per process, so asking for the trust
 * also starts both servers.
 */
#include "mail_login_harness.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "mailtls/mailtls.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/temp_dir.h"

namespace accounts_test {

using kestrelle_test::SmtpServer;

void OpenRootForDovecot() {
  const auto root = accounts_env::Env::Get().Root();
  for (const auto& dir : {root, root / "tmp"}) ::chmod(dir.c_str(), 0711);
}

dovecot_test::Dovecot& Imap() {
  // Outside the static's initializer, so every call reopens the root, even when the server already
  // runs.
  OpenRootForDovecot();
  static std::unique_ptr<dovecot_test::Dovecot> server = [] {
    dovecot_test::Options o;
    o.Users = {{SmtpServer::kUser, SmtpServer::kPassword}};
    o.Parent = accounts_env::Env::Get().OuterTmpDir();
    return std::make_unique<dovecot_test::Dovecot>(o);
  }();
  return *server;
}

void TrustBothServers() {
  static kestrelle_test::TempDir dir("login-ca");
  static const std::string path = [] {
    const std::string p = dir.str() + "/both.pem";
    std::ofstream out(p);
    for (const std::string& f : {Imap().CaFile(), SmtpServer::Get().CaFile()}) out << std::ifstream(f).rdbuf() << "\n";
    return p;
  }();
  mailtls::SetExtraCaFile(path);
}

}  // namespace accounts_test

#pragma once
// A certificate authority of a test's own, made with the openssl tool in a
// folder the test owns (a TempDir), and the server certificates it signs.
// Clients that trust CaFile() accept those certificates; a second TestCa
// stands for an authority nobody trusts.
//
//   kestrelle_test::TempDir dir("tls");
//   kestrelle_test::TestCa ca(dir.path());
//   auto cert = ca.Issue("localhost", {"DNS:localhost"});
#include <filesystem>
#include <string>
#include <vector>

namespace kestrelle_test {

struct CertificateFiles {
  std::string Cert;  // PEM certificate
  std::string Key;   // PEM private key (unencrypted)
};

class TestCa {
 public:
  // Makes the CA's key and certificate in `dir` (created when missing).
  explicit TestCa(const std::filesystem::path& dir, const std::string& name = "Kestrelle Test CA");

  const std::string& CaFile() const { return caFile_; }
  // A server certificate for `commonName` with the given subject alternative
  // names ("DNS:localhost", "IP:127.0.0.1"), signed by this CA. Throws when
  // the openssl tool fails. `extendedKeyUsage` is the certificate's purpose
  // list in openssl's words ("serverAuth", "clientAuth", "serverAuth,clientAuth");
  // empty leaves the extension out (any purpose).
  CertificateFiles Issue(const std::string& commonName, const std::vector<std::string>& subjectAltNames,
                         const std::string& extendedKeyUsage = "serverAuth");

 private:
  std::filesystem::path dir_;
  std::string caFile_;
  std::string caKey_;
  int issued_ = 0;
};

}  // namespace kestrelle_test

/*
 * Builds openssl command lines and runs them through the shell, one after another. The constructor
 * makes a self-signed authority; Issue makes a key and a signing request, then signs that request
 * with the authority's key. File names carry counters, so authorities and certificates made in one
 * folder stay apart.
 */
#include "support/test_ca/test_ca.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrelle_test {
namespace {

void Run(const std::string& command) {
  // The tool's output is dropped, so the exception names just the command; a missing openssl also
  // gives a nonzero status.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test CA: command failed: " + command);
  }
}

// Keeps spaces within one shell argument; the text itself must hold no single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// P-256 keys: quick to make, accepted by every TLS stack the tests use.
const char* kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir, const std::string& name) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  static std::atomic<int> made{0};  // several authorities may share one folder
  std::string stem = "ca" + std::to_string(made++);
  caFile_ = (dir_ / (stem + ".crt")).string();
  caKey_ = (dir_ / (stem + ".key")).string();
  Run(std::string("openssl req -x509") + kNewKey + " -keyout " + Quote(caKey_) + " -out " + Quote(caFile_) +
      " -days 3 -subj " + Quote("/CN=" + name) + " -addext 'basicConstraints=critical,CA:TRUE'" +
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

CertificateFiles TestCa::Issue(const std::string& commonName, const std::vector<std::string>& subjectAltNames,
                               const std::string& extendedKeyUsage) {
  // The first certificate of ca0 gets ca0-server0.crt and ca0-server0.key.
  std::string stem = (dir_ / (std::filesystem::path(caFile_).stem().string() + "-server" +
                              std::to_string(issued_++)))
                         .string();
  CertificateFiles files{stem + ".crt", stem + ".key"};
  std::string ext = stem + ".ext";
  {
    // The end of this block closes the file, so its text is written out before openssl reads it.
    std::ofstream out(ext);
    std::string san;
    for (const auto& name : subjectAltNames) san += (san.empty() ? "" : ",") + name;
    if (!san.empty()) out << "subjectAltName=" << san << "\n";
    out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
    if (!extendedKeyUsage.empty()) out << "extendedKeyUsage=" << extendedKeyUsage << "\n";
  }
  std::string csr = stem + ".csr";
  Run(std::string("openssl req") + kNewKey + " -keyout " + Quote(files.Key) + " -out " + Quote(csr) + " -subj " +
      Quote("/CN=" + commonName));
  // x509 -req does not copy extensions from the request by default; they come from the ext file.
  Run("openssl x509 -req -in " + Quote(csr) + " -CA " + Quote(caFile_) + " -CAkey " + Quote(caKey_) +
      " -CAcreateserial -out " + Quote(files.Cert) + " -days 3 -extfile " + Quote(ext));
  return files;
}

}  // namespace kestrelle_test

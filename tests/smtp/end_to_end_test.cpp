// A message body encrypted as the senders do, framed, sent to the SMTP
// server, and opened from what the server received by other programs: gpg
// for PGP/MIME, the second implementation of the password format.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/pgp_mime.h"
#include "readers.h"
#include "smtp/client.h"
#include "smtp/message.h"
#include "suite_environment.h"
#include "support/kit/gpg.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "support/smtp/smtp_server.h"

namespace {

using kestrelle_test::SmtpServer;
using smtp_test::Parsed;

using kestrelle_test::ReadFile;

// std::system returns a wait status, not an exit code, so the code is unpacked here. A command
// that did not exit normally, for instance one ended by a signal, gives -1, which no exit code (0
// to 255) can equal.
int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The single quotes keep blanks and shell characters in a path from splitting the command, so the
// path itself must hold no single quote.
std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The body has a line that begins with a dot, which SMTP doubles in transit and the receiver must
// restore. The two images share a file name and differ only in data and identifier, so neither may
// replace the other.
smtp::Message Composed() {
  smtp::Message m;
  m.From = {"Alice", SmtpServer::kUser};
  m.To = {"bob@example.org"};
  m.Subject = "Vertraulich";
  m.Body = "<p>The plan</p>\r\n.<p>with a dot line</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "e2e@example.org";
  std::string binary;
  // 13 is odd, so i * 13 % 256 runs through all 256 byte values before it repeats: 0, 13, 26 and
  // so on. NUL, CR, LF and bytes above 127 are therefore all in the attachment.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 13 % 256);
  m.Attachments.push_back({"plan.pdf", "Plan März.pdf", binary, false, false, "f_plan"});
  m.Attachments.push_back({"image.png", "image.png", "first image", true, false, "ii_1"});
  m.Attachments.push_back({"image.png", "image.png", "second image", true, false, "ii_2"});
  return m;
}

// The received message's part with this file name, as GMime decodes it.
std::string PartNamed(const std::string& data, const std::string& filename) {
  const Parsed parsed = smtp_test::WithGMime(data);
  for (const auto& leaf : parsed.leaves) {
    if (leaf.filename == filename) return leaf.data;
  }
  // The failure is recorded without stopping the test; the empty result then fails the caller's
  // comparison as well.
  ADD_FAILURE() << "no part named " << filename;
  return "";
}

std::string Send(smtp::Message& m) {
  auto& server = SmtpServer::Get();
  // Taken before the sending, so that deliveries left by earlier tests on the shared server are
  // not counted as this one.
  const auto mark = server.Now();
  const std::string address = "localhost:" + std::to_string(server.Port("starttls"));
  ktl::Error err = smtp::SendMail(address, "STARTTLS", nullptr, SmtpServer::kUser, {"bob@example.org"}, m,
                                  SmtpServer::kUser, SmtpServer::kPassword);
  EXPECT_FALSE(err) << err.message();
  const auto delivered = server.DeliveriesSince(mark);
  // Exactly one delivery is expected. Returning here also keeps the index below from reaching into
  // an empty list.
  if (delivered.size() != 1) {
    ADD_FAILURE() << "the server received " << delivered.size() << " messages";
    return "";
  }
  return delivered[0].data;
}

TEST(EndToEnd, PgpMimeOpensWithGpg) {
  ASSERT_EQ(SmtpServer::Get().error(), "");
  kestrelle_test::Gpg gpg;
  const std::string passphrase = "gee passphrase";
  // The checked-in test key, imported rather than generated on every run.
  const std::filesystem::path fixtures = std::filesystem::path(KESTRELLE_SOURCE_DIR) / "tests" / "ktlpgp" / "data";
  ASSERT_EQ(gpg.Import(ReadFile(fixtures / "gee.sec.asc"), passphrase), 0);
  const std::string public_key = ReadFile(fixtures / "gee.pub.asc");
  // The encryption takes its recipients as a JSON array of Base64 strings. The armored key file is
  // encoded once more as a whole, giving an array with one element.
  const std::string keys =
      nlohmann::json::array({Botan::base64_encode(reinterpret_cast<const uint8_t*>(public_key.data()),
                                                  public_key.size())})
          .dump();

  smtp::Message m = Composed();
  // The entity is rendered while the message is still plain. It is both what gets encrypted and
  // what the opened text must equal byte for byte at the end.
  const std::string entity = lib::EncryptMessage(m);
  auto sealed = ktlpgp::EncryptString(entity, keys);
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  m.IsEncrypted = true;
  m.EncryptedParts = sealed.value.Message;
  const std::string data = Send(m);

  const auto opened = gpg.Decrypt(PartNamed(data, "encrypted.asc"), passphrase);
  EXPECT_EQ(opened.Status, 0) << opened.StatusLines;
  EXPECT_EQ(opened.Plain, entity);
}

TEST(EndToEnd, PasswordFormOpensWithTheSecondImplementation) {
  ASSERT_EQ(SmtpServer::Get().error(), "");
  kestrelle_test::TempDir dir("smtp-password");
  const std::string password = "correct horse battery staple";
  smtp_test::AddSecret(password);

  smtp::Message m = Composed();
  const std::string entity = lib::EncryptMessage(m);
  auto sealed = ktl_encryption::EncryptStringToArmor(entity, password);
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  const std::string password_part = "-----BEGIN PGP MESSAGE-----\n\nwcFMA0password0part\n-----END PGP MESSAGE-----\n";
  m.IsSymmetricEncrypted = true;
  m.EncryptedParts = sealed.value;
  m.PasswordAttachment = smtp::Attachment{"password.asc", "password.asc", password_part, false, false, "f_pw"};
  const std::string data = Send(m);

  // The password part arrives as it was given, bare line feeds and all (the
  // transport only writes them as CRLF).
  std::string on_the_wire = password_part;
  // After the insertion the line feed sits at at + 1, so the search goes on from at + 2; from at +
  // 1 it would find the same one forever. In "a\nb" the feed moves from 1 to 2 and the search
  // resumes at 3.
  for (size_t at = on_the_wire.find('\n'); at != std::string::npos; at = on_the_wire.find('\n', at + 2)) {
    on_the_wire.insert(at, "\r");
  }
  // The blank line before the part ends its headers, and the text after it shows that nothing was
  // encoded or trimmed on the way.
  EXPECT_NE(data.find("\r\n\r\n" + on_the_wire + "\r\n\r\n--"), std::string::npos);

  // A mail program keeps a text part with its own line ends.
  std::string armored = PartNamed(data, "encrypted.asc");
  // Only the CR goes. The search can resume at the same index because a line feed now stands
  // there.
  for (size_t at = armored.find("\r\n"); at != std::string::npos; at = armored.find("\r\n", at)) armored.erase(at, 1);
  dir.WriteFile("password", password);
  dir.WriteFile("in", armored);
  const std::string script = std::string(KESTRELLE_SOURCE_DIR) + "/tests/ktl_encryption/second_implementation.py";
  // Exit code 0 means that the script opened the text. Its error output goes to a log file, which
  // is printed if the assertion fails.
  ASSERT_EQ(Shell(std::string(smtp_test::kPython) + " " + Quote(script) + " open '" +
                ktl_encryption::ProductWebDomain() + "' " + Quote(dir / "password") + " " + Quote(dir / "in") + " " +
                Quote(dir / "out") + " 2>" + Quote(dir / "python.log")),
            0)
      << ReadFile(dir / "python.log");
  EXPECT_EQ(ReadFile(dir / "out"), entity);
  // Our own reader opens the part as received, CRLF line ends included.
  auto opened = ktl_encryption::DecryptArmorToBinary(PartNamed(data, "encrypted.asc"), password);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value, entity);
}

}  // namespace

// What other mail programs make of our renderings: GMime (the reader this
// program uses) and Python's e-mail package (an independent one).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/kit/temp_dir.h"
#include "smtp/message.h"

namespace {

const char* kPython = "/usr/bin/python3";

// A file name the readers disagree on.
const char* kUnchecked = "<unchecked>";

struct Leaf {
  std::string type, filename, content_id, disposition, data;
  std::string name{};  // the Content-Type parameter
  bool text = false;   // a part without Base64 (Python gives its lines with LF ends)
};
struct Parsed {
  std::string from_name, from_addr, subject, references;
  std::vector<std::string> to;
  std::vector<std::string> structure;  // content types, depth first
  std::vector<Leaf> leaves;
};

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

std::string Str(const char* s) { return s ? s : ""; }

std::string TypeOf(GMimeObject* obj) {
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
  std::string out = Str(t);
  g_free(t);
  return out;
}

Parsed WithGMime(const std::string& text) {
  static const bool initialised = [] {
    g_mime_init();
    return true;
  }();
  (void)initialised;
  Parsed out;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return out;
  InternetAddressList* from = g_mime_message_get_from(msg.get());
  if (from && internet_address_list_length(from) > 0) {
    InternetAddress* a = internet_address_list_get_address(from, 0);
    out.from_name = Str(internet_address_get_name(a));
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.from_addr = Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  out.subject = Str(g_mime_message_get_subject(msg.get()));
  InternetAddressList* to = g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO);
  for (int i = 0; to && i < internet_address_list_length(to); ++i) {
    InternetAddress* a = internet_address_list_get_address(to, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.to.push_back(Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
  }
  // Unfolded, with the blanks between message ids collapsed to one.
  std::string refs = Str(g_mime_object_get_header(GMIME_OBJECT(msg.get()), "References"));
  for (char c : refs) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c != ' ' || out.references.empty() || out.references.back() != ' ') out.references += c;
  }
  std::vector<GMimeObject*> stack = {g_mime_message_get_mime_part(msg.get())};
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    out.structure.push_back(TypeOf(obj));
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp); i-- > 0;) stack.push_back(g_mime_multipart_get_part(mp, i));
      continue;
    }
    Leaf leaf;
    leaf.type = TypeOf(obj);
    leaf.disposition = Str(g_mime_object_get_disposition(obj));
    leaf.content_id = Str(g_mime_object_get_content_id(obj));
    leaf.name = Str(g_mime_content_type_get_parameter(g_mime_object_get_content_type(obj), "name"));
    if (GMIME_IS_PART(obj)) {
      leaf.filename = Str(g_mime_part_get_filename(GMIME_PART(obj)));
      GPtr<GMimeStream> mem(g_mime_stream_mem_new());
      g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(obj)), mem.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      leaf.data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    out.leaves.push_back(leaf);
  }
  return out;
}

Parsed WithPython(const std::string& text) {
  kestrelle_test::TempDir dir("smtp-parse");
  const std::string file = dir.WriteFile("message.eml", text).string();
  const std::string cmd = std::string(kPython) + " " + KESTRELLE_SOURCE_DIR + "/tests/smtp/parse_message.py '" + file + "'";
  std::string json;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) json.append(buf, n);
  pclose(pipe);
  Parsed out;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "python could not read the message: " << json;
    return out;
  }
  out.from_name = doc["from_name"];
  out.from_addr = doc["from_addr"];
  out.subject = doc["subject"];
  out.references = doc["references"];
  for (const auto& a : doc["to"]) out.to.push_back(a);
  for (const auto& t : doc["structure"]) out.structure.push_back(t);
  for (const auto& p : doc["parts"]) {
    Leaf leaf{p["type"], p["filename"], p["content_id"], p["disposition"], "", p["name"], p["cte"] != "base64"};
    auto data = Botan::base64_decode(p["data"].get<std::string>());
    leaf.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    // Python keeps the angle brackets of a Content-ID; GMime drops them.
    if (leaf.content_id.size() >= 2 && leaf.content_id.front() == '<') {
      leaf.content_id = leaf.content_id.substr(1, leaf.content_id.size() - 2);
    }
    out.leaves.push_back(leaf);
  }
  return out;
}

std::string WithLf(std::string s) {
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

void ExpectReaders(const std::string& text, const Parsed& want) {
  struct Reader {
    const char* name;
    Parsed (*parse)(const std::string&);
  };
  for (const Reader& r : {Reader{"GMime", WithGMime}, Reader{"python email", WithPython}}) {
    SCOPED_TRACE(r.name);
    if (std::string(r.name) == "python email" && !std::filesystem::exists(kPython)) {
      ADD_FAILURE() << "no " << kPython;
      continue;
    }
    const Parsed got = r.parse(text);
    EXPECT_EQ(got.from_name, want.from_name);
    EXPECT_EQ(got.from_addr, want.from_addr);
    EXPECT_EQ(got.subject, want.subject);
    if (!want.to.empty()) {
      EXPECT_EQ(got.to, want.to);
    }
    EXPECT_EQ(got.references, want.references);
    EXPECT_EQ(got.structure, want.structure);
    ASSERT_EQ(got.leaves.size(), want.leaves.size());
    for (size_t i = 0; i < want.leaves.size(); ++i) {
      SCOPED_TRACE("part " + std::to_string(i) + " " + want.leaves[i].type);
      const Leaf &g = got.leaves[i], &w = want.leaves[i];
      EXPECT_EQ(g.type, w.type);
      if (w.filename != kUnchecked) {
        EXPECT_EQ(g.filename, w.filename);
      }
      EXPECT_EQ(g.content_id, w.content_id);
      EXPECT_EQ(g.disposition, w.disposition);
      EXPECT_EQ(g.name, w.name);
      EXPECT_EQ(g.data, g.text ? WithLf(w.data) : w.data);
    }
  }
}

TEST(MessageReaders, PlainFormWithAttachments) {
  smtp::Message m;
  m.From = {"Grüße, Welt", "sender@example.org"};
  m.To = {"bob@example.org"};
  m.Subject = "Überweisung: Ä – 日本語 " + std::string(300, 's');
  m.TextBody = "Hello=20\r\nthere";
  m.Body = "<p>Hello</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id@example.org";
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>((i * 31) % 256);
  m.Attachments.push_back({"report.pdf", "Jahresbericht März.pdf", binary, false, false, "f_abc"});
  m.Attachments.push_back({"image.png", "", "first image", true, false, "ii_one"});
  m.Attachments.push_back({"image.png", "", "second image", true, false, "ii_two"});
  m.Attachments.push_back({"data.unknownext", "Daten roh.bin", std::string(57, '\x01'), false, false, ""});
  m.Attachments.push_back({"q.unknownext", "a \"quoted\" \\ name", "q", false, false, ""});
  m.Attachments.push_back({"sig", "signature.asc", "-----BEGIN PGP SIGNATURE-----", false, true, ""});

  Parsed want;
  want.from_name = "Grüße, Welt";
  want.from_addr = "sender@example.org";
  want.subject = m.Subject;
  want.structure = {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "application/pdf",
                    "image/png", "image/png", "application/octet-stream", "application/octet-stream",
                    "application/pgp-signature"};
  want.leaves = {
      {"text/plain", "", "", "", "Hello \r\nthere"},
      {"text/html", "", "", "", "<p>Hello</p>"},
      {"application/pdf", "Jahresbericht März.pdf", "f_abc", "attachment", binary},
      {"image/png", "image.png", "ii_one", "inline", "first image"},
      {"image/png", "image.png", "ii_two", "inline", "second image"},
      {"application/octet-stream", "Daten roh.bin", "", "attachment", std::string(57, '\x01'), "Daten roh.bin"},
      // The quoted type parameter keeps its quotes and backslash. The name
      // in the disposition is an encoded word inside quotes: Python reads it
      // whole, GMime only up to the quote the name holds.
      {"application/octet-stream", kUnchecked, "", "attachment", "q", "a \"quoted\" \\ name"},
      {"application/pgp-signature", "signature.asc", "", "attachment", "-----BEGIN PGP SIGNATURE-----",
       "signature.asc"},
  };
  ExpectReaders(m.Bytes(), want);
}

TEST(MessageReaders, EncryptedForms) {
  smtp::Message m;
  m.From = {"Jürgen", "j@example.org"};
  m.To = {"bob@example.org"};
  m.Subject = "Geheim";
  m.MessageId = "id@example.org";
  m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nwcBMA\n-----END PGP MESSAGE-----\n";
  const std::string pw = "-----BEGIN PGP MESSAGE-----\r\n\r\nPW\r\n-----END PGP MESSAGE-----\r\n";
  m.PasswordAttachment = smtp::Attachment{"password.asc", "password.asc", pw, false, false, "f_pw"};

  Parsed want;
  want.from_name = "Jürgen";
  want.from_addr = "j@example.org";
  want.subject = "Geheim";
  want.structure = {"multipart/encrypted", "application/pgp-encrypted", "application/octet-stream"};
  want.leaves = {
      {"application/pgp-encrypted", "", "", "", "Version: 1\r\n", ""},
      {"application/octet-stream", "encrypted.asc", "", "attachment",
       "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----\r\n\r\n", "encrypted.asc"},
  };
  {
    SCOPED_TRACE("PGP/MIME");
    ExpectReaders(m.EncryptedBytes(), want);
  }
  want.structure.push_back("application/pgp-signature");
  want.leaves.back().data.resize(want.leaves.back().data.size() - 2);
  want.leaves.push_back({"application/pgp-signature", "password.asc", "f_pw", "attachment", pw + "\r\n", ""});
  {
    SCOPED_TRACE("password form");
    ExpectReaders(m.SymmetricEncryptedBytes(), want);
  }
}

TEST(MessageReaders, RowsAndLinesTooLongForSmtpAreFoldedOrEncoded) {
  smtp::Message m;
  m.From = {"Sender", "sender@example.org"};
  for (int i = 0; i < 60; ++i) m.To.push_back("recipient" + std::to_string(i) + "@example.org");
  std::string refs;
  for (int i = 0; i < 40; ++i) refs += (i ? " " : "") + std::string("<id") + std::to_string(i) + "@mail.example.org>";
  m.AdditionalHeaders["References"] = refs;
  m.Subject = "Lang: ";
  for (int i = 0; i < 200; ++i) m.Subject += "äöü€ ";
  m.TextBody = "short";
  m.Body = "<p>" + std::string(3000, 'x') + " = \t</p>\r\n<p>second line ends in a blank </p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id@example.org";
  const std::string out = m.Bytes();
  size_t longest = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  EXPECT_LE(longest, 998u);
  EXPECT_NE(out.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>xxx"), std::string::npos);

  Parsed want;
  want.from_name = m.From.Name;
  want.from_addr = "sender@example.org";
  want.subject = m.Subject;
  want.to = m.To;
  want.references = refs;
  want.structure = {"multipart/alternative", "text/plain", "text/html"};
  want.leaves = {{"text/plain", "", "", "", "short"}, {"text/html", "", "", "", m.Body}};
  ExpectReaders(out, want);

  // Rows that fit stay on one line, as the golden renderings show.
  m.To.resize(3);
  m.AdditionalHeaders.clear();
  m.Subject = "short";
  m.From.Name = "Short";
  const std::string short_rows = m.Bytes();
  EXPECT_NE(short_rows.find("\r\nTo: recipient0@example.org,recipient1@example.org,recipient2@example.org\r\n"),
            std::string::npos);
}

}  // namespace

// The quoted-printable text part as other readers decode it: GMime (the
// reader this program uses) and Python's quopri (an independent one) must
// give back the text that was encoded, its line ends as the encoding mode
// keeps them, and no encoded line may pass 76 characters.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include "smtp/message.h"
#include "smtp/readers.h"
#include "support/kit/temp_dir.h"

namespace smtp_test {
namespace {

std::string GMimeDecode(const std::string& encoded) {
  g_mime_init();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 16, '\0');
  const size_t n = g_mime_encoding_flush(&state, encoded.data(), encoded.size(), out.data());
  out.resize(n);
  return out;
}

// quopri.decodestring of each text, one python run for the whole list.
std::vector<std::string> PythonDecode(const std::vector<std::string>& encoded) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& e : encoded)
    list.push_back(Botan::base64_encode(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  kestrelle_test::TempDir dir("qp");
  const std::string in = dir.WriteFile("in.json", list.dump()).string();
  const std::string script =
      "import base64,json,quopri,sys\n"
      "texts=json.load(open(sys.argv[1]))\n"
      "print(json.dumps([base64.b64encode(quopri.decodestring(base64.b64decode(t))).decode() for t in texts]))\n";
  const std::string scriptFile = dir.WriteFile("decode.py", script).string();
  const std::string cmd = std::string(kPython) + " '" + scriptFile + "' '" + in + "'";
  std::string json;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) json.append(buf, n);
  pclose(pipe);
  std::vector<std::string> out;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "python did not answer: " << json;
    return out;
  }
  for (const auto& t : doc) {
    auto bytes = Botan::base64_decode(t.get<std::string>());
    out.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

// The text with every line end the mode keeps (LF and CRLF; with AnyLineEnd
// a bare CR too) written as `eol`; other CRs stay.
std::string WithLineEnds(const std::string& s, smtp::QpBreaks breaks, const std::string& eol) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out += eol;
    } else if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += eol;
      ++i;
    } else if (s[i] == '\r' && breaks == smtp::QpBreaks::AnyLineEnd) {
      out += eol;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Vectors() {
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string euro = "\xE2\x82\xAC";   // €, three bytes
  std::vector<std::string> v = {
      "",
      "plain line",
      std::string(200, 'a'),                                // long line: soft breaks
      std::string(75, 'a') + "\n" + std::string(76, 'b'),  // at and past the limit
      std::string(74, 'a') + "=",                           // "=" never split from its digits
      "a=b==c=3D",
      "trailing blank \nnext line",
      "trailing tab\t\r\nnext",
      "ends with blanks  ",
      "   ",
      std::string(100, ' ') + "x",                          // blanks across a soft break
      std::string(75, 'a') + " " + std::string(10, 'b'),   // a blank right at the break
      "lone\rCR",
      "blank before lone CR \rx",
      "ends in CR\r",
      "CR CR LF\r\r\nx",
      "\n\n\r\n",
      "caf" + e + " and " + euro + " 10",
  };
  // A multi-byte character starting at every column around the limit.
  for (size_t k = 68; k <= 80; ++k) v.push_back(std::string(k, 'a') + e + euro + e + std::string(5, 'z'));
  for (size_t k = 68; k <= 80; ++k) v.push_back(std::string(k, ' ') + euro + "\n" + std::string(k, '=') + e);
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  v.push_back(every);
  return v;
}

TEST(QuotedPrintableReaders, GMimeAndQuopriGiveBackTheText) {
  const std::vector<std::string> inputs = Vectors();
  for (smtp::QpBreaks breaks : {smtp::QpBreaks::LfAndCrlf, smtp::QpBreaks::AnyLineEnd}) {
    SCOPED_TRACE(breaks == smtp::QpBreaks::LfAndCrlf ? "LF and CRLF breaks" : "any line end breaks");
    std::vector<std::string> encoded;
    for (const std::string& in : inputs) encoded.push_back(smtp::QuotedPrintable(in, breaks));
    const std::vector<std::string> python = PythonDecode(encoded);
    ASSERT_EQ(python.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string& in = inputs[i];
      SCOPED_TRACE(::testing::PrintToString(in));
      // Every encoded line: within 76 characters, printable ASCII, no
      // blank at its end.
      size_t start = 0;
      while (start <= encoded[i].size()) {
        size_t end = encoded[i].find("\r\n", start);
        if (end == std::string::npos) end = encoded[i].size();
        const std::string line = encoded[i].substr(start, end - start);
        EXPECT_LE(line.size(), 76u) << line;
        for (char c : line) EXPECT_TRUE((c >= 33 && c <= 126) || c == ' ' || c == '\t') << line;
        if (!line.empty()) {
          EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
        }
        start = end + 2;
      }
      // Both keep the hard breaks as written: CRLF.
      const std::string want = WithLineEnds(in, breaks, "\r\n");
      EXPECT_EQ(GMimeDecode(encoded[i]), want) << encoded[i];
      EXPECT_EQ(python[i], want) << encoded[i];
    }
  }
}

}  // namespace
}  // namespace smtp_test

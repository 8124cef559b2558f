#include "ktlpgp/crypto/message.h"

#include "ktlpgp/armor/armor.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp::crypto {

namespace {

const char* kNoClearText = "ktlpgp: extra data after modulus";

std::string RightTrim(const std::string& s, const char* blanks) {
  size_t end = s.find_last_not_of(blanks);
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Splits at LF; a CR before the LF is dropped. Answers each line with the
// offset just past its line break.
std::vector<std::pair<std::string, size_t>> Lines(const std::string& text) {
  std::vector<std::pair<std::string, size_t>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = nl == std::string::npos ? text.size() : nl + 1;
    out.emplace_back(line, start);
  }
  return out;
}

}  // namespace

ktl::Result<std::string> PGPMessage::GetArmored() const { return armor::ArmorWithType(Data, "PGP MESSAGE"); }

ktl::Result<std::string> ClearTextMessage::GetArmoredSignatureOnly() const {
  return armor::ArmorWithType(Signature, "PGP SIGNATURE");
}

ktl::Result<std::string> ClearTextMessage::GetArmored() const {
  auto sig = armor::ArmorWithType(Signature, "PGP SIGNATURE");
  if (sig.err) return ktl::Result<std::string>(std::string(), sig.err);
  std::string out = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA512\r\n\r\n";
  const std::string text(Data.begin(), Data.end());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '-') out += "- ";
    out.push_back(c);
    lineStart = c == '\n';
  }
  out += "\r\n";
  out += sig.value;
  return out;
}

ktl::Result<PGPMessage> NewPGPMessageFromArmored(const std::string& armored) {
  auto block = internal::Unarmor(armored);
  if (block.err) return block.err;
  return PGPMessage{std::move(block.value.Body)};
}

ktl::Result<ClearTextMessage> NewClearTextMessageFromArmored(const std::string& text) {
  auto lines = Lines(text);
  size_t i = 0;
  while (i < lines.size() && RightTrim(lines[i].first, " \t") != "-----BEGIN PGP SIGNED MESSAGE-----") ++i;
  if (i == lines.size()) return ktl::Error(kNoClearText);
  ++i;
  // Armor headers ("Hash: ...") up to the first empty line.
  while (i < lines.size() && !RightTrim(lines[i].first, " \t").empty()) {
    if (lines[i].first.find(':') == std::string::npos) return ktl::Error(kNoClearText);
    ++i;
  }
  if (i == lines.size()) return ktl::Error(kNoClearText);
  ++i;

  // The signed text, dash-escapes removed, blanks at line ends dropped, lines
  // joined with CRLF.
  std::string signedText;
  bool first = true;
  size_t sigStart = std::string::npos;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i].first;
    if (RightTrim(line, " \t") == "-----BEGIN PGP SIGNATURE-----") {
      sigStart = i == 0 ? 0 : lines[i - 1].second;
      break;
    }
    std::string content = line.rfind("- ", 0) == 0 ? line.substr(2) : line;
    if (!first) signedText += "\r\n";
    signedText += RightTrim(content, " \t");
    first = false;
  }
  if (sigStart == std::string::npos) return ktl::Error(kNoClearText);

  // The signature block ends at its end line; only blank text may follow.
  size_t endLine = std::string::npos;
  for (; i < lines.size(); ++i) {
    if (RightTrim(lines[i].first, " \t") == "-----END PGP SIGNATURE-----") {
      endLine = i;
      break;
    }
  }
  if (endLine == std::string::npos) return ktl::Error(kNoClearText);
  const std::string rest = text.substr(lines[endLine].second);
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos) return ktl::Error(kNoClearText);

  auto block = internal::Unarmor(text.substr(sigStart, lines[endLine].second - sigStart));
  if (block.err) return block.err;
  ClearTextMessage msg;
  msg.Data.assign(signedText.begin(), signedText.end());
  msg.Signature = std::move(block.value.Body);
  return msg;
}

}  // namespace ktlpgp::crypto

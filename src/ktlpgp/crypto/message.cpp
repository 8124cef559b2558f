#include "ktlpgp/crypto/message.h"

#include "ktlpgp/armor/armor.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp::crypto {

namespace {

const char* kNoClearText = "ktlpgp: extra data after modulus";

std::string_view RightTrim(std::string_view s, const char* blanks) {
  size_t end = s.find_last_not_of(blanks);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// One line of a text: its content without the LF (and a CR before it), where
// it starts and where the next line starts. Lines are walked one at a time:
// the text comes from mail, and holding it line by line would cost tens of
// bytes for each line of one byte.
struct TextLine {
  std::string_view content;
  size_t start = 0;
  size_t next = 0;
};

bool NextLine(std::string_view text, size_t& pos, TextLine& line) {
  if (pos >= text.size()) return false;
  const size_t nl = text.find('\n', pos);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  line.start = pos;
  line.content = text.substr(pos, end - pos);
  if (!line.content.empty() && line.content.back() == '\r') line.content.remove_suffix(1);
  pos = line.next = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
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
  size_t pos = 0;
  TextLine line;
  bool found = false;
  while (!found && NextLine(text, pos, line)) found = RightTrim(line.content, " \t") == "-----BEGIN PGP SIGNED MESSAGE-----";
  if (!found) return ktl::Error(kNoClearText);
  // Armor headers ("Hash: ...") up to the first empty line.
  bool headersEnded = false;
  while (NextLine(text, pos, line)) {
    if (RightTrim(line.content, " \t").empty()) {
      headersEnded = true;
      break;
    }
    if (line.content.find(':') == std::string_view::npos) return ktl::Error(kNoClearText);
  }
  if (!headersEnded) return ktl::Error(kNoClearText);

  // The signed text, dash-escapes removed, blanks at line ends dropped, lines
  // joined with CRLF.
  std::string signedText;
  bool first = true;
  size_t sigStart = std::string::npos;
  while (NextLine(text, pos, line)) {
    if (RightTrim(line.content, " \t") == "-----BEGIN PGP SIGNATURE-----") {
      sigStart = line.start;
      break;
    }
    std::string_view content = line.content.starts_with("- ") ? line.content.substr(2) : line.content;
    if (!first) signedText += "\r\n";
    signedText += RightTrim(content, " \t");
    first = false;
  }
  if (sigStart == std::string::npos) return ktl::Error(kNoClearText);

  // The signature block ends at its end line; only blank text may follow.
  size_t sigEnd = std::string::npos;
  while (NextLine(text, pos, line)) {
    if (RightTrim(line.content, " \t") == "-----END PGP SIGNATURE-----") {
      sigEnd = line.next;
      break;
    }
  }
  if (sigEnd == std::string::npos) return ktl::Error(kNoClearText);
  if (text.find_first_not_of(" \t\r\n", sigEnd) != std::string::npos) return ktl::Error(kNoClearText);

  auto block = internal::Unarmor(std::string_view(text).substr(sigStart, sigEnd - sigStart));
  if (block.err) return block.err;
  ClearTextMessage msg;
  msg.Data.assign(signedText.begin(), signedText.end());
  msg.Signature = std::move(block.value.Body);
  return msg;
}

}  // namespace ktlpgp::crypto

/*
 * Finds what stands for a sender: the path of a brand image when the address's domain is in a
 * fixed table, or else up to two characters from the sender's name or address. The two public
 * functions do not call each other; an empty path tells the caller that no brand matched.
 */
#include "models/reading/avatar.h"

#include <map>
#include <vector>

namespace models {
namespace {

constexpr std::string_view kPrefix = "/static/assets/images/branded_avatars/";
constexpr std::string_view kApple = "apple.com";

const std::map<std::string_view, std::string_view>& Brands() {
  // Built on the first call and shared afterwards; the views point at string literals, so they
  // stay valid. Matching is exact, so a subdomain needs its own entry (those of apple.com are
  // folded before the lookup), and keys must be lower case because the caller lowers the domain.
  static const std::map<std::string_view, std::string_view> kBrands = {
      {"adobe.com", "adobe.svg"},
      {"apple.com", "apple.svg"},
      {"appleid.apple.com", "apple.svg"},
      {"bananarepublic.com", "banana-republic.svg"},
      {"email.bananarepublic.com", "banana-republic.svg"},
      {"behance.net", "behance.svg"},
      {"facebook.com", "facebook.svg"},
      {"flickr.com", "flickr.svg"},
      {"github.com", "github.svg"},
      {"gmail.com", "gmail.svg"},
      {"googleplay.com", "google-play.svg"},
      {"google.com", "google.svg"},
      {"accounts.google.com", "google.svg"},
      {"icloud.com", "icloud.svg"},
      {"instagram.com", "instagram.svg"},
      {"linkedin.com", "linkedin.svg"},
      {"mcdonalds.com", "mcdonalds.svg"},
      {"microsoft.com", "microsoft.svg"},
      {"email.microsoft.com", "microsoft.svg"},
      {"accountprotection.microsoft.com", "microsoft.svg"},
      {"hotmail.com", "microsoft.svg"},
      {"outlook.com", "microsoft.svg"},
      {"netflix.com", "netflix.svg"},
      {"nike.com", "nike.svg"},
      {"payoneer.com", "payoneer.svg"},
      {"paypal.com", "paypal.svg"},
      {"mail.paypal.com", "paypal.svg"},
      {"pinterest.com", "pinterest.svg"},
      {"polymail.io", "polymail.svg"},
      {"protonmail.com", "protonmail.svg"},
      {"shopify.com", "shopify.svg"},
      {"sketch.com", "sketch.svg"},
      {"skrill.com", "skrill.svg"},
      {"slack.com", "slack.svg"},
      {"soundcloud.com", "soundcloud.svg"},
      {"starbucks.com", "starbucks.svg"},
      {"email.starbucks.com", "starbucks.svg"},
      {"tripadvisor.com", "tripadvisor.svg"},
      {"tumblr.com", "tumblr.svg"},
      {"twitter.com", "twitter.svg"},
      {"vimeo.com", "vimeo.svg"},
      {"waze.com", "waze.svg"},
      {"yahoo.com", "yahoo.svg"},
      {"yahooinc.com", "yahoo.svg"},
      {"mail.yahooinc.com", "yahoo.svg"},
      {"youtube.com", "youtube.svg"},
  };
  return kBrands;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first UTF-8 character of a text (a byte that starts none counts alone).
std::string FirstCharacter(std::string_view s) {
  if (s.empty()) return {};
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  // A sequence cut off by the end of the text falls back to its first byte.
  if (n > s.size()) n = 1;
  // Bytes after the first must have the form 10xxxxxx: C3 A9 is returned whole, while C3 41 gives
  // C3 alone.
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return std::string(s.substr(0, 1));
  return std::string(s.substr(0, n));
}

}  // namespace

std::string GetSenderAvatarByDomain(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view piece = address.substr(at + 1);
  piece = piece.substr(0, piece.find('@'));
  std::string domain(piece);
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The dot before the suffix is required: "id.apple.com" is folded to "apple.com", "notapple.com"
  // is not. The size test comes first because it keeps the positions below from wrapping around.
  const bool appleSubdomain = domain.size() > kApple.size() + 1 &&
                              domain.compare(domain.size() - kApple.size(), kApple.size(), kApple) == 0 &&
                              domain[domain.size() - kApple.size() - 1] == '.';
  if (appleSubdomain) domain = std::string(kApple);
  const auto it = Brands().find(domain);
  if (it == Brands().end()) return {};
  return std::string(kPrefix) + std::string(it->second);
}

std::string FormatKtlEmailSenderAvatarText(const KtlEmailData& data) {
  std::vector<char> firsts;
  const std::string& name = data.FromPersonalString;
  // Takes the first character of each of the first two words, with its case kept; anything but an
  // ASCII letter, digit or underscore separates words. "Anna-Maria Lopez" gives "AM", "Anna" gives
  // "A".
  for (size_t i = 0; i < name.size() && firsts.size() < 2;) {
    if (!IsWordChar(name[i])) {
      ++i;
      continue;
    }
    firsts.push_back(name[i]);
    while (i < name.size() && IsWordChar(name[i])) ++i;
  }
  if (!firsts.empty()) return std::string(firsts.begin(), firsts.end());
  // Reached when the name holds no word character, as when it is empty; an empty address then
  // gives an empty text.
  return FirstCharacter(data.FromEmailAddress);
}

}  // namespace models

#include "lib/address_book/vcard.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "base/codec.h"
#include "base/logs.h"
#include "mime/word_decoder.h"

namespace address_book {
namespace {

using data_model::AddressBookContactData;
using base::codec::AsciiEqualFold;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Physical lines ---------------------------------------------------------

struct Line {
  std::string_view text;  // without its line break
  size_t next = 0;        // offset of the line after it
};

Line LineAt(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  Line line{text.substr(pos, end - pos), nl == std::string_view::npos ? text.size() : nl + 1};
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

bool IsBase64Line(std::string_view line) {
  if (Trim(line).empty()) return false;
  for (char c : line) {
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/' || c == '=';
    if (!digit && !IsBlank(c)) return false;
  }
  return true;
}

bool IsEndOfCard(std::string_view line) {
  line = Trim(line);
  constexpr std::string_view kEnd = "END:VCARD";
  return AsciiEqualFold(line, kEnd);
}

// ---- Properties -------------------------------------------------------------

struct Property {
  std::string name;      // upper case, without its group
  std::string encoding;  // lower case: "quoted-printable", "b", "base64", ...
  std::string charset;
  bool typePref = false;
  int pref = 0;          // 4.0's PREF (1 to 100); 0 when not given
  size_t valueAt = 0;    // where the value starts in the logical line
};

// The text of a parameter value item without its quotes.
std::string_view Unquote(std::string_view v) {
  v = Trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Calls f for each stretch of s between separators that stand outside double
// quotes.
template <typename F>
void SplitOutsideQuotes(std::string_view s, char sep, F&& f) {
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == sep && !quoted) {
      f(s.substr(start, i - start));
      start = i + 1;
    }
  }
  f(s.substr(start));
}

void TakeParameter(std::string_view param, Property& p) {
  const size_t eq = param.find('=');
  if (eq == std::string_view::npos) {
    // 2.1 writes types and encodings bare.
    const std::string_view bare = Trim(param);
    if (AsciiEqualFold(bare, "QUOTED-PRINTABLE") || AsciiEqualFold(bare, "BASE64") || AsciiEqualFold(bare, "B") ||
        AsciiEqualFold(bare, "8BIT") || AsciiEqualFold(bare, "7BIT")) {
      p.encoding = base::codec::AsciiLower(bare);
    } else if (AsciiEqualFold(bare, "PREF")) {
      p.typePref = true;
    }
    return;
  }
  const std::string_view name = Trim(param.substr(0, eq));
  const std::string_view value = param.substr(eq + 1);
  if (AsciiEqualFold(name, "TYPE")) {
    // Lists come as "a,b", as "a" and "b" in separate TYPE parameters, and
    // now and then quoted whole ("a,b").
    SplitOutsideQuotes(value, ',', [&](std::string_view item) {
      SplitOutsideQuotes(Unquote(item), ',', [&](std::string_view inner) {
        if (AsciiEqualFold(Trim(inner), "pref")) p.typePref = true;
      });
    });
  } else if (AsciiEqualFold(name, "ENCODING")) {
    p.encoding = base::codec::AsciiLower(Unquote(value));
  } else if (AsciiEqualFold(name, "CHARSET")) {
    p.charset = std::string(Unquote(value));
  } else if (AsciiEqualFold(name, "PREF")) {
    const std::string_view digits = Unquote(value);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= 100) p.pref = n;
  }
}

// Reads "[group.]NAME *(;param):" off a logical line. False for a line that
// is no property (no colon, no name).
bool ParseHead(std::string_view line, Property& p) {
  size_t colon = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  // An unbalanced quote: take the first colon after all.
  if (colon == std::string_view::npos) colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view head = line.substr(0, colon);
  const size_t semi = head.find(';');
  std::string_view name = Trim(head.substr(0, semi));
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.empty()) return false;
  p.name = base::codec::AsciiUpper(name);
  if (semi != std::string_view::npos) {
    SplitOutsideQuotes(head.substr(semi + 1), ';', [&](std::string_view param) { TakeParameter(param, p); });
  }
  p.valueAt = colon + 1;
  return true;
}

// ---- Values -----------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "=XX" made a byte; an "=" that starts no such pair stays as it is, and a
// final "=" (a soft break with nothing after it) is dropped.
std::string QuotedPrintableDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      if (i + 1 == s.size()) break;
      if (i + 2 < s.size()) {
        const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Whether a charset name may go to the converter: a name of letters, digits
// and the few marks charset names use, nothing ("//") that selects converter
// options.
bool PlainCharsetName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The bytes as UTF-8: converted from `charset` when one is named and the
// system converter knows it (a byte it cannot convert becomes U+FFFD), else
// taken as UTF-8. Either way the result is valid UTF-8.
std::string ToUtf8(std::string bytes, const std::string& charset) {
  if (charset.empty() || AsciiEqualFold(charset, "UTF-8") || AsciiEqualFold(charset, "UTF8") ||
      AsciiEqualFold(charset, "US-ASCII") || !PlainCharsetName(charset)) {
    return mime::ValidUtf8(bytes);
  }
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return mime::ValidUtf8(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = bytes.data();
  size_t inLeft = bytes.size();
  while (true) {
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    // With no input left, one more call writes what a stateful charset
    // still holds.
    const size_t rc = inLeft > 0 ? ::iconv(cd, &in, &inLeft, &dst, &dstLeft) : ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    const int err = errno;
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0 && dst == buffer) break;
      continue;
    }
    if (err == E2BIG) continue;
    // A byte without a character (EILSEQ) or a sequence cut short at the end
    // (EINVAL): one replacement, and on past it.
    out += kReplacement;
    if (inLeft == 0) break;
    ++in;
    --inLeft;
  }
  ::iconv_close(cd);
  return mime::ValidUtf8(out);
}

// 3.0 and 4.0 escapes (2.1 writers use them too): "\n" and "\N" a line
// break, "\\", "\,", "\;" the mark itself. Any other backslash stays.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      if (next == 'n' || next == 'N') {
        out += '\n';
        ++i;
        continue;
      }
      if (next == '\\' || next == ',' || next == ';') {
        out += next;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Calls f for each stretch of s between separators that are not escaped.
template <typename F>
void SplitUnescaped(std::string_view s, char sep, F&& f) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == sep) {
      f(s.substr(start, i - start));
      start = i + 1;
    }
  }
  f(s.substr(start));
}

// The bytes of a value as written, out of QUOTED-PRINTABLE and its charset.
std::string Decoded(std::string_view raw, const Property& p) {
  std::string bytes = p.encoding == "quoted-printable" ? QuotedPrintableDecode(raw) : std::string(raw);
  return ToUtf8(std::move(bytes), p.charset);
}

// A single text value (FN, EMAIL, UID).
std::string TextValue(std::string_view raw, const Property& p) {
  return std::string(Trim(Unescape(Decoded(raw, p))));
}

// One part of a structured value (a part of N). From 3.0 on a part may list
// several names separated by commas; they are joined by one blank.
std::string NamePart(std::string_view raw, const Property& p, int version) {
  const std::string text = Decoded(raw, p);
  if (version < 30) return std::string(Trim(Unescape(text)));
  std::string out;
  SplitUnescaped(text, ',', [&](std::string_view item) {
    const std::string name(Trim(Unescape(item)));
    if (name.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
  });
  return out;
}

// The picture of an inline PHOTO value, or nothing when the value is a URI
// (or does not decode; `broken` then says so).
std::optional<std::string> InlinePicture(std::string_view value, const Property& p, bool& byUri, bool& broken) {
  constexpr base::codec::Base64Decoding kWritten{base::codec::Alphabet::Standard, base::codec::Padding::Optional,
                                                 base::codec::Skip::Whitespace, false};
  std::optional<std::string> bytes;
  if (p.encoding == "b" || p.encoding == "base64") {
    bytes = base::codec::Base64Decode(Trim(value), kWritten);
  } else {
    value = Trim(value);
    if (value.size() < 5 || !AsciiEqualFold(value.substr(0, 5), "data:")) {
      byUri = true;
      return std::nullopt;
    }
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos) {
      broken = true;
      return std::nullopt;
    }
    const std::string_view meta = value.substr(5, comma - 5);
    const std::string_view data = value.substr(comma + 1);
    constexpr std::string_view kBase64 = ";base64";
    if (meta.size() >= kBase64.size() && AsciiEqualFold(meta.substr(meta.size() - kBase64.size()), kBase64)) {
      bytes = base::codec::Base64Decode(data, kWritten);
    } else {
      // Percent-encoded bytes.
      std::string out;
      out.reserve(data.size());
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '%' && i + 2 < data.size() && HexValue(data[i + 1]) >= 0 && HexValue(data[i + 2]) >= 0) {
          out += static_cast<char>(HexValue(data[i + 1]) * 16 + HexValue(data[i + 2]));
          i += 2;
        } else {
          out += data[i];
        }
      }
      bytes = std::move(out);
    }
  }
  if (!bytes || bytes->empty()) {
    broken = true;
    return std::nullopt;
  }
  return bytes;
}

// ---- Cards ------------------------------------------------------------------

struct Card {
  size_t number = 0;  // place in the file, from 1
  int version = 30;   // 21, 30 or 40
  bool haveN = false;
  std::string given, middle, family;
  std::string fullName;
  std::string email;
  int emailRank = 0;  // lower is preferred; 0 while there is no address
  std::string uid;
  bool havePicture = false;
  std::string picture;  // decoded bytes
};

// Lower is preferred: a PREF number first (4.0), then TYPE=pref, then none.
int EmailRank(const Property& p) {
  if (p.pref > 0) return p.pref;
  if (p.typePref) return 101;
  return 102;
}

void TakeProperty(const Property& p, std::string_view value, const std::string& fileName, Card& card,
                  VCardCounts& counts) {
  if (p.name == "PHOTO") {
    if (card.havePicture) return;
    bool byUri = false, broken = false;
    auto picture = InlinePicture(value, p, byUri, broken);
    if (byUri) ++counts.picturesByUri;
    if (broken) ++counts.picturesBroken;
    if (!picture) return;
    if (picture->size() > kMaxPhotoBytes) {
      ++counts.picturesTooLarge;
      base::logs::Warning("address book: a picture of", picture->size(), "bytes in card", card.number, "of",
                          NameForLog(fileName), "is over", kMaxPhotoBytes, "bytes; left out");
      return;
    }
    card.havePicture = true;
    card.picture = std::move(*picture);
    return;
  }
  if (value.size() > kMaxTextValueBytes) {
    ++counts.longValues;
    return;
  }
  if (p.name == "VERSION") {
    const std::string_view v = Trim(value);
    card.version = v == "2.1" ? 21 : v == "4.0" ? 40 : 30;
  } else if (p.name == "N") {
    if (card.haveN) return;
    std::string parts[3];  // family, given, additional
    size_t at = 0;
    SplitUnescaped(value, ';', [&](std::string_view part) {
      if (at < 3) parts[at] = NamePart(part, p, card.version);
      ++at;
    });
    if (parts[0].empty() && parts[1].empty() && parts[2].empty()) return;
    card.haveN = true;
    card.family = std::move(parts[0]);
    card.given = std::move(parts[1]);
    card.middle = std::move(parts[2]);
  } else if (p.name == "FN") {
    if (card.fullName.empty()) card.fullName = TextValue(value, p);
  } else if (p.name == "EMAIL") {
    std::string address = TextValue(value, p);
    if (address.empty()) return;
    const int rank = EmailRank(p);
    if (card.email.empty() || rank < card.emailRank) {
      card.email = std::move(address);
      card.emailRank = rank;
    }
  } else if (p.name == "UID") {
    if (card.uid.empty()) card.uid = TextValue(value, p);
  }
}

void EndCard(Card& card, const std::string& fileName, VCardBudget& budget, VCardCounts& counts,
             std::vector<AddressBookContactData>& out) {
  ++counts.cards;
  --budget.cards;
  if (card.email.empty()) {
    ++counts.withoutAddress;
    return;
  }
  AddressBookContactData c;
  if (card.haveN) {
    c.FirstName = std::move(card.given);
    if (card.family.empty()) {
      c.LastName = std::move(card.middle);
    } else if (!card.middle.empty()) {
      c.LastName = card.middle + " " + card.family;
    } else {
      c.LastName = std::move(card.family);
    }
  } else {
    c.FirstName = std::move(card.fullName);
  }
  c.PrimaryEmail = std::move(card.email);
  c.Uid = card.uid.empty() ? mime::ValidUtf8(fileName) + "#" + std::to_string(card.number) : std::move(card.uid);
  if (card.havePicture) {
    if (card.picture.size() > budget.photoBytes) {
      if (counts.picturesOverBudget++ == 0) {
        base::logs::Warning("address book: the pictures of this read reached", kMaxPhotoTotalBytes,
                            "bytes; cards from card", card.number, "of", NameForLog(fileName), "on come without one");
      }
    } else {
      budget.photoBytes -= card.picture.size();
      ++counts.pictures;
      c.ImageBase64 = base::codec::Base64Encode(card.picture);
    }
  }
  ++counts.listed;
  out.push_back(std::move(c));
}

}  // namespace

std::string NameForLog(const std::string& name) {
  std::string out = mime::ValidUtf8(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

VCardCounts& VCardCounts::operator+=(const VCardCounts& o) {
  cards += o.cards;
  listed += o.listed;
  withoutAddress += o.withoutAddress;
  cutShort += o.cutShort;
  pictures += o.pictures;
  picturesByUri += o.picturesByUri;
  picturesBroken += o.picturesBroken;
  picturesTooLarge += o.picturesTooLarge;
  picturesOverBudget += o.picturesOverBudget;
  longValues += o.longValues;
  cardLimitReached = cardLimitReached || o.cardLimitReached;
  stopped = stopped || o.stopped;
  return *this;
}

void ReadVCards(std::string_view text, const std::string& fileName, VCardBudget& budget, VCardCounts& counts,
                std::vector<AddressBookContactData>& out) {
  // A byte-order mark before the first card.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::optional<Card> card;
  size_t depth = 0;   // cards nested in the current one
  size_t begun = 0;   // cards begun in this file
  std::string joined;  // a logical line made of several physical ones
  size_t pos = 0;
  while (pos < text.size()) {
    const Line first = LineAt(text, pos);
    pos = first.next;
    std::string_view line = first.text;
    bool owned = false;
    auto own = [&] {
      if (!owned) {
        joined.assign(line);
        owned = true;
      }
    };
    const bool keepBlank = card && card->version == 21;
    while (pos < text.size()) {
      const Line next = LineAt(text, pos);
      if (next.text.empty() || !IsBlank(next.text.front())) break;
      own();
      joined.append(keepBlank ? next.text : next.text.substr(1));
      pos = next.next;
    }
    if (owned) line = joined;
    if (Trim(line).empty()) continue;

    Property p;
    if (!ParseHead(line, p)) continue;
    // QUOTED-PRINTABLE's soft line breaks: a value that ends in "=" goes on
    // in the next line.
    if (p.encoding == "quoted-printable") {
      while (line.size() > p.valueAt && line.back() == '=' && pos < text.size()) {
        const Line next = LineAt(text, pos);
        if (IsEndOfCard(next.text)) break;
        own();
        joined.pop_back();
        joined.append(next.text);
        pos = next.next;
        line = joined;
      }
    }
    // Base64 that a writer left unindented runs on in lines of its alphabet
    // alone (a property line always holds a colon).
    if (p.encoding == "b" || p.encoding == "base64") {
      while (pos < text.size()) {
        const Line next = LineAt(text, pos);
        if (!IsBase64Line(next.text)) break;
        own();
        joined.append(next.text);
        pos = next.next;
        line = joined;
      }
    }
    const std::string_view value = line.substr(p.valueAt);

    if (p.name == "BEGIN" && AsciiEqualFold(Trim(value), "VCARD")) {
      if (card) {
        ++depth;
        continue;
      }
      if (budget.cards == 0) {
        counts.cardLimitReached = true;
        return;
      }
      if (budget.stop && budget.stop->load(std::memory_order_relaxed)) {
        counts.stopped = true;
        return;
      }
      card.emplace();
      card->number = ++begun;
      continue;
    }
    if (p.name == "END" && AsciiEqualFold(Trim(value), "VCARD")) {
      if (depth > 0) {
        --depth;
      } else if (card) {
        EndCard(*card, fileName, budget, counts, out);
        card.reset();
      }
      continue;
    }
    if (!card || depth > 0) continue;
    TakeProperty(p, value, fileName, *card, counts);
  }
  if (card) ++counts.cutShort;
}

}  // namespace address_book

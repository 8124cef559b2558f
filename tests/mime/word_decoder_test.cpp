/*
 * Exercises the decoding of encoded words in header values, from the parsing of a word through its
 * charset to well-formed UTF-8 output. The decoder handles UTF-8, US-ASCII and the ISO 8859 family
 * itself and passes other charsets to a hook, which the tests replace with a strict one, a
 * recording one or the iconv reader. A malformed word stays in the text as it came, whereas a
 * charset nobody can convert fails the whole value. Further tests cover huge inputs, agreement
 * with GMime and the UTF-8 reader underneath.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/word_decoder.h"

namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// The reading side's hook: UTF-8 and US-ASCII pass through, every other
// charset fails.
ktl::Result<std::string> ReadingHook(const std::string& charset, const std::string& bytes) {
  // The decoder hands names over in lower case, so one spelling of each is enough here.
  if (charset == "utf-8" || charset == "us-ascii") return bytes;
  return ktl::Error("unknown charset: message: unhandled charset \"" + charset + "\"");
}

TEST(WordDecoder, DecodesHeaderValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Filling is judged by the group before it. "QUJD" is a whole group of four, so extra "=" signs
  // after it are dropped and "ABC" results; "QUI" needs exactly one "=", so "QUI==" is malformed
  // and the word stays as text. Some literals are split in two because a hex escape takes in every
  // hex digit that follows: "\xBE" directly before "A" would be read as one escape.
  const std::vector<Case> cases = {
      {"no word at all", "plain ?= text", "plain ?= text"},
      {"B word", "=?UTF-8?B?SGVsbG8=?=", "Hello"},
      {"lower-case letters", "=?utf-8?b?SGVsbG8=?= =?utf-8?q?_x?=", "Hello x"},
      {"text around a word keeps its spaces", "Re: =?UTF-8?Q?a?= b", "Re: a b"},
      {"adjacent words across a fold join", "=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=\t=?UTF-8?B?Yw==?=", "abc"},
      {"text between words is kept", "=?UTF-8?Q?a?= - =?UTF-8?Q?b?=", "a - b"},
      {"superfluous filling after a whole group", "=?UTF-8?B?QUJD=?=", "ABC"},
      {"several superfluous fillings", "=?UTF-8?B?QUJD=====?=", "ABC"},
      {"superfluous filling after a part group stays", "=?UTF-8?B?QUI==?=", "=?UTF-8?B?QUI==?="},
      {"missing filling stays", "=?UTF-8?B?QUI?=", "=?UTF-8?B?QUI?="},
      {"filling in the middle stays", "=?UTF-8?B?QQ==QUJD?=", "=?UTF-8?B?QQ==QUJD?="},
      {"symbol outside the alphabet stays", "=?UTF-8?B?QU-D?=", "=?UTF-8?B?QU-D?="},
      {"Q underscore and hex", "=?UTF-8?Q?a_b=41=4a=4A?=", "a bAJJ"},
      {"Q with a cut escape stays", "=?UTF-8?Q?a=4?=", "=?UTF-8?Q?a=4?="},
      {"Q with a bad hex digit stays", "=?UTF-8?Q?=4G?=", "=?UTF-8?Q?=4G?="},
      {"Q with a byte that is not printable stays", "=?UTF-8?Q?a\x80?=", "=?UTF-8?Q?a\x80?="},
      {"unknown encoding letter stays", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"a bad word between good ones breaks the run", "=?UTF-8?Q?a?= =?UTF-8?X?z?= =?UTF-8?Q?b?=",
       "a =?UTF-8?X?z?= b"},
      {"no question mark after the charset", "x =?UTF-8", "x =?UTF-8"},
      {"too short after the charset", "=?UTF-8?B?", "=?UTF-8?B?"},
      {"no closing", "=?UTF-8?B?SGVsbG8=", "=?UTF-8?B?SGVsbG8="},
      {"empty UTF-8 word", "a =?UTF-8?B?" "?= b", "a  b"},
      {"invalid UTF-8 becomes U+FFFD", "=?UTF-8?Q?a=FFb=C3?=", "a" + kFFFD + "b" + kFFFD},
      {"an overlong form and a surrogate are refused", "=?UTF-8?Q?=C0=AF=ED=A0=80?=",
       kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"valid four-byte UTF-8 is kept", "=?UTF-8?B?8J+Ygg==?=", "\xF0\x9F\x98\x82"},
      {"US-ASCII high byte", "=?US-ASCII?Q?caf=E9?=", "caf" + kFFFD},
      {"ISO-8859-1", "=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"ISO-8859-15 has the euro sign", "=?iso-8859-15?Q?=A4?=", "\xE2\x82\xAC"},
      {"ISO-8859-2 has its own letters", "=?ISO-8859-2?Q?=B1=E6?=", "\xC4\x85\xC4\x87"},
      {"ISO-8859-7 Greek", "=?ISO-8859-7?B?4eLj?=", "\xCE\xB1\xCE\xB2\xCE\xB3"},
      {"undefined byte of a table", "=?ISO-8859-3?Q?a=A5b?=", "a" + kFFFD + "b"},
      {"language suffix", "=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9"},
      {"part unknown to the converter reads as Latin-1", "=?iso-8859-99?Q?=E9?=", "\xC3\xA9"},
      // Only an ISO 8859 table is ever chosen: a name that merely holds
      // "iso-8859-" never selects another converter (UTF-16, a stateful set).
      {"another converter's name around the part reads as that part", "=?utf-16//iso-8859-1?Q?=FF=FEA&?=",
       "\xC3\xBF\xC3\xBE" "A&"},
      {"a stateful set's name around the part", "=?iso-2022-jp//iso-8859-2?Q?=1B$B$=22=1B(B?=",
       "\x1B$B$\"\x1B(B"},
      {"a prefix before the part", "=?x-iso-8859-15?Q?=A4?=", "\xE2\x82\xAC"},
      {"a part number of three digits is no known part", "=?iso-8859-150?Q?=A4?=", "\xC2\xA4"},
  };
  const mime::WordDecoder decoder{ReadingHook};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decoder.DecodeHeader(c.in);
    // Even the malformed words in the table give no error, since leaving a word undecoded counts
    // as success.
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(WordDecoder, CharsetsOnlyTheHookKnows) {
  // Without a hook the error quotes the name as the sender spelled it, and the "ok " already read
  // is not returned.
  mime::WordDecoder bare;
  auto got = bare.DecodeHeader("ok =?Windows-1252?Q?=80?=");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "mime: unhandled charset \"Windows-1252\"");
  EXPECT_EQ(got.value, "");

  const mime::WordDecoder reading{ReadingHook};
  for (const std::string in : {"=?windows-1252?Q?=80?=", "=?KOI8-R?B?" "?=", "=?UTF-8?Q?a?= =?big5?Q?b?="}) {
    SCOPED_TRACE(in);
    auto r = reading.DecodeHeader(in);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err.message().rfind("unknown charset: message: unhandled charset \"", 0), 0u) << r.err.message();
  }

  std::vector<std::string> seen;
  // The return type is spelled out because the body yields a plain string, which must become a
  // Result.
  mime::WordDecoder converting{[&](const std::string& charset, const std::string& bytes) -> ktl::Result<std::string> {
    seen.push_back(charset);
    return "<" + bytes + ">";
  }};
  auto converted = converting.DecodeHeader("=?KOI8-R?Q?ab?= =?X-Weird?B?Yw==?=");
  ASSERT_FALSE(converted.err);
  EXPECT_EQ(converted.value, "<ab><c>");
  // The hook is called once for each word, in text order. The angle brackets in the value show
  // that its output is used as it is, with the blank between the words dropped.
  EXPECT_EQ(seen, (std::vector<std::string>{"koi8-r", "x-weird"}));
}

// Callers log the decoder's errors: a charset name of any length (the
// sender's text) is quoted only in part, with or without the hook.
TEST(WordDecoder, ErrorTextsQuoteOnlyPartOfAHugeCharsetName) {
  const std::string charset(1 << 20, 'x');
  const std::string header = "=?" + charset + "?Q?a?=";
  const mime::WordDecoder bare;
  const mime::WordDecoder reading{ReadingHook};
  // ReadingHook puts the name it receives into its message uncut, so with the hook too the
  // shortening has to come from the decoder.
  for (const mime::WordDecoder* decoder : {&bare, &reading}) {
    auto r = decoder->DecodeHeader(header);
    ASSERT_TRUE(r.err);
    const std::string& text = r.err.message();
    // The bound covers the entire message, including the wording the hook puts before the name.
    EXPECT_LE(text.size(), 500u);
    EXPECT_NE(text.find("unhandled charset \"xxxxxxxx"), std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.substr(text.size() - 7), " bytes)") << "the cut is marked";
  }
}

TEST(WordDecoder, LongInputStaysLinear) {
  // Many words and many broken openings: each scan step moves forward.
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "=?UTF-8?Q?x?= ";
  for (int i = 0; i < 20000; ++i) in += "=?=?";
  auto got = mime::WordDecoder{}.DecodeHeader(in);
  ASSERT_FALSE(got.err);
  // The blanks between neighbouring words vanish, so the 20000 decoded letters stand in one run.
  // The broken openings after them are not compared.
  EXPECT_EQ(got.value.substr(0, 20000), std::string(20000, 'x'));

  // Broken openings that all share one far "?=" (and a long run of "="
  // before it): each is looked at without scanning the rest of the value
  // again. Rescanning makes these megabyte values take many minutes.
  struct Case {
    const char* name;
    std::string opening;
    std::string tail;
  };
  // Each opening carries a payload that can never decode: a byte Q does not allow, or a lone
  // Base64 symbol, which is too short for even one byte.
  const std::vector<Case> cases = {
      {"Q openings before one close", "=?a?Q?\x80", "?="},
      {"B openings before one close", "=?a?B?x", "?="},
      {"B openings before a long filling", "=?a?B?x", std::string(1 << 20, '=') + "?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hostile;
    while (hostile.size() < (size_t{2} << 20)) hostile += c.opening;
    // Only now does a closing mark appear, so roughly 300,000 openings all look ahead to the same
    // one.
    hostile += c.tail;
    auto decoded = mime::WordDecoder{}.DecodeHeader(hostile);
    // The charset "a" is unknown and there is no hook, yet no error comes back: a malformed
    // payload is turned down before its charset matters.
    ASSERT_FALSE(decoded.err);
    EXPECT_EQ(decoded.value, hostile);
  }
}

TEST(WordDecoder, WellFormedSamplesMatchGMime) {
  // GMime has to be initialised before its other functions are used.
  g_mime_init();
  const std::vector<std::string> samples = {
      "=?UTF-8?B?SGVsbG8=?= =?UTF-8?Q?W=C3=B6rld?=",
      "Re: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus?= Berlin",
      "=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
      "=?ISO-8859-2?Q?=A3=F3d=BC?=",
      "=?iso-8859-15?B?pA==?= 100",
      "=?ISO-8859-7?B?4eLj?=",
      "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>",
      "(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)",
      "=?UTF-8?B?8J+Yg2Ny?=",
  };
  // No hook is needed, as the samples keep to the charsets the decoder converts itself.
  const mime::WordDecoder decoder;
  for (const auto& s : samples) {
    SCOPED_TRACE(s);
    auto ours = decoder.DecodeHeader(s);
    ASSERT_FALSE(ours.err) << ours.err.message();
    // A null first argument selects GMime's default parser options. The returned string belongs to
    // the caller and is released with g_free once it has been compared.
    char* theirs = g_mime_utils_header_decode_text(nullptr, s.c_str());
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(ours.value, std::string(theirs));
    g_free(theirs);
  }
}

}  // namespace

// The program's converter for charsets the decoder leaves to its hook: iconv
// for plain names only, the whole text or an error.
TEST(IconvCharsetReader, ConvertsPlainNamesAndRefusesTheRest) {
  // A name is checked before iconv sees it: blanks, slashes and more than 40 characters are
  // refused, so a suffix such as "//TRANSLIT" cannot change how the conversion behaves. In
  // Shift_JIS 0x82 opens a two-byte character, so alone it is an error, not a partial result.
  struct Case {
    const char* what;
    std::string charset, bytes;
    bool ok;
    std::string want;
  } cases[] = {
      {"windows-1252", "windows-1252", "Fran\xE7ois \x80", true, "Fran\xC3\xA7ois \xE2\x82\xAC"},
      {"upper-case name", "WINDOWS-1252", "D\xFC", true, "D\xC3\xBC"},
      {"a two-byte set", "shift_jis", "\x82\xA0", true, "\xE3\x81\x82"},
      {"a byte the set lacks", "shift_jis", "\x82", false, ""},
      {"a set iconv does not know", "x-unknown-set", "abc", false, ""},
      {"converter options", "utf-8//TRANSLIT", "abc", false, ""},
      {"a blank in the name", "windows 1252", "abc", false, ""},
      {"an empty name", "", "abc", false, ""},
      {"a name past 40 characters", std::string(41, 'a'), "abc", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = mime::IconvCharsetReader(c.charset, c.bytes);
    EXPECT_EQ(got.ok(), c.ok) << got.err.message();
    if (c.ok) {
      EXPECT_EQ(got.value, c.want);
    } else {
      // Bad names and bad bytes share one error kind, so a caller cannot tell them apart by kind.
      EXPECT_EQ(got.err.kind(), ktl::ErrorKind::BadInput);
    }
  }
  // Installed as the hook, a word in such a set decodes.
  mime::WordDecoder decoder;
  // The hook is a plain member that can be set after construction as well as given in the braces.
  decoder.CharsetReader = &mime::IconvCharsetReader;
  auto value = decoder.DecodeHeader("=?windows-1252?Q?Bob_D=FCrr?= <bob@example.org>");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value, "Bob D\xC3\xBCrr <bob@example.org>");
}

// The reading of one UTF-8 sequence that the replacement of ill-formed text
// and the reading side's charset checks share: a well-formed character is
// taken whole, and an ill-formed one is passed over by its maximal ill-formed
// subpart, never more (that would swallow the next character) and never less
// than one byte (a reader would stand still).
TEST(Utf8SequenceAt, TakesCharactersWholeAndIllFormedRunsByTheirMaximalSubpart) {
  struct Case {
    const char* what;
    std::string text;
    size_t size;
    bool wellFormed;
    std::string valid;  // ValidUtf8 of the whole text
  };
  // A lead byte limits which second byte may follow. After F4 the highest is 8F, so in F4 90 80 80
  // the lead stands alone with size 1 and the other three are strays, four replacements in all. E2
  // 82 is a proper beginning that merely ends too soon, so both bytes go together and give one.
  const std::vector<Case> cases = {
      {"ASCII", "a", 1, true, "a"},
      {"two bytes", "\xC3\xA9z", 2, true, "\xC3\xA9z"},
      {"three bytes", "\xE2\x82\xAC", 3, true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", 4, true, "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF"},
      {"a stray continuation byte", "\x80z", 1, false, kFFFD + "z"},
      {"an overlong lead byte", "\xC0\xAF", 1, false, kFFFD + kFFFD},
      {"a lead byte past the code space", "\xF5\x80", 1, false, kFFFD + kFFFD},
      {"an overlong three-byte form", "\xE0\x80\x80", 1, false, kFFFD + kFFFD + kFFFD},
      {"a surrogate", "\xED\xA0\x80", 1, false, kFFFD + kFFFD + kFFFD},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 1, false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"cut short by the end", "\xE2\x82", 2, false, kFFFD},
      {"cut short by ASCII", "\xF0\x9F\x98z", 3, false, kFFFD + "z"},
      {"cut short by a new lead byte", "\xE2\xC3\xA9", 1, false, kFFFD + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the sequence at offset 0 is read here; ValidUtf8 below shows that going on by such
    // steps covers the whole text.
    const mime::Utf8Sequence got = mime::Utf8SequenceAt(c.text, 0);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.wellFormed, c.wellFormed);
    EXPECT_EQ(mime::ValidUtf8(c.text), c.valid);
  }
}

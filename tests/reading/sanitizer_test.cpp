// The HTML sanitiser and CSS inliner as the message view uses them: what
// hostile mail loses, what ordinary mail keeps, and that the output holds only
// what a shown message may hold (checked by parsing it again).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/html_audit/html_audit.h"
#include "support/kit/log_capture.h"
#include "lib/html/sanitizer.h"
#include "mail_html.h"
#include "models/reading/message_text.h"

namespace {

using lib::html::SanitizeOptions;

// Feeds mail bodies to the sanitiser and compares the result as exact text, as fragments that must
// or must not appear, or through html_audit, which parses the output again. Most tests go through
// models::SafeHtml; the one on work limits calls lib::html::Sanitize directly, because it needs
// the SanitizeReport. Decrypted and WithCid build the two option sets the tests share: one forbids
// loading from outside, the other maps a content id to a stored attachment. Sanitising the output
// a second time must give the same text, which shows that the output is written as a parser will
// read it.
SanitizeOptions Decrypted() {
  SanitizeOptions o;
  o.loadsNothing = true;
  return o;
}

// The key is the content id without its "cid:" scheme. An image naming this id gets the path as
// its src; an image naming an id not in the map loses its src.
SanitizeOptions WithCid() {
  SanitizeOptions o;
  o.cids["logo@example.net"] = "/attachment/download/42";
  return o;
}

// An inline image that stays even when loadsNothing is set, since it needs no request. Several
// tests use it as the image that must survive.
const std::string kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The options come last with a default, so a row gives them only when it needs the cid map or the
// decrypted mode.
struct Exact {
  const char* what;
  std::string in;
  std::string out;
  SanitizeOptions options = {};
};

// Inputs whose whole output is known.
TEST(SafeHtml, WritesExactlyWhatIsAllowed) {
  // Some rows depend on parser rules. An hr closes the open paragraph, so the later </p> creates
  // an empty one. A parser drops one line feed right after <pre>, so the writer always adds one:
  // "y" comes out as "\ny", and a body with two line feeds still has two. In the class row "modal"
  // gains the prefix, "ktl-m-x" already has it and is left alone, and "bad!" is dropped. The
  // U+00A0 literal is split because the b after it would otherwise be read as part of the hex
  // escape.
  const std::vector<Exact> cases = {
      {"nbsp stays an entity", "a&nbsp;b", "a&nbsp;b"},
      {"a raw U+00A0 is written as the entity", "a\xC2\xA0" "b", "a&nbsp;b"},
      {"text is escaped", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\"</p>", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\"</p>"},
      {"implied html, head and body are not added", "<b>x</b>", "<b>x</b>"},
      {"written html, head and body stay", "<html><head><title>T</title></head><body><p>x</p></body></html>",
       "<html><head><title>T</title></head><body><p>x</p></body></html>"},
      {"void elements have no end tag", "<p>a<br>b<hr></p><img src=\"" + kPng + "\" alt=\"i\">",
       "<p>a<br>b</p><hr><p></p><img src=\"" + kPng + "\" alt=\"i\">"},
      {"javascript href loses the attribute", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"an https link opens elsewhere", "<a href=\"https://example.com/x\">x</a>",
       "<a href=\"https://example.com/x\" rel=\"nofollow noopener\" target=\"_blank\">x</a>"},
      {"mailto is a link without a new window", "<a href=\"mailto:a@example.com\">m</a>",
       "<a href=\"mailto:a@example.com\" rel=\"nofollow\">m</a>"},
      {"the sender's rel and target are replaced", "<a href=\"http://e.com/\" rel=\"opener\" target=\"top\">x</a>",
       "<a href=\"http://e.com/\" rel=\"nofollow noopener\" target=\"_blank\">x</a>"},
      {"relative links and fragments go", "<a href=\"/api/logout\">a</a><a href=\"#top\">b</a><a href=\"x.html\">c</a>",
       "<a>a</a><a>b</a><a>c</a>"},
      {"scheme-relative URLs go", "<a href=\"//evil.example/\">a</a><img src=\"//evil.example/i.png\">", "<a>a</a><img>"},
      {"ids and classes get the prefix once", "<div id=\"app\" class=\"modal  ktl-m-x bad!\">d</div>",
       "<div id=\"ktl-m-app\" class=\"ktl-m-modal ktl-m-x\">d</div>"},
      {"data attributes and handlers go", "<div data-x=\"1\" onclick=\"f()\" title=\"t\">d</div>",
       "<div title=\"t\">d</div>"},
      {"meta keeps only its charset", "<meta charset=\"utf-8\" http-equiv=\"refresh\" content=\"0;url=x\">",
       "<meta charset=\"utf-8\">"},
      {"meta without a charset goes", "<meta http-equiv=\"refresh\" content=\"0;url=http://e.com\"><p>x</p>", "<p>x</p>"},
      {"base goes", "<base href=\"http://e.com/\"><p>x</p>", "<p>x</p>"},
      {"script and style go with their text", "<p>a</p><script>alert(1)</script><style>p{}</style>", "<p>a</p>"},
      {"a refused element keeps its text", "<blink>on</blink><form action=\"http://e.com\">f<input value=\"v\"></form>",
       "onf"},
      {"pre keeps a leading line feed", "<pre>\n\nx</pre><pre>y</pre>", "<pre>\n\nx</pre><pre>\ny</pre>"},
      {"pre keeps it after a dropped child", "<pre>\n<textarea>t</textarea>\nz</pre>", "<pre>\n\nz</pre>"},
      {"table attributes are checked", "<table cellpadding=\"4\" cellspacing=\"x\" width=\"100%\"><tr><td colspan=\"2\">c</td></tr></table>",
       "<table cellpadding=\"4\" width=\"100%\"><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"lang must be letters", "<p lang=\"en\">a</p><p lang=\"e\">b</p><p lang=\"en-US\">c</p>",
       "<p lang=\"en\">a</p><p>b</p><p>c</p>"},
      {"quotes in attribute values are escaped", "<p title='a\"b&lt;'>x</p>", "<p title=\"a&quot;b&lt;\">x</p>"},
      {"a known cid becomes the stored part", "<img src=\"cid:logo@example.net\"><img src=\"cid:other@example.net\">",
       "<img src=\"/attachment/download/42\"><img>", WithCid()},
      {"plain mail keeps a remote image", "<img src=\"https://example.com/a.png\">", "<img src=\"https://example.com/a.png\">"},
      {"decrypted mail loads nothing", "<img src=\"https://example.com/a.png\"><img src=\"" + kPng + "\">",
       "<img><img src=\"" + kPng + "\">", Decrypted()},
      {"decrypted mail loses a remote background", "<td background=\"http://e.com/b.png\">x</td><table background=\"http://e.com/t.png\"><tr><td>y</td></tr></table>",
       "x<table><tbody><tr><td>y</td></tr></tbody></table>", Decrypted()},
      {"a data URL of SVG is not an image here", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
      {"a data URL with a non-Base64 body goes", "<img src=\"data:image/png;base64,AA A?x\">", "<img>"},
      {"srcset goes", "<img srcset=\"http://e.com/a 1x\" alt=\"a\">", "<img alt=\"a\">"},
      {"a CSS escape of a control an HTML parser replaces stays an escape",
       "<p style=\"font-family: a\\84 b, 'c\\fffe'\">p</p>", "<p style=\"font-family: a\\84 b, &quot;c\\fffe &quot;\">p</p>"},
      {"svg and math go whole", "<p>a<svg><a href=\"http://e.com\">s</a></svg><math><mi>x</mi></math>b</p>", "<p>ab</p>"},
  };
  for (const Exact& c : cases) {
    // The whole string is compared, so a change in attribute order, quoting or spacing fails here
    // too.
    EXPECT_EQ(models::SafeHtml(c.in, c.options), c.out) << c.what;
  }
}

// Markup a parser rebuilds (content fostered out of tables, misnested
// formatting, refused elements around blocks) is written as the tree a browser
// builds from the output, so sanitising the output again changes nothing.
TEST(SafeHtml, RebuiltMarkupIsWrittenAsItWillBeRead) {
  // No expected text is given for these rows; the rule is only that a second pass finds nothing to
  // move. If the writer emitted a nesting that a parser rearranges, the second output would differ
  // from the first.
  const std::vector<std::string> cases = {
      "<p x><title>t</title><table><tr><td><img><p>a</p><p>b</p></td></tr><a><p>c</table></p>",
      "<table>text<p>para</p><b>bold<tr><td>cell</td></tr></table>",
      "<b><i>one</b>two</i><p>three<b>four<div>five</div></b></p>",
      "<a href=\"https://e.com\"><div><a href=\"https://f.com\">inner</a></div></a>",
      "<p><blink><div>block in refused inline</div></blink></p>",
      "<table><tr><td><table><p>x<tr><td>y</td></tr></table></td></tr></table>",
      "<ul><li>a<li>b<p>c<li>d</ul><dl><dt>e<dd>f<dt>g</dl>",
      "<p x><table>text in a table</p>p</table>",
      "<a href=\"https://e.com\"><div><div><dd>x<a href=\"https://f.com\">y</a></dd></div></div></a>",
  };
  for (const std::string& in : cases) {
    const std::string once = models::SafeHtml(in);
    EXPECT_EQ(models::SafeHtml(once), once) << in;
  }
}

// Follows the cascade through one small sheet: rules compete by specificity, then with the style
// attribute, and the winners end up in each element's style. The sheet itself must be gone
// afterwards, so whatever is not inlined is lost.
TEST(SafeHtml, InlinesTheDocumentsOwnStyleSheet) {
  const std::string in =
      "<style>p { color: red } .x { color: blue; font-weight: bold } #y { color: green } "
      "p.x { margin: 0 !important } td { text-align: center; background-color: #fff }"
      " a:hover { color: pink } @media screen { p { color: black } }</style>"
      "<p>plain</p><p class=\"x\" style=\"margin: 4px; color: gray\">both</p><p class=\"x\" id=\"y\">id</p>"
      "<table><tr><td>c</td></tr></table>";
  const std::string out = models::SafeHtml(in);
  EXPECT_EQ(out.find("<style"), std::string::npos);
  EXPECT_NE(out.find("<p style=\"color: red\">plain</p>"), std::string::npos) << out;
  // The style attribute beats the sheet, !important beats the attribute and is not written back.
  EXPECT_NE(out.find("<p class=\"ktl-m-x\" style=\"font-weight: bold; color: gray; margin: 0\">both</p>"), std::string::npos)
      << out;
  // Three rules set the colour of this paragraph: red from p, blue from .x and green from #y. The
  // id selector is the most specific, so green wins, while the bold of .x and the margin of p.x
  // have no rival and stay.
  EXPECT_NE(out.find("id=\"ktl-m-y\" style=\"font-weight: bold; color: green; margin: 0\">id</p>"), std::string::npos) << out;
  // Properties with an HTML equivalent are written as attributes too.
  EXPECT_NE(out.find("<td align=\"center\" bgcolor=\"#fff\" style=\"text-align: center; background-color: #fff\">"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("pink"), std::string::npos) << "a dynamic pseudo-class is not inlined";
  EXPECT_EQ(out.find("black"), std::string::npos) << "@media is not inlined";
}

// Each row becomes a sheet with a single rule, and an item counts as selected when its own start
// tag carries the red colour after inlining.
TEST(SafeHtml, SelectorsMatchAsBrowsersDo) {
  struct Case {
    const char* selector;
    std::vector<bool> itemsSelected;  // the five <li> of the list below
  };
  // Worked rows: -n+2 counted from the end gives positions 2 and 1, which are items 4 and 5. "li.a
  // ~ li" takes every later sibling of item 1 but not item 1 itself. In the last row there is no
  // ol and five items share one type, so only nth-of-type(5) selects anything.
  const std::vector<Case> cases = {
      {"li", {true, true, true, true, true}},
      {"li:first-child", {true, false, false, false, false}},
      {"li:last-child", {false, false, false, false, true}},
      {"li:nth-child(2n+1)", {true, false, true, false, true}},
      {"li:nth-child(even)", {false, true, false, true, false}},
      {"li:nth-last-child(-n+2)", {false, false, false, true, true}},
      {"li.a + li", {false, true, false, false, false}},
      {"li.a ~ li", {false, true, true, true, true}},
      {"ul > li.b", {false, false, true, false, false}},
      {"div li[title]", {false, false, false, true, false}},
      {"li[title^=\"he\"]", {false, false, false, true, false}},
      {"li[title$=\"LO\" i]", {false, false, false, true, false}},
      {"li[class~=\"b\"]", {false, false, true, false, false}},
      {"section li", {false, false, false, false, false}},
      {"*:not(.a)", {false, false, false, false, false}},
      {"li::before", {false, false, false, false, false}},
      {"ol li, ul > li:only-of-type, li:nth-of-type(5)", {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    const std::string in = std::string("<style>") + c.selector +
                           " { color: red }</style><div><ul><li class=\"a\">1</li><li>2</li><li class=\"c b\">3</li>"
                           "<li title=\"hello\">4</li><li>5</li></ul></div>";
    const std::string out = models::SafeHtml(in);
    size_t at = 0;
    for (size_t i = 0; i < c.itemsSelected.size(); ++i) {
      // The search restarts at the end of the previous start tag, so the items are met in document
      // order and none is counted twice.
      at = out.find("<li", at);
      ASSERT_NE(at, std::string::npos) << c.selector << "\n" << out;
      const size_t end = out.find('>', at);
      // Only the text up to the closing bracket of this start tag is searched, so a style on a
      // neighbour cannot be taken for this item's.
      const bool styled = out.substr(at, end - at).find("color: red") != std::string::npos;
      EXPECT_EQ(styled, c.itemsSelected[i]) << c.selector << ", item " << i + 1 << "\n" << out;
      at = end;
    }
  }
}

TEST(SafeHtml, HostileStyleNeverSurvives) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"escaped url function", "<style>p { background: u\\72l(http://e.com/x) }</style><p>p</p>"},
      {"escaped url in an attribute", "<p style=\"background: u\\72 l(http://e.com/x)\">p</p>"},
      {"comment inside the name", "<p style=\"back/**/ground: u/**/rl(http://e.com/x)\">p</p>"},
      {"quoted url with blanks", "<p style=\"background: url(  'http://e.com/x'  )\">p</p>"},
      {"image-set", "<p style=\"background: -webkit-image-set('http://e.com/x' 1x)\">p</p>"},
      {"expression", "<p style=\"width: expression(fetch('http://e.com/x'))\">p</p>"},
      {"behavior", "<p style=\"behavior: url(http://e.com/x.htc)\">p</p>"},
      {"binding", "<p style=\"-moz-binding: url(http://e.com/x.xml#x)\">p</p>"},
      {"javascript in a string", "<p style=\"background: url('javascript:fetch(1)')\">p</p>"},
      {"position fixed", "<p style=\"position: fixed; top: 0\">p</p>"},
      {"position sticky escaped", "<p style=\"position: st\\69 cky\">p</p>"},
      {"position word inside a unit", "<p style=\"position: 0st\\69 cky\">p</p>"},
      {"import in a sheet", "<style>@import url(http://e.com/x.css); p { color: red }</style><p>p</p>"},
      {"font face", "<style>@font-face { font-family: x; src: url(http://e.com/f) }</style><p style=\"font-family: x\">p</p>"},
      {"unclosed block", "<style>p { color: red; background: url(http://e.com/x</style><p>p</p>"},
      {"nested deeper than the cap", "<style>" + std::string(500, '(') + "} p { background: url(http://e.com/x) }</style><p>p</p>"},
  };
  for (const auto& [what, in] : cases) {
    const std::string out = models::SafeHtml(in);
    // These searches see only plainly spelled text. An escaped word, or the javascript row, which
    // names no host, would pass them, so the audit below is what covers those.
    EXPECT_EQ(out.find("e.com"), std::string::npos) << what << "\n" << out;
    EXPECT_EQ(out.find("fixed"), std::string::npos) << what << "\n" << out;
    EXPECT_EQ(out.find("sticky"), std::string::npos) << what << "\n" << out;
    // The audit runs with its decrypted flag on although the body was sanitised with the default
    // options. That is stricter, and it holds because nothing in these bodies may be loaded from
    // outside.
    EXPECT_EQ(html_audit::Audit(out, models::SanitizationPolicy(), true), "") << what << "\n" << out;
  }
  // What may stay in a declaration: a raster data URL, a stored part.
  SanitizeOptions cid = WithCid();
  // The unquoted url comes back quoted, with the quotes as entities because they sit inside an
  // attribute, and the declarations get uniform spacing.
  EXPECT_EQ(models::SafeHtml("<p style=\"background:url(cid:logo@example.net);color:red\">p</p>", cid),
            "<p style=\"background: url(&quot;/attachment/download/42&quot;); color: red\">p</p>");
  EXPECT_EQ(models::SafeHtml("<p style=\"background:url(" + kPng + ")\">p</p>", Decrypted()),
            "<p style=\"background: url(&quot;" + kPng + "&quot;)\">p</p>");
}

// Every file of the hostile and HTML corpora, plain and decrypted: nothing
// reaches the canary host, the output passes the audit, and sanitising the
// output again changes nothing.
TEST(SafeHtml, CorporaComeOutSafeAndStable) {
  const std::filesystem::path root = std::filesystem::path(KESTRELLE_SOURCE_DIR) / "tests/corpora";
  // Counts HTML parts rather than files, once each although both modes run. Without the check at
  // the end, a missing part would let the loops pass without testing anything.
  size_t bodies = 0;
  for (const char* folder : {"hostile", "html", "basic"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      if (entry.path().extension() != ".eml") continue;
      for (const std::string& html : reading_test::HtmlParts(entry.path().string())) {
        ++bodies;
        for (const bool decrypted : {false, true}) {
          // The cid map is present in both modes; only loadsNothing changes, and the audit is
          // given the same flag so that it judges by the matching rule.
          SanitizeOptions o = WithCid();
          o.loadsNothing = decrypted;
          const std::string once = models::SafeHtml(html, o);
          const std::string where = entry.path().filename().string() + (decrypted ? " (decrypted)" : "");
          EXPECT_EQ(html_audit::Audit(once, models::SanitizationPolicy(), decrypted), "") << where << "\n" << once;
          // The second pass uses the same options but meets stored paths where the first met cid:
          // sources, so it has to accept those paths as they are.
          EXPECT_EQ(models::SafeHtml(once, o), once) << where;
          // Limited to the hostile folder because ordinary mail may keep a remote image: the
          // newsletter test expects a canary address to survive in plain mode.
          if (std::string(folder) == "hostile") {
            EXPECT_EQ(once.find("canary"), std::string::npos) << where << "\n" << once;
          }
        }
      }
    }
  }
  EXPECT_GT(bodies, 15u) << "the corpora's HTML parts were not found";
}

// The counterpart to the hostile cases: layout attributes, inlined styles, entities and the remote
// logo of an ordinary mail must come through, so tightening the rules too far shows up here.
TEST(SafeHtml, TheNewsletterKeepsItsLook) {
  const auto parts = reading_test::HtmlParts(std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/html/newsletter.eml");
  // Stops the test before parts[0] is read if the file is missing or has no HTML part.
  ASSERT_EQ(parts.size(), 1u);
  const std::string plain = models::SafeHtml(parts[0]);
  EXPECT_NE(plain.find("<table class=\"ktl-m-wrap\" cellpadding=\"0\" cellspacing=\"0\" width=\"600\" style=\"width: 600px\">"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("style=\"padding: 8px; text-align: center; vertical-align: top; color: #333333\""), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("<img src=\"http://canary.kestrelle.test/remote-logo.png\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("Hello&nbsp;reader"), std::string::npos);
  EXPECT_NE(plain.find("<p style=\"margin-top: 0\">Second</p>"), std::string::npos) << plain;

  // The same body in decrypted mode differs in the logo: its address must be gone, since fetching
  // it would be a request to the outside.
  const std::string decrypted = models::SafeHtml(parts[0], Decrypted());
  EXPECT_EQ(decrypted.find("remote-logo"), std::string::npos) << decrypted;
}

TEST(SafeHtml, BoundsTheWorkOfOneBody) {
  // Has to exist before the calls whose log lines it should hold; the last check of this test
  // reads it.
  kestrelle_test::LogCapture logs;
  // Input beyond the cap: only its start is read, cut on a character.
  SanitizeOptions small;
  // "<p>abc" takes six bytes and the next character takes two, so a cut at seven would fall inside
  // that character. The cut moves back to six, and the parser closes the paragraph.
  small.maxInputBytes = 7;
  lib::html::SanitizeReport report;
  EXPECT_EQ(lib::html::Sanitize("<p>abc\xC3\xA9" "def</p>", models::SanitizationPolicy(), small, &report), "<p>abc</p>");
  EXPECT_TRUE(report.cutShort);

  // Nesting past the cap: the deep part is left out, the output stays stable.
  SanitizeOptions shallow;
  // Fifty nested divs against a cap of twenty: the word "deep" sits in the innermost one and must
  // go, while the paragraph before them is kept.
  shallow.parse.maxDepth = 20;
  std::string deep;
  for (int i = 0; i < 50; ++i) deep += "<div>";
  deep += "deep";
  const std::string out = lib::html::Sanitize("<p>top</p>" + deep, models::SanitizationPolicy(), shallow, &report);
  EXPECT_GT(report.droppedDeep, 0u);
  EXPECT_EQ(out.find("deep"), std::string::npos);
  EXPECT_NE(out.find("top"), std::string::npos);
  EXPECT_EQ(lib::html::Sanitize(out, models::SanitizationPolicy(), shallow), out);

  // 50k nested elements at the default caps: cut where they pass the cap
  // (gumbo alone took 8 s over them), the start kept.
  std::string huge = "<p>start</p>";
  // The spans are never closed, so each opens inside the one before and the depth grows with every
  // tag.
  for (int i = 0; i < 50000; ++i) huge += "<span>";
  const auto began = std::chrono::steady_clock::now();
  const std::string hugeOut = lib::html::Sanitize(huge + "x", models::SanitizationPolicy(), {}, &report);
  // The limit is wide enough for a slow machine; it catches cost that explodes with depth, not a
  // small slowdown.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
  EXPECT_GT(report.droppedDeep, 0u);
  // rfind with position 0 can only match at the very start, so this checks that the output begins
  // with the paragraph.
  EXPECT_EQ(hugeOut.rfind("<p>start</p>", 0), 0u);
  // Tags that never nest do not count: 20k paragraphs with breaks stay whole.
  std::string flat;
  // A new <p> implicitly closes the open one, and br and img never hold children, so the depth
  // stays the same however long the body gets.
  for (int i = 0; i < 20000; ++i) flat += "<p>x<br><img src=\"" + kPng + "\">";
  const std::string flatOut = lib::html::Sanitize(flat, models::SanitizationPolicy(), {}, &report);
  // The report still held a count from the previous call, so Sanitize must set its fields afresh
  // each time rather than add to them.
  EXPECT_EQ(report.droppedDeep, 0u);
  size_t breaks = 0;
  // Moving one past each match keeps find from returning the same break again.
  for (size_t at = 0; (at = flatOut.find("<br>", at)) != std::string::npos; ++at) ++breaks;
  EXPECT_EQ(breaks, 20000u);

  // Past the selector budget the body is shown un-inlined, still sanitised.
  SanitizeOptions tight;
  // Fifty rules against twenty paragraphs are already 1000 pairs to test, ten times this budget.
  tight.inliner.matchBudget = 100;
  std::string many = "<style>";
  for (int i = 0; i < 50; ++i) many += "div p { color: red } ";
  many += "</style>";
  for (int i = 0; i < 20; ++i) many += "<div><p onclick=\"x\">t</p></div>";
  const std::string uninlined = lib::html::Sanitize(many, models::SanitizationPolicy(), tight, &report);
  EXPECT_EQ(report.inlined, lib::html::InlineOutcome::BudgetExceeded);
  // Inlining is given up as a whole: no paragraph may carry the colour, not even those that could
  // have been matched before the budget ran out.
  EXPECT_EQ(uninlined.find("color"), std::string::npos);
  EXPECT_EQ(uninlined.find("onclick"), std::string::npos);
  // The text and structure stay and the handler is still removed, so running out of budget costs
  // the mail its look but does not switch off the sanitising.
  EXPECT_NE(uninlined.find("<div><p>t</p></div>"), std::string::npos);
  EXPECT_TRUE(logs.Contains("selector budget"));
}

// The result is still HTML text, not plain text: markup characters come out as entities, so it can
// be placed in a page without decoding.
TEST(StripHtml, LeavesOnlyEscapedText) {
  // A title is dropped with its text here, while SafeHtml keeps one. A "<" followed by a blank
  // starts no tag and stays as text. In the last row the entities are decoded by the parser and
  // escaped again on output, so the written word "script" never turns into an element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Hello <b>you</b> &amp; me</p>", "Hello you &amp; me"},
      {"<title>T</title><style>p{}</style><script>x</script>body", "body"},
      {"line 1\n  line 2", "line 1\n  line 2"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"<iframe>in</iframe><noscript>ns</noscript><object>o</object>t", "t"},
      {"<img src=x onerror=alert(1)>&lt;script&gt;", "&lt;script&gt;"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(models::StripHtml(in), want) << in;
}

}  // namespace

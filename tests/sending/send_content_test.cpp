// The composed HTML as the send handlers store it: one line, blocks
// re-indented, inline markup and verbatim elements left as they came, broken
// markup kept in order, and a size that stays proportional to the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/send_steps.h"
#include "lib/html/indent.h"

namespace sending_test {
namespace {

// Each row compares the whole result, so a single blank too many or too few fails.
// NormalizeContent gives the text IndentHtml would put on separate lines, without the line breaks:
// two blanks per open block remain. In the nested row the first p sits one block deep and gets two
// blanks, its text "a" two deep and gets four, and the closing tag is back at two.
TEST(SendContent, NormalisedToOneIndentedLine) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain text", "Hello", "Hello"},
      {"one block", "<p>Hello</p>", "<p>  Hello</p>"},
      {"nested blocks", "<div><p>a</p><p>b</p></div>", "<div>  <p>    a  </p>  <p>    b  </p></div>"},
      {"line breaks go before the re-indentation", "<p>a\r\nb\rc\nd</p>", "<p>  abcd</p>"},
      {"blanks between blocks are dropped", "<div> <p>a</p> </div>", "<div>  <p>    a  </p></div>"},
      {"inline markup stays in its text run", "<p>see <a href=\"x\">here</a> <b>now</b>!</p>",
       "<p>  see <a href=\"x\">here</a> <b>now</b>!</p>"},
      {"no blank appears between touching inline elements", "<p><b>Hello</b>world<br>next</p>",
       "<p>  <b>Hello</b>world<br>next</p>"},
      {"void and self-closing blocks do not nest", "<hr><p>a</p><hr/><p>b</p>", "<hr><p>  a</p><hr/><p>  b</p>"},
      {"a quoted > stays inside its tag", "<div title=\"a>b\">x</div>", "<div title=\"a>b\">  x</div>"},
      {"verbatim elements keep their content", "<pre>  a   <b>b</b>  </pre><p>c</p>",
       "<pre>  a   <b>b</b>  </pre><p>  c</p>"},
      {"script content is not read as markup", "<script>if (a<b) x();</SCRIPT><p>c</p>",
       "<script>if (a<b) x();</SCRIPT><p>  c</p>"},
      {"comments and doctype on lines of their own", "<!DOCTYPE html><!-- a <p> --><p>x</p>",
       "<!DOCTYPE html><!-- a <p> --><p>  x</p>"},
      {"upper-case names", "<DIV><P>X</P></DIV>", "<DIV>  <P>    X  </P></DIV>"},
      {"a lone < is text", "<p>a < b</p>", "<p>  a < b</p>"},
      {"stray end tags do not indent backwards", "</div></div><p>x</p>", "</div></div><p>  x</p>"},
      {"an unterminated tag is kept as text", "<p>open <b class=\"x", "<p>  open <b class=\"x"},
      {"an unterminated verbatim element keeps the rest", "<pre>a\nb", "<pre>ab"},
      {"UTF-8 text passes unchanged", "<p>caf\xC3\xA9 \xE2\x82\xAC</p>", "<p>  caf\xC3\xA9 \xE2\x82\xAC</p>"},
  };
  // The row's name goes into the trace, since the loop runs on after a mismatch and a failure
  // would otherwise not tell its row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controllers::send_steps::NormalizeContent(c.content), c.want);
  }
}

// Calls IndentHtml itself to show the line breaks that the stored form no longer has. The i
// element shares the line of its text while ul and li each open a new one.
TEST(SendContent, EachBlockOnALineOfItsOwn) {
  EXPECT_EQ(lib::html::IndentHtml("<ul><li>a <i>b</i></li><li>c</li></ul>"),
            "<ul>\n  <li>\n    a <i>b</i>\n  </li>\n  <li>\n    c\n  </li>\n</ul>");
}

// With two blanks per level and no cap, 100000 open tags would need about 10 billion blanks. With
// the cap a five-byte tag costs at most 5 + 64 = 69 bytes, just under the 14 times five that the
// size check allows.
TEST(SendContent, DeepNestingStaysProportional) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  const std::string out = controllers::send_steps::NormalizeContent(deep);
  // Indentation stops growing at a fixed depth: at most 64 blanks per tag.
  EXPECT_LE(out.size(), deep.size() * 14);
  // The text is 100000 levels deep and still gets exactly 64 blanks, the indentation of level 32.
  EXPECT_EQ(out.substr(out.size() - 65), std::string(64, ' ') + "x");
}

}  // namespace
}  // namespace sending_test

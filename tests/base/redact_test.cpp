#include "base/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(RedactForms, TakesOutEveryOccurrenceOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> forms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing to take out", "535 denied", {"Secr3t"}, "535 denied"},
      {"an echoed secret", "535 Secr3t is wrong", {"Secr3t"}, "535 [redacted] is wrong"},
      {"repeated and adjacent", "Secr3tSecr3t x Secr3t", {"Secr3t"}, "[redacted] x [redacted]"},
      {"overlapping forms make one mark", "a \"Se\\\"cr\" b", {"Se\\\"cr", "\"Se\\\"cr\""}, "a [redacted] b"},
      // Replacing in place once looked for the secret again inside its own
      // mark: a secret the mark holds was replaced without end.
      {"a secret the mark holds", "refused: redacted", {"redacted"}, "refused: [redacted]"},
      {"a secret that is the mark", "x [redacted] y", {"[redacted]"}, "x [redacted] y"},
      {"empty forms are passed over", "abc", {""}, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::RedactForms(c.text, c.forms), c.want) << c.name;
  }
}

// A peer that knows the secret (it was sent to it) can echo it as often as
// its answer's bound allows: the work stays linear in the text.
TEST(RedactForms, AHugeEchoIsTakenOutInOnePass) {
  std::string text;
  while (text.size() < (8u << 20)) text += "pw-12345 ";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = base::RedactForms(text, {"pw-12345"});
  EXPECT_EQ(out.find("pw-12345"), std::string::npos);
  // Only a hang detector: in place, this took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace

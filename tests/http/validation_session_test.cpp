// Field-rule validation, the in-memory session store and JSON output.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "framework/controller.h"
#include "framework/controller_validation.h"
#include "framework/json_output.h"
#include "framework/session.h"

namespace {

TEST(EmailRule, AcceptsAddressesOfTheAgreedForm) {
  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"user@example.com", true},
      {"first.last@sub.example.co", true},
      {"o'neil+tag@example.org", true},
      {"a_b@my_host.example", true},
      {"x@a.b", true},
      {"user{1}|~@ex-ample.com", true},
      {"user@localhost", false},  // no dot after the at sign
      {"user@.example.com", false},
      {"user@example.com.", false},
      {"user@-example.com", false},
      {"user@example-.com", false},
      {"user@example.c-", false},
      {"user@example._com", false},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"user@@example.com", false},
      {"user example@example.com", false},
      {"user@exa mple.com", false},
      {"", false},
      {"müller@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::IsValidEmailAddress(c.address), c.valid) << c.address;
}

// The rule as a regular expression: the reference the matcher must agree
// with, used here on short texts only (it recurses per character).
bool ReferenceEmail(const std::string& text) {
  static const std::regex pattern(
      "[A-Za-z0-9_!#$%&'*+/=?^`{|}~-]+(\\.[A-Za-z0-9_!#$%&'*+/=?^`{|}~-]+)*"
      "@([A-Za-z0-9_]([A-Za-z0-9_-]*[A-Za-z0-9_])?\\.)+"
      "[A-Za-z0-9]([A-Za-z0-9_-]*[A-Za-z0-9_])?");
  return std::regex_match(text, pattern);
}

TEST(EmailRule, AgreesWithTheReferenceOnRandomShortTexts) {
  // Near-addresses: a local part and a domain drawn from the characters
  // that matter to the rule, now and then without the at sign or with a
  // character that never may appear.
  const std::string local_chars = "aZ9_.-!~`{|}'+.";
  const std::string domain_chars = "aZ9_-..";
  const std::string stray = " @\x01\xc3";
  std::mt19937 gen(20240607);
  auto pick = [&](const std::string& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(gen)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(gen) < percent; };
  int accepted = 0, refused = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 4)(gen); n > 0; --n) text += pick(local_chars);
    if (!chance(5)) text += '@';
    for (int n = std::uniform_int_distribution<int>(0, 7)(gen); n > 0; --n) text += pick(domain_chars);
    if (chance(5)) text.insert(std::uniform_int_distribution<size_t>(0, text.size())(gen), 1, pick(stray));
    const bool expected = ReferenceEmail(text);
    (expected ? accepted : refused)++;
    ASSERT_EQ(framework::IsValidEmailAddress(text), expected) << "[" << text << "]";
  }
  EXPECT_GT(accepted, 1000) << "too few random texts formed an address to compare";
  EXPECT_GT(refused, 1000);
}

// Long and odd values for every rule; none may take the process down, and
// each answers as its rule says. The longest address takes a recursive
// matcher far past any stack.
TEST(Rules, HoldOnLongAndOddValues) {
  using framework::FieldRules;
  const std::string huge_local = std::string(1000000 - 12, 'a') + "@example.com";
  ASSERT_EQ(huge_local.size(), 1000000u);
  std::string dotted_domain = "a@";
  while (dotted_domain.size() < 1000000) dotted_domain += "b.";
  dotted_domain += "cc";
  struct Case {
    std::string name;
    FieldRules field;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a 1,000,000-character address", {"Email", huge_local, "Email"}, true},
      {"a million-character address with one bad character at its end", {"Email", huge_local + "!", "Email"}, false},
      {"half a million labels", {"Email", dotted_domain, "Email"}, true},
      {"a million dots", {"Email", "a@" + std::string(1000000, '.') + "com", "Email"}, false},
      {"a million at signs", {"Email", std::string(1000000, '@'), "Email"}, false},
      {"a NUL byte", {"Email", std::string("a\0b@example.com", 15), "Email"}, false},
      {"invalid UTF-8", {"Email", std::string("\xff\xfe@example.com"), "Email"}, false},
      {"an empty text", {"Email", std::string(), "Email"}, false},
      {"a number where text is expected", {"Email", int64_t{5}, "Email"}, false},
      {"Required, a million blanks", {"Name", std::string(1000000, ' '), "Required"}, true},
      {"Required, a NUL byte", {"Name", std::string(1, '\0'), "Required"}, true},
      {"Required, an empty text", {"Name", std::string(), "Required"}, false},
      {"Required, the largest number", {"N", int64_t{INT64_MAX}, "Required"}, true},
      {"Required, a negative zero", {"F", -0.0, "Required"}, false},
      {"MinSize, a million characters", {"P", std::string(1000000, 'x'), "MinSize(1000000)"}, true},
      {"MinSize, one character short", {"P", std::string(999999, 'x'), "MinSize(1000000)"}, false},
      {"MinSize, counted in characters", {"P", std::string(4, '\xe2') , "MinSize(5)"}, false},
      {"MinSize, a stray continuation byte", {"P", std::string("\x80\x80\x80"), "MinSize(1)"}, false},
      {"MinSize, a size that is no number", {"P", std::string(), "MinSize(x)"}, true},
      {"MinSize, a negative size", {"P", std::string(), "MinSize(-1)"}, true},
      {"MinSize, a size past any text", {"P", std::string(10, 'x'), "MinSize(99999999999999999999999)"}, true},
      {"rules with blanks and empty ones", {"P", std::string("ab"), " ; Required ;;MinSize(2); "}, true},
      {"an unknown rule", {"P", std::string(), "Shiny"}, true},
  };
  for (const auto& c : cases) {
    auto err = framework::IsValid(std::vector<FieldRules>{c.field});
    EXPECT_EQ(!err.has_value(), c.valid) << c.name << (err ? ": " + err->ErrorDescription : std::string());
  }
}

struct PasswordChange {
  std::string OldPassword;
  std::string NewPassword;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"OldPassword", OldPassword, "Required"}, {"NewPassword", NewPassword, "Required;MinSize(8)"}};
  }
};

TEST(IsValid, ReportsEveryFailedRuleInFieldOrder) {
  struct Case {
    PasswordChange record;
    std::optional<std::string> description;
  };
  const Case cases[] = {
      {{"old", "long enough"}, std::nullopt},
      {{"", ""}, "OldPassword Can not be empty, NewPassword Can not be empty, NewPassword Minimum size is 8"},
      {{" ", "short"}, "NewPassword Minimum size is 8"},
      // Sizes count characters, not bytes: eight characters, sixteen bytes.
      {{"old", "éééééééé"}, std::nullopt},
      {{"old", "ééééééé"}, "NewPassword Minimum size is 8"},
  };
  for (const auto& c : cases) {
    auto err = framework::IsValid(c.record);
    ASSERT_EQ(err.has_value(), c.description.has_value()) << c.record.OldPassword << "/" << c.record.NewPassword;
    if (err) {
      EXPECT_EQ(err->Error, "validation_error");
      EXPECT_EQ(err->ErrorDescription, *c.description);
    }
  }
}

TEST(IsValid, RequiredByKindAndRecordsWithoutRules) {
  using framework::FieldRules;
  EXPECT_TRUE(framework::IsValid(std::vector<FieldRules>{{"N", int64_t{0}, "Required"}}));
  EXPECT_FALSE(framework::IsValid(std::vector<FieldRules>{{"N", int64_t{3}, "Required"}}));
  EXPECT_TRUE(framework::IsValid(std::vector<FieldRules>{{"F", 0.0, "Required"}}));
  EXPECT_FALSE(framework::IsValid(std::vector<FieldRules>{{"B", false, "Required"}}));
  EXPECT_FALSE(framework::IsValid(std::vector<FieldRules>{{"E", std::string("a@b.c"), "Required;Email"}}));
  auto email = framework::IsValid(std::vector<FieldRules>{{"Email", std::string("nobody"), "Email"}});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->ErrorDescription, "Email Must be a valid email address");
  struct NoRules {
    int x = 0;
  };
  EXPECT_FALSE(framework::IsValid(NoRules{}));
}

TEST(JsonOutput, NeverThrowsOnInvalidUtf8) {
  nlohmann::json value = {{"subject", std::string("bad \xff\xfe text")}};
  std::string out;
  ASSERT_NO_THROW(out = framework::DumpJson(value));
  EXPECT_EQ(out, "{\"subject\":\"bad \xef\xbf\xbd\xef\xbf\xbd text\"}");
  EXPECT_EQ(framework::DumpJson(framework::ValidationError{"e", "d"}, 2),
            "{\n  \"error\": \"e\",\n  \"error_description\": \"d\"\n}");
}

TEST(Template, FillsNamedValuesEscaped) {
  EXPECT_EQ(framework::RenderTemplateText("<a href=\"{{.Website}}\">{{ .version }}</a>{{.Missing}}{{other}}",
                                          {{"Website", "http://h:1/?a=1&b=\"2\""}, {"version", "<2>"}}),
            "<a href=\"http://h:1/?a=1&amp;b=&#34;2&#34;\">&lt;2&gt;</a>{{other}}");
}

TEST(Sessions, TheStoreKeepsItsCapacityDroppingTheLeastRecentlyUsed) {
  framework::SessionStore store;
  store.SetCapacity(3);
  auto a = store.Create();
  auto b = store.Create();
  auto c = store.Create();
  ASSERT_TRUE(store.Find(a->Id()));  // a is now the most recently used
  auto d = store.Create();
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_FALSE(store.Find(b->Id())) << "the least recently used goes first";
  EXPECT_TRUE(store.Find(a->Id()));
  EXPECT_TRUE(store.Find(c->Id()));
  EXPECT_TRUE(store.Find(d->Id()));
  // A flood of new sessions never grows the store.
  for (int i = 0; i < 1000; ++i) store.Create();
  EXPECT_EQ(store.Count(), 3u);
  store.Destroy(store.Create()->Id());
  EXPECT_EQ(store.Count(), 2u);
}

// Sessions that hold a sign-in never make room for those without one, and
// have a bound of their own; idle past the lifetime, they go like any other.
TEST(Sessions, SignedInSessionsAreNotDroppedToMakeRoomForOthers) {
  framework::SessionStore store;
  auto now = std::chrono::steady_clock::now();
  store.SetClockForTesting([&] { return now; });
  store.Start("begoosessionID", std::chrono::seconds(3600));
  store.SetCapacity(3);
  // Marked once listed, as a sign-in does; never looked up since, so the
  // least recently used when the flood comes.
  auto first = store.Create();
  auto other = store.Create();
  auto second = store.Create();
  first->SetHoldsSignIn(true);
  second->SetHoldsSignIn(true);
  for (int i = 0; i < 1000; ++i) store.Create();
  EXPECT_TRUE(store.Find(first->Id())) << "dropped for sessions without a sign-in";
  EXPECT_TRUE(store.Find(second->Id())) << "dropped for sessions without a sign-in";
  EXPECT_FALSE(store.Find(other->Id()));
  EXPECT_EQ(store.Count(), 5u) << "three without a sign-in and the two with one";

  // Past their own bound the least recently used of them goes.
  std::vector<std::shared_ptr<framework::Session>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(store.Create());
    more.back()->SetHoldsSignIn(true);
    ASSERT_TRUE(store.Find(more.back()->Id()));
  }
  EXPECT_FALSE(store.Find(first->Id())) << "signed-in sessions past their own bound";
  EXPECT_FALSE(store.Find(second->Id())) << "signed-in sessions past their own bound";
  for (const auto& m : more) EXPECT_TRUE(store.Find(m->Id()));

  // A renewed id keeps the mark with the values.
  auto renewed = store.Renew(*more.front());
  EXPECT_TRUE(renewed->HoldsSignIn());

  // Idle past the lifetime, a signed-in session goes too.
  now += std::chrono::seconds(3601);
  EXPECT_GE(store.CollectGarbage(), 3u);
  EXPECT_FALSE(store.Find(renewed->Id()));
  EXPECT_EQ(store.Count(), 0u);
  store.Stop();
}

TEST(Sessions, IdleSessionsAreDroppedAndLiveOnesKept) {
  framework::SessionStore store;
  auto now = std::chrono::steady_clock::now();
  store.SetClockForTesting([&] { return now; });
  store.Start("begoosessionID", std::chrono::seconds(3600));

  auto idle = store.Create();
  auto busy = store.Create();
  EXPECT_NE(idle->Id(), busy->Id());
  EXPECT_EQ(idle->Id().size(), 64u);
  busy->Set("CurrentAccessToken", std::string("x"));

  now += std::chrono::seconds(3000);
  ASSERT_TRUE(store.Find(busy->Id()));  // used: its idle clock restarts
  now += std::chrono::seconds(1000);
  EXPECT_EQ(store.CollectGarbage(), 1u);
  EXPECT_FALSE(store.Find(idle->Id()));
  auto kept = store.Find(busy->Id());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Get<std::string>("CurrentAccessToken"), "x");
  EXPECT_FALSE(kept->Get<int>("CurrentAccessToken")) << "a value of another type is not handed out";

  // An expired session is not found even before a clean-up pass ran.
  now += std::chrono::seconds(3601);
  EXPECT_FALSE(store.Find(busy->Id()));
  EXPECT_FALSE(store.Find("no-such-session"));
  store.Stop();  // the clean-up thread ends
}

}  // namespace

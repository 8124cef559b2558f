// Field-rule validation, the in-memory session store and JSON output.
#include <gtest/gtest.h>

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

// Sender avatars: brand icons by whole domain, initials by words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/reading/avatar.h"

namespace {

// Joined in front of the icon name in each case. A case with an empty name expects an empty result
// instead, so a sender without a brand must not come back as this bare folder path.
const std::string kPath = "/static/assets/images/branded_avatars/";

TEST(GetSenderAvatarByDomain, MatchesWholeDomains) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"someone@GMAIL.COM", "gmail.svg"},
      {"news@apple.com", "apple.svg"},
      {"id@appleid.apple.com", "apple.svg"},
      {"a@store.eu.apple.com", "apple.svg"},
      // Look-alikes that only contain the text get no brand icon.
      {"phish@apple.com.example.net", ""},
      {"phish@myapple.com", ""},
      {"phish@apple.com-secure.net", ""},
      {"x@other.microsoft.com", ""},
      {"x@email.microsoft.com", "microsoft.svg"},
      {"x@outlook.com", "microsoft.svg"},
      {"x@mail.yahooinc.com", "yahoo.svg"},
      {"odd@github.com@evil.example", "github.svg"},
      {"no-at-sign", ""},
      {"@", ""},
      {"x@unknown.example", ""},
  };
  for (const auto& [address, icon] : cases)
    EXPECT_EQ(models::GetSenderAvatarByDomain(address), icon.empty() ? "" : kPath + icon) << address;
}

TEST(FormatKtlEmailSenderAvatarText, TakesInitialsOfTheFirstTwoWords) {
  struct Case {
    std::string name, address, want;
  };
  const std::vector<Case> cases = {
      {"Ann Example", "ann@example.org", "AE"},
      {"Ann Bea Example", "ann@example.org", "AB"},
      {"ann", "ann@example.org", "a"},
      {"Émile Zola", "e@example.org", "mZ"},  // the accented letter separates words
      {"Ωμέγα", "omega@example.org", "o"},
      {"", "bob@example.org", "b"},
      {"", "\xC3\x89lise@example.org", "\xC3\x89"},  // a whole UTF-8 character
      {"", "", ""},
      {"  -- x_1 --", "", "x"},
  };
  for (const Case& c : cases) {
    models::KtlEmailData data;
    data.FromPersonalString = c.name;
    data.FromEmailAddress = c.address;
    EXPECT_EQ(models::FormatKtlEmailSenderAvatarText(data), c.want) << c.name << " / " << c.address;
  }
}

}  // namespace

// The sending time of a received message from its Date or Received header.
#include <gtest/gtest.h>

#include "models/mail/mail_dates.h"

namespace {

// Two empty headers give 0, while a value that is present but cannot be read gives
// kUnreadableDate. Without a Date, the text after the last semicolon of Received counts: the
// sample has a date of 2001 before it and still expects t. In the zone case, 23:13:20 at +0100 is
// 22:13:20 UTC, hence the same t.
TEST(MailDatesTest, DateThenReceivedThenTheUnreadableTime) {
  struct Case {
    const char* what;
    std::string date, received;
    int64_t want;
  };
  const int64_t t = 1700000000;  // Tue, 14 Nov 2023 22:13:20 +0000
  const Case cases[] = {
      {"plain RFC 5322", "Tue, 14 Nov 2023 22:13:20 +0000", "", t},
      {"a zone comment", "Tue, 14 Nov 2023 22:13:20 +0000 (UTC)", "", t},
      {"another zone", "Tue, 14 Nov 2023 23:13:20 +0100", "", t},
      {"two-digit year", "14 Nov 23 22:13:20 GMT", "", t},
      {"no Date: the last Received", "", "from a by b; Mon, 1 Jan 2001 00:00:00 +0000;\r\n Tue, 14 Nov 2023 22:13:20 +0000\r\n", t},
      {"both empty", "", "", 0},
      {"garbage", "not a date at all", "", models::kUnreadableDate},
      {"an ISO date", "2023-11-14T22:13:20Z", "", models::kUnreadableDate},
      {"an oversized value", std::string(100000, '1'), "", models::kUnreadableDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(models::ExtractEmailTimeSent(c.date, c.received).first, c.want);
  }
}

}  // namespace

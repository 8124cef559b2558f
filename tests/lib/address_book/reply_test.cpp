// The address-book reply as text and record, and how GetContacts ends when
// the read fails, hangs or answers something that does not decode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/address_book/address_book.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace {

using address_book::data_model::AddressBookContactData;
using address_book::data_model::AddressBookContactResponse;
using address_book::data_model::DecodeReply;
using address_book::data_model::EncodeReply;
using namespace std::chrono_literals;

// Shared check for failed results: a record passes only if it equals a default one, so a partly
// filled record returned beside an error fails the test. With an empty Status, NumericStatus has
// to give 0.
void ExpectEmpty(const AddressBookContactResponse& r) {
  EXPECT_EQ(r.Status, "");
  EXPECT_EQ(r.Exception, "");
  EXPECT_TRUE(r.Contacts.empty());
  EXPECT_EQ(r.NumericStatus(), 0);
}

// The match is on the whole string, with no case folding or trimming: "Approved" and "approved "
// with a trailing space both give 0, the same number as "declined" or an empty status.
TEST(AddressBookReply, NumericStatusIsOneOnlyForApprovedExactly) {
  struct Case {
    std::string status;
    int numeric;
  } cases[] = {{"approved", 1}, {"declined", 0}, {"", 0}, {"Approved", 0}, {"APPROVED", 0}, {"approved ", 0}, {"other", 0}};
  for (const Case& c : cases) {
    AddressBookContactResponse r;
    r.Status = c.status;
    EXPECT_EQ(r.NumericStatus(), c.numeric) << c.status;
  }
}

TEST(AddressBookReply, EveryTextComesBackUnchanged) {
  // Mixes quotes, backslashes, control characters, markup and multi-byte characters. The space
  // after \x01 matters, since a hex escape takes in every hex digit that follows it.
  const std::string hostile = "say \"no\" \\ back\\slash \\\" \n\t\x01 </script> é 😀";
  std::vector<AddressBookContactData> contacts = {
      {hostile, "\"last\"", "a\\b@example.org", "AAEC/w==", "uid\"}]"},
      {"", "", "x@example.org", "", ""},
  };
  // Copied before the encode call below moves contacts away, which leaves that vector unfit for
  // comparing.
  const std::vector<AddressBookContactData> expected = contacts;
  const std::string text = EncodeReply("declined", std::move(contacts), hostile);

  // Plain JSON that any decoder reads: one object, exactly the documented keys.
  const auto doc = nlohmann::json::parse(text);
  // Checked through the JSON library as well as DecodeReply, because an escaping mistake made
  // alike in encoder and decoder would cancel out in a plain round trip.
  EXPECT_EQ(doc["exception"], hostile);
  EXPECT_EQ(doc["contacts"][0].size(), 5u);
  // The hostile text holds a newline, so this also shows that it is written as an escape and not
  // as a raw character.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "not compact";

  auto decoded = DecodeReply(text);
  ASSERT_TRUE(decoded.ok()) << decoded.err.message();
  EXPECT_EQ(decoded.value.Status, "declined");
  EXPECT_EQ(decoded.value.Exception, hostile);
  EXPECT_EQ(decoded.value.Contacts, expected);

  // Without an exception the key is left out, and an empty list stays a list.
  const auto plain = nlohmann::json::parse(EncodeReply("approved", {}));
  EXPECT_FALSE(plain.contains("exception"));
  EXPECT_TRUE(plain["contacts"].is_array());
}

// In the failing rows status and contacts repeat the empty values, so the two checks at the end of
// the loop hold for good and bad input alike.
TEST(AddressBookReply, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  struct Case {
    std::string what, text;
    bool ok;
    std::string status;
    size_t contacts;
  } cases[] = {
      {"missing keys leave fields empty", "{}", true, "", 0},
      {"unknown keys are ignored", R"({"status":"approved","extra":[1,2],"contacts":[{"uid":"u","more":{}}]})", true,
       "approved", 1},
      {"null counts as missing", R"({"status":null,"contacts":null,"exception":null})", true, "", 0},
      {"not JSON", "status: approved", false, "", 0},
      {"cut short", R"({"status":"approved","contacts":[{"uid":"u")", false, "", 0},
      {"not an object", R"(["approved"])", false, "", 0},
      {"a status that is no string", R"({"status":1,"contacts":[]})", false, "", 0},
      {"contacts that are no list", R"({"status":"approved","contacts":{}})", false, "", 0},
      {"a contact that is no object", R"({"status":"approved","contacts":["x"]})", false, "", 0},
      {"a contact field that is no string", R"({"status":"approved","contacts":[{"uid":7}]})", false, "", 0},
      {"empty text", "", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DecodeReply(c.text);
    EXPECT_EQ(r.ok(), c.ok) << r.err.message();
    if (!c.ok) {
      EXPECT_TRUE(r.err.Is(ktl::ErrorKind::BadInput));
      // A valid part must not leak out of a bad reply: {"status":"approved","contacts":{}} has a
      // readable status, yet Status has to come back empty.
      ExpectEmpty(r.value);
    }
    EXPECT_EQ(r.value.Status, c.status);
    EXPECT_EQ(r.value.Contacts.size(), c.contacts);
  }
}

TEST(AddressBookGetContacts, AFailedReadGivesAnErrorAndAnEmptyRecord) {
  struct Case {
    std::string what;
    // The throwing lambdas spell out their std::string result because a body without a return
    // statement would be deduced as void.
    address_book::Reader reader;
    std::string console;  // what standard output must show
  } cases[] = {
      {"the reader throws", [](const std::atomic<bool>&) -> std::string { throw std::runtime_error("disk gone"); },
       "Recovering from panic in printAllOperations error is: disk gone"},
      {"the reader throws something that is no exception",
       [](const std::atomic<bool>&) -> std::string { throw 42; }, "Recovering from panic"},
      {"the reply is not JSON", [](const std::atomic<bool>&) { return std::string("{\"status\":\"approved\""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and before the call, so text printed by an earlier case cannot
    // satisfy a later one.
    kestrelle_test::LogCapture log;
    auto r = address_book::GetContacts(c.reader, kestrelle_test::Scaled(60s));
    EXPECT_FALSE(r.ok());
    ExpectEmpty(r.value);
    // An empty console text means the output is not checked, as for the undecodable reply.
    if (!c.console.empty()) {
      EXPECT_NE(log.Console().find(c.console), std::string::npos) << log.Console();
    }
  }
}

TEST(AddressBookGetContacts, ACallerGivesUpOnAReadThatDoesNotEndAndTheReadIsStopped) {
  kestrelle_test::Gate stopped;
  std::atomic<bool> returned{false};
  auto reader = [&](const std::atomic<bool>& stop) {
    // Hangs until the caller has given up (bounded, so a fault cannot hang
    // the binary).
    kestrelle_test::WaitUntil([&] { return stop.load(); }, kestrelle_test::Scaled(60s));
    // The wait can also end by running out of time, so the flag is read again and the gate opens
    // only for a real stop.
    if (stop.load()) stopped.Open();
    returned = true;
    return EncodeReply("approved", {{"late", "", "late@example.org", "", "u"}});
  };
  const auto started = std::chrono::steady_clock::now();
  // The short limit needs no scaling: the reader holds back until it is stopped, so a slow machine
  // cannot let it win.
  auto r = address_book::GetContacts(reader, 50ms);
  EXPECT_FALSE(r.ok());
  ExpectEmpty(r.value);
  // Staying below the reader's own bound shows that the caller did not simply wait for the reader
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kestrelle_test::Scaled(60s));
  EXPECT_TRUE(stopped.Wait(kestrelle_test::Scaled(60s))) << "the reader never saw the stop flag";
  // The reader holds references to locals of this test, so the test must not end before the reader
  // has used them for the last time, which is when it sets returned.
  EXPECT_TRUE(kestrelle_test::WaitUntil([&] { return returned.load(); }, kestrelle_test::Scaled(60s)));
}

TEST(AddressBookGetContacts, ConcurrentCallsShareNothing) {
  // Each call gets its own reader's reply, whatever the others do meanwhile.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([i, &mismatches] {
      const std::string uid = "u" + std::to_string(i);
      auto r = address_book::GetContacts(
          [&](const std::atomic<bool>&) { return EncodeReply("approved", {{"", "", uid + "@example.org", "", uid}}); },
          kestrelle_test::Scaled(60s));
      // The order guards the index: Contacts[0] is read only once the size is known to be 1.
      if (!r.ok() || r.value.Contacts.size() != 1 || r.value.Contacts[0].Uid != uid) ++mismatches;
    });
  }
  // Joining comes first because the threads write to mismatches, and destroying a thread that is
  // still joinable ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

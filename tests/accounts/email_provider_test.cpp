// The mail-provider catalogue against the fake service: which lookups ask the
// service, what is stored, and what the mirror keeps, links and deletes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "models/accounts/email_provider.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/catalogue.h"

namespace {

using accounts_env::Env;
using fake_service::Json;

using accounts_env::Instruction;
using accounts_env::Provider;
using accounts_env::Server;

void SetProviders(Json providers) { accounts_env::SeedProviders(std::move(providers)); }

// Counts the per-domain requests the fake service has recorded. The tests use it to tell an answer
// from the cache, which adds nothing, from one that asked the service.
size_t Lookups() { return Env::Get().Service().RequestsTo("GET", "*email_configuration_with_provider/*").size(); }

template <class T>
std::vector<T> Rows() {
  // The empty lists set no condition, so the row counts in the tests cover the whole table.
  return orm::GetAll<T>({}, {}, {}, {}, 0, -1).value.rows;
}

// Each test starts with an empty database, a signed-in user and an empty catalogue, so the rows it
// counts come from its own lookups or mirror runs.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    Env::Get().SignIn("catalogue");
    as = models::SignedInServiceUser();
    SetProviders(Json::array());
  }
  std::shared_ptr<models::ServiceUser> as;
};

// What one lookup of a domain answers and stores, by the service's answer.
TEST_F(CatalogueTest, DomainLookupAnswersAndStoresByTheServicesAnswer) {
  struct Case {
    const char* name;
    Json providers;
    std::string domain;
    std::string incomingHost, incomingType, outgoingHost;
    int64_t incomingPort, outgoingPort;
    // Expected row counts after the lookup: domains, servers, and the links between them.
    size_t domains, servers, links;
  };
  // In the one.test case only server 71 exists, so incoming is its host on port 143 while outgoing
  // is the guess mail.one.test on 465. The guess is not stored, which leaves one domain, one
  // server and one link. In the two.test case the pop3 server answers neither direction but is
  // still stored and linked, hence four of each.
  const std::vector<Case> cases = {
      {"unknown domain: guessed servers of the lower-cased name, nothing stored",
       Json::array(), "Example.TEST", "mail.example.test", "Incoming", "mail.example.test", 993, 465, 0, 0, 0},
      {"one imap server: it, plus the guessed outgoing; one link",
       Json::array({Provider(7, "one.test", false, {"one.test"}, Json::array({Server(71, 7, "imap", "imap.one.test", 143,
                                                                                      "STARTTLS")}))}),
       "ONE.test", "imap.one.test", "Incoming", "mail.one.test", 143, 465, 1, 1, 1},
      {"servers without a type: guessed servers, nothing stored",
       Json::array({Provider(8, "blank.test", false, {"blank.test"}, Json::array({Server(81, 8, "", "x.blank.test", 1)}))}),
       "blank.test", "mail.blank.test", "Incoming", "mail.blank.test", 993, 465, 0, 0, 0},
      {"two imap servers: the later one answers",
       Json::array({Provider(9, "two.test", false, {"two.test"},
                             Json::array({Server(91, 9, "imap", "a.two.test", 993), Server(92, 9, "imap", "b.two.test", 993),
                                          Server(93, 9, "smtp", "s.two.test", 587, "STARTTLS"),
                                          Server(94, 9, "pop3", "p.two.test", 995)}))}),
       "two.test", "b.two.test", "Incoming", "s.two.test", 993, 587, 1, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    // The request count must start at zero for each case, or the checks for one and two lookups
    // below would include those of earlier cases.
    Env::Get().Service().ClearRequests();
    SetProviders(c.providers);
    auto got = models::GetEmailProviderConfigByKtlApi(*as, c.domain);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value["incoming"].Host, c.incomingHost);
    // The catalogue says "imap" or "smtp", while the answer names the direction: "Incoming" or
    // "Outgoing".
    EXPECT_EQ(got.value["incoming"].ServerType, c.incomingType);
    EXPECT_EQ(got.value["incoming"].Port, c.incomingPort);
    EXPECT_EQ(got.value["outgoing"].Host, c.outgoingHost);
    EXPECT_EQ(got.value["outgoing"].ServerType, "Outgoing");
    EXPECT_EQ(got.value["outgoing"].Port, c.outgoingPort);
    EXPECT_EQ(Rows<models::EmailProviderDomain>().size(), c.domains);
    EXPECT_EQ(Rows<models::EmailProviderServer>().size(), c.servers);
    EXPECT_EQ(Rows<models::EmailProviderServerDomain>().size(), c.links);
    EXPECT_EQ(Lookups(), 1u);

    // Stored: answered again from the cache. Not stored: the service is asked again.
    auto again = models::GetEmailProviderConfigByKtlApi(*as, c.domain);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value["incoming"].Host, c.incomingHost);
    EXPECT_EQ(again.value["outgoing"].Host, c.outgoingHost);
    // The first call made one request. A stored domain adds none, so the count stays at 1; an
    // unknown or unusable one is not remembered, so the second call brings it to 2.
    EXPECT_EQ(Lookups(), c.domains ? 1u : 2u);
    for (const auto& d : Rows<models::EmailProviderDomain>()) {
      // The name is stored in lower case whatever the caller typed, so "ONE.test" becomes
      // "one.test" and later lookups in another spelling find the same row.
      EXPECT_EQ(d.Name, base::codec::AsciiLower(c.domain));
      EXPECT_EQ(d.ServerId, 0);
    }
  }
}

// Unlike the single-answer lookup, where the later of two imap servers wins, the list form returns
// both, in the order the service gave them. A caller can then try them in turn.
TEST_F(CatalogueTest, CandidateListsKeepTheServicesOrderAndFillAnEmptyDirection) {
  SetProviders(Json::array({Provider(
      9, "two.test", false, {"two.test"},
      Json::array({Server(91, 9, "imap", "a.two.test", 993), Server(92, 9, "imap", "b.two.test", 143, "STARTTLS")}))}));
  for (int round = 0; round < 2; ++round) {  // from the service, then from the cache
    SCOPED_TRACE(round);
    auto got = models::GetEmailProviderConfigsByKtlApi(*as, "two.test");
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value.Incoming.size(), 2u);
    EXPECT_EQ(got.value.Incoming[0].Host, "a.two.test");
    EXPECT_EQ(got.value.Incoming[1].Host, "b.two.test");
    EXPECT_EQ(got.value.Incoming[1].SocketType, "STARTTLS");
    EXPECT_EQ(got.value.Incoming[1].ServerType, "Incoming");
    // The provider lists no smtp server, so the outgoing list holds the guessed one instead of
    // being empty. The second round shows that a cached answer is filled in the same way.
    ASSERT_EQ(got.value.Outgoing.size(), 1u);
    EXPECT_EQ(got.value.Outgoing[0].Host, "mail.two.test");
  }
  EXPECT_EQ(Lookups(), 1u);
}

// A domain row can exist without servers. It must not count as a cached answer, nor may the lookup
// add a second row of the same name.
TEST_F(CatalogueTest, ADomainRowWithoutLinksAsksTheServiceOnceAndLinksItsServersToThatRow) {
  models::EmailProviderDomain row;
  row.Name = "bare.test";
  ASSERT_TRUE(models::AddEmailProviderDomain(row).ok());
  // The row by itself answers nothing.
  auto alone = row.GetEmailProviderConfig();
  ASSERT_TRUE(alone.ok());
  // Having no links is an empty result, not an error; that is how the lookup can tell that it
  // still has to ask the service.
  EXPECT_TRUE(alone.value.empty());
  auto lists = row.GetEmailProviderConfigs();
  ASSERT_TRUE(lists.ok());
  EXPECT_TRUE(lists.value.Incoming.empty());
  EXPECT_TRUE(lists.value.Outgoing.empty());

  SetProviders(Json::array({Provider(5, "bare.test", false, {"bare.test"},
                                     Json::array({Server(51, 5, "imap", "imap.bare.test", 993),
                                                  Server(52, 5, "smtp", "smtp.bare.test", 465)}))}));
  // The first pass asks the service and links both servers; the second must be answered from those
  // links, so one request is recorded in all.
  for (int i = 0; i < 2; ++i) {
    auto got = models::GetEmailProviderConfigByKtlApi(*as, "bare.test");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value["incoming"].Host, "imap.bare.test");
    EXPECT_EQ(got.value["outgoing"].Host, "smtp.bare.test");
  }
  EXPECT_EQ(Lookups(), 1u);
  auto domains = Rows<models::EmailProviderDomain>();
  ASSERT_EQ(domains.size(), 1u);  // no second row
  // The id compared here is the one that AddEmailProviderDomain wrote back into row, so the
  // servers were attached to the existing row and it was not replaced.
  EXPECT_EQ(domains[0].Id, row.Id);
  EXPECT_EQ(Rows<models::EmailProviderServerDomain>().size(), 2u);
}

// Four threads look up the same unknown domain together. Finding no row and then adding one must
// act as a single step, otherwise two threads could both find nothing and both store. Five rounds
// give the race more chances to show.
TEST_F(CatalogueTest, TwoLookupsOfOneNewDomainAtOnceStoreOneDomainAndOneProvider) {
  SetProviders(Json::array({Provider(3, "race.test", false, {"race.test"},
                                     Json::array({Server(31, 3, "imap", "imap.race.test", 993),
                                                  Server(32, 3, "smtp", "smtp.race.test", 465)}),
                                     Json::array({Instruction(33, 3, "web", "both", "Turn IMAP on.")}))}));
  for (int round = 0; round < 5; ++round) {
    // Every round has to begin without the domain, since a cached one would leave nothing to race
    // for. The reset is followed by a new sign-in, which the threads' users come from.
    Env::Get().ResetDatabase();
    Env::Get().SignIn("race");
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock. The joins below make the values visible to the checks.
    std::vector<std::string> hosts(4);
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    for (size_t t = 0; t < hosts.size(); ++t)
      threads.emplace_back([&, t] {
        auto me = models::SignedInServiceUser();
        auto got = models::GetEmailProviderConfigByKtlApi(*me, "race.test");
        // A failed lookup leaves the string empty, and the host check after the joins then reports
        // it from the test's own thread.
        if (got.ok()) hosts[t] = got.value["incoming"].Host;
      });
    for (auto& t : threads) t.join();
    for (const auto& h : hosts) EXPECT_EQ(h, "imap.race.test");
    EXPECT_EQ(Rows<models::EmailProviderDomain>().size(), 1u);
    EXPECT_EQ(Rows<models::EmailProviderProvider>().size(), 1u);
    EXPECT_EQ(Rows<models::EmailProviderServer>().size(), 2u);
    EXPECT_EQ(Rows<models::EmailProviderServerDomain>().size(), 2u);
    EXPECT_EQ(Rows<models::EmailProviderInstruction>().size(), 1u);
  }
}

TEST_F(CatalogueTest, GuessedServerByType) {
  struct Case {
    std::string type, host, kind;
    int64_t port;
  };
  // Both the protocol names and the direction names are accepted, in capitals or not. A type that
  // is neither, such as pop3, gives an empty server with port 0 instead of an incoming guess.
  for (const auto& c : std::vector<Case>{{"SMTP", "mail.d.test", "Outgoing", 465},
                                         {"outgoing", "mail.d.test", "Outgoing", 465},
                                         {"IMAP", "mail.d.test", "Incoming", 993},
                                         {"Incoming", "mail.d.test", "Incoming", 993},
                                         {"pop3", "", "", 0}}) {
    SCOPED_TRACE(c.type);
    auto s = models::GetDefaultEmailProviderServer(c.type, "d.test");
    EXPECT_EQ(s.Host, c.host);
    EXPECT_EQ(s.ServerType, c.kind);
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.SocketType, c.port ? "SSL/TLS" : "");
  }
}

TEST_F(CatalogueTest, WebInstructionsReadOnlyTheProvidersAnyAndWebRows) {
  // The lambda returns nothing, which ASSERT_TRUE needs because it leaves the function with a bare
  // return when it fails.
  auto add = [](int64_t serverId, int64_t provider, const std::string& device, const std::string& type,
                const std::string& content) {
    models::EmailProviderInstruction row;
    row.ServerId = serverId;
    row.EmailProviderProviderServerId = provider;
    row.DeviceType = device;
    row.ServerType = type;
    row.Content = content;
    ASSERT_TRUE(models::AddEmailProviderInstruction(row).ok());
  };
  add(1, 4, "any", "incoming", "A");
  add(2, 4, "web", "both", "B");
  add(3, 4, "ios", "outgoing", "C");
  add(4, 5, "web", "outgoing", "other provider");
  // The provider is not stored; the instructions are found through its ServerId alone, matched
  // against EmailProviderProviderServerId.
  models::EmailProviderProvider p;
  p.ServerId = 4;
  // The pair is incoming, then outgoing. Row A offers incoming text for any device, but the web
  // row B covers both directions and supplies both. C is for another device and the fourth row has
  // provider 5, so neither appears.
  EXPECT_EQ(p.GetInstructionsForWeb(), std::make_pair(std::string("B"), std::string("B")));
  // A web row for outgoing alone replaces the outgoing half that came from the "both" row and
  // leaves incoming at B.
  add(5, 4, "web", "outgoing", "D");
  EXPECT_EQ(p.GetInstructionsForWeb(), std::make_pair(std::string("B"), std::string("D")));
}

// Tests of the mirror, which fetches the popular providers in one request, as opposed to the
// lookup of a single domain.
class MirrorTest : public CatalogueTest {
 protected:
  size_t Popular() { return Env::Get().Service().RequestsTo("GET", "*email_configuration/popular").size(); }
};

TEST_F(MirrorTest, StoresProvidersDomainsServersAndInstructionsAndAnswersLookupsWithoutACall) {
  SetProviders(Json::array(
      {Provider(1, "big.test", true, {"Big.TEST", "big-mail.test"},
                Json::array({Server(11, 1, "imap", "imap.big.test", 993), Server(12, 1, "smtp", "smtp.big.test", 465)}),
                Json::array({Instruction(13, 1, "web", "incoming", "In"), Instruction(14, 1, "any", "outgoing", "Out")})),
       Provider(2, "small.test", false, {"small.test"}, Json::array({Server(21, 2, "imap", "imap.small.test", 993)}))}));
  models::SyncPopularEmailProviders(*as);
  EXPECT_EQ(Popular(), 1u);
  EXPECT_EQ(Rows<models::EmailProviderProvider>().size(), 1u);  // the popular one only
  EXPECT_EQ(Rows<models::EmailProviderDomain>().size(), 2u);
  // Each of the two domains is linked to each of the two servers, 2 x 2 = 4.
  EXPECT_EQ(Rows<models::EmailProviderServerDomain>().size(), 4u);
  // The capitalised domain is found in any spelling, from the cache.
  for (const char* name : {"big.test", "BIG.test", "big-mail.test"}) {
    SCOPED_TRACE(name);
    auto got = models::GetEmailProviderConfigByKtlApi(*as, name);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value["incoming"].Host, "imap.big.test");
    EXPECT_EQ(got.value["outgoing"].Host, "smtp.big.test");
  }
  EXPECT_EQ(Lookups(), 0u);
  auto provider = models::GetEmailProviderProviderByName("big.test");
  ASSERT_TRUE(provider.ok());
  EXPECT_EQ(provider.value.GetInstructionsForWeb(), std::make_pair(std::string("In"), std::string("Out")));
}

TEST_F(MirrorTest, ADomainAddedLaterIsLinkedToTheCachedServersWhoseFieldsStay) {
  // Kept in a variable so that the second catalogue has the same server ids and differs only in
  // the changed host and the added domain.
  Json servers = Json::array({Server(11, 1, "imap", "imap.big.test", 993), Server(12, 1, "smtp", "smtp.big.test", 465)});
  SetProviders(Json::array({Provider(1, "big.test", true, {"big.test"}, servers)}));
  models::SyncPopularEmailProviders(*as);
  // The service changes a host and adds a domain.
  servers[0]["host"] = "moved.big.test";
  SetProviders(Json::array({Provider(1, "big.test", true, {"big.test", "new-big.test"}, servers)}));
  models::SyncPopularEmailProviders(*as);
  for (const char* name : {"big.test", "new-big.test"}) {
    SCOPED_TRACE(name);
    auto got = models::GetEmailProviderConfigByKtlApi(*as, name);
    ASSERT_TRUE(got.ok());
    // The new domain also gets the old host, because it is linked to the row already stored for
    // server 11 and the service's new value is not copied.
    EXPECT_EQ(got.value["incoming"].Host, "imap.big.test");  // the cached host is kept
  }
  EXPECT_EQ(Lookups(), 0u);
  // Still two rows: the second mirror run recognised the servers by their ids instead of adding
  // them again.
  EXPECT_EQ(Rows<models::EmailProviderServer>().size(), 2u);
}

TEST_F(MirrorTest, InstructionsAreKeptWhenNoneAreListedAndTheUnlistedOnesDeletedOtherwise) {
  // Builds the same provider each time, without servers, so that the instructions are the only
  // thing that differs between the three mirror runs.
  auto provider = [](Json instructions) {
    return Json::array({Provider(1, "big.test", true, {"big.test"}, Json::array(), instructions)});
  };
  SetProviders(provider(Json::array({Instruction(7, 1, "web", "incoming", "seven"),
                                     Instruction(8, 1, "web", "outgoing", "eight"),
                                     Instruction(9, 1, "any", "both", "nine")})));
  models::SyncPopularEmailProviders(*as);
  // A row of another provider is never touched by this provider's mirror.
  models::EmailProviderInstruction foreign;
  // Id 50 is in no list the service sends, so a clean-up that did not filter by provider would
  // delete this row.
  foreign.ServerId = 50;
  foreign.EmailProviderProviderServerId = 2;
  ASSERT_TRUE(models::AddEmailProviderInstruction(foreign).ok());
  EXPECT_EQ(Rows<models::EmailProviderInstruction>().size(), 4u);

  SetProviders(provider(Json::array()));
  models::SyncPopularEmailProviders(*as);
  // An empty list is not read as "delete all": the provider's three rows stay, and the foreign one
  // makes four.
  EXPECT_EQ(Rows<models::EmailProviderInstruction>().size(), 4u);

  SetProviders(provider(Json::array({Instruction(7, 1, "web", "incoming", "seven, changed"),
                                     Instruction(9, 1, "any", "both", "nine")})));
  models::SyncPopularEmailProviders(*as);
  std::vector<std::pair<int64_t, std::string>> left;
  for (const auto& r : Rows<models::EmailProviderInstruction>()) left.emplace_back(r.ServerId, r.Content);
  // Instruction 8 was left out of a list that was not empty, so it is gone, while 7 took the new
  // text, unlike a server, whose stored fields stay. Row 50 has empty content because none was
  // set. The comparison also depends on the rows coming back in this order.
  EXPECT_EQ(left, (std::vector<std::pair<int64_t, std::string>>{{7, "seven, changed"}, {9, "nine"}, {50, ""}}));
}

TEST_F(MirrorTest, AFailedListStoresNothingButKeepsARenewedPair) {
  auto user = Env::Get().SignIn("mirror-renew");
  auto me = models::SignedInServiceUser();
  // The first request is answered 401, the client renews its token pair, and the repeated request
  // then gets the scripted 500.
  Env::Get().ExpireServiceAccessToken(user);
  auto failure = fake_service::Answer::Json(500, Json::object());
  failure.OnlyAuthorized = true;  // the expired token still meets the real 401 and is renewed
  Env::Get().Service().Script("GET", "*email_configuration/popular", failure);
  models::SyncPopularEmailProviders(*me);
  EXPECT_TRUE(Rows<models::EmailProviderProvider>().empty());
  // The new pair must be saved although the call failed; otherwise the database would still hold
  // the pair from before the renewal.
  Env::Get().ExpectRenewedPairStored(user);
}

TEST_F(CatalogueTest, AFailedLookupKeepsARenewedPair) {
  auto user = Env::Get().SignIn("lookup-renew");
  auto me = models::SignedInServiceUser();
  Env::Get().ExpireServiceAccessToken(user);
  auto got = models::GetEmailProviderConfigByKtlApi(*me, "nobody-knows.test");  // 404 after the renewal
  ASSERT_TRUE(got.ok());
  // A 404 means the domain is unknown, not that the lookup failed, so the guessed server is
  // returned.
  EXPECT_EQ(got.value["incoming"].Host, "mail.nobody-knows.test");
  Env::Get().ExpectRenewedPairStored(user);
}

}  // namespace

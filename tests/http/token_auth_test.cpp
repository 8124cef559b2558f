// The local token pair at rest and in memory: digests and sealed service
// tokens in the table, the current record replaced whole, and renewed
// service tokens stored.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "http/http_fixture.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/service_tokens.h"
#include "orm/crud.h"
#include "orm/db.h"

namespace {

using kestrelle_test::TestServer;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

models::OauthAccessToken StoredRow(int64_t id) {
  auto row = orm::GetOneBy<models::OauthAccessToken>("id", orm::Value(id));
  EXPECT_FALSE(row.err) << row.err.message();
  return row.value;
}

class TokenAuth : public ::testing::Test {
 protected:
  void SetUp() override { TestServer::Get().RemoveAllTokens(); }
  void TearDown() override { TestServer::Get().RemoveAllTokens(); }
};

TEST(TokenDigest, IsTheHexSha256OfTheToken) {
  // Known SHA-256 values, so a weaker digest cannot pass.
  EXPECT_EQ(models::TokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(models::TokenDigest(std::string(64, 'c')),
            "52b6419d27bd7f547cee3b92f8c17a908b8a49601ecbec161e5030de1dfe9e0a");
}

TEST_F(TokenAuth, NoTokenIsStoredInTheClear) {
  const std::string client(64, 'c');
  auto record = TestServer::Get().AddToken(client, Now(), 3600);
  auto row = StoredRow(record.Id);
  EXPECT_EQ(row.ClientToken, "52b6419d27bd7f547cee3b92f8c17a908b8a49601ecbec161e5030de1dfe9e0a");
  EXPECT_EQ(row.ClientRefreshToken, "ceb6f9fb62597bcab640963795085ce62d405f10e9d34a7438f2fcca0d3695f0");
  for (const std::string& column : {row.ServerToken, row.ServerRefreshToken}) {
    EXPECT_EQ(column.find("server-"), std::string::npos) << column;
    EXPECT_FALSE(column.empty());
  }
  // The in-memory form carries the service tokens in the clear.
  EXPECT_EQ(record.ServerToken, "server-" + client);
  EXPECT_EQ(record.ServerRefreshToken, "server-refresh-" + client);

  auto by_refresh = models::FindOauthAccessTokenByClientRefreshToken("refresh-" + client);
  ASSERT_FALSE(by_refresh.err) << by_refresh.err.message();
  EXPECT_EQ(by_refresh.value.Id, record.Id);
  EXPECT_EQ(by_refresh.value.ServerToken, "server-" + client);
  EXPECT_TRUE(models::FindOauthAccessTokenByClientRefreshToken(row.ClientRefreshToken).err)
      << "the stored digest itself is no refresh token";
}

TEST_F(TokenAuth, CheckMakesTheRowCurrentOnlyWhenItPasses) {
  const std::string live(64, 'l'), stale(64, 'o');
  auto live_record = TestServer::Get().AddToken(live, Now(), 3600, 11);
  TestServer::Get().AddToken(stale, Now() - 100, 50, 12);
  EXPECT_FALSE(models::CheckOauthAccessToken("Bearer " + stale));
  EXPECT_FALSE(models::CurrentAccessToken());
  EXPECT_TRUE(models::CheckOauthAccessToken("Bearer " + live));
  auto current = models::CurrentAccessToken();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Id, live_record.Id);
  EXPECT_EQ(current->ResourceOwnerId, 11);
  EXPECT_EQ(current->ServerToken, "server-" + live);
  // A failing check leaves the current record as it was.
  EXPECT_FALSE(models::CheckOauthAccessToken("Bearer " + stale));
  EXPECT_EQ(models::CurrentAccessToken()->Id, live_record.Id);
}

TEST_F(TokenAuth, RenewedServiceTokensReachTheCurrentRecordAndTheRow) {
  // Nobody signed in: nothing changes and nothing fails.
  models::UpdateKtlAPIAccessToken("new-access", "new-refresh");
  EXPECT_FALSE(models::CurrentAccessToken());

  const std::string client(64, 'r');
  auto record = TestServer::Get().AddToken(client, Now() - 10, 3600, 21);
  models::SetCurrentAccessToken(record);
  auto before = models::CurrentAccessToken();
  models::UpdateKtlAPIAccessToken("new-access", "new-refresh");

  auto after = models::CurrentAccessToken();
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), before.get()) << "replaced whole, never edited in place";
  EXPECT_EQ(before->ServerToken, "server-" + client) << "a reader's record never changes";
  EXPECT_EQ(after->ServerToken, "new-access");
  EXPECT_EQ(after->ServerRefreshToken, "new-refresh");
  EXPECT_EQ(after->CreatedAt, record.CreatedAt);
  EXPECT_EQ(after->ExpiresIn, record.ExpiresIn);

  auto row = StoredRow(record.Id);
  EXPECT_EQ(row.ClientToken, models::TokenDigest(client));
  EXPECT_EQ(row.CreatedAt, record.CreatedAt);
  EXPECT_EQ(row.ServerToken.find("new-access"), std::string::npos);
  auto opened = models::OpenStoredOauthAccessToken(row);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value.ServerToken, "new-access");
  EXPECT_EQ(opened.value.ServerRefreshToken, "new-refresh");

  // Without a stored row only the in-memory record changes.
  TestServer::Get().RemoveAllTokens();
  models::SetCurrentAccessToken(record);
  models::UpdateKtlAPIAccessToken("newer-access", "newer-refresh");
  EXPECT_EQ(models::CurrentAccessToken()->ServerToken, "newer-access");
}

// A user may hold several token rows (two sign-ins); the service spent the
// refresh token of the row whose pair a call sent, so the renewed pair goes
// into that row and no other.
TEST_F(TokenAuth, ARenewedPairGoesIntoTheRowThatWasUsed) {
  struct Case {
    std::string name;
    bool second_current;  // which row the current record is
    // Stores "new-access"/"new-refresh" as renewed for the second row.
    std::function<void(const models::OauthAccessToken& second)> renew;
    bool current_renewed;
  };
  const std::vector<Case> cases = {
      {"background work, the second row current", true,
       [](const models::OauthAccessToken&) { models::UpdateKtlAPIAccessToken("new-access", "new-refresh"); }, true},
      {"a request's own record, the second row current", true,
       [](const models::OauthAccessToken& second) {
         auto renewed = models::UpdateKtlAPIAccessToken(second, "new-access", "new-refresh");
         EXPECT_EQ(renewed->Id, second.Id);
         EXPECT_EQ(renewed->ServerToken, "new-access");
       },
       true},
      {"a request's own record, the first row current", false,
       [](const models::OauthAccessToken& second) {
         models::UpdateKtlAPIAccessToken(second, "new-access", "new-refresh");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Get().RemoveAllTokens();
    const std::string first_client(64, 'f'), second_client(64, 's');
    auto first = TestServer::Get().AddToken(first_client, Now(), 3600, 51);
    auto second = TestServer::Get().AddToken(second_client, Now(), 3600, 51);
    models::SetCurrentAccessToken(c.second_current ? second : first);
    c.renew(second);

    auto opened_second = models::OpenStoredOauthAccessToken(StoredRow(second.Id));
    ASSERT_FALSE(opened_second.err) << opened_second.err.message();
    EXPECT_EQ(opened_second.value.ServerToken, "new-access");
    EXPECT_EQ(opened_second.value.ServerRefreshToken, "new-refresh");
    auto opened_first = models::OpenStoredOauthAccessToken(StoredRow(first.Id));
    ASSERT_FALSE(opened_first.err) << opened_first.err.message();
    EXPECT_EQ(opened_first.value.ServerToken, "server-" + first_client) << "another row of the user changed";
    EXPECT_EQ(opened_first.value.ServerRefreshToken, "server-refresh-" + first_client);

    auto current = models::CurrentAccessToken();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->Id, c.second_current ? second.Id : first.Id) << "the current row stays";
    EXPECT_EQ(current->ServerToken, c.current_renewed ? "new-access" : "server-" + first_client);
  }
}

// Each request holds its own copy of its token record, taken when its
// token was checked. A pair that one request renewed spent the refresh token
// every other copy of that row still holds: a request of the same user in
// flight meanwhile (a key generation takes seconds) sends the renewed pair,
// whichever row is current.
TEST_F(TokenAuth, ARequestSendsThePairThatAnotherRequestOfItsRowRenewed) {
  for (bool own_row_current : {true, false}) {
    SCOPED_TRACE(own_row_current ? "its row current" : "another user's row current");
    TestServer::Get().RemoveAllTokens();
    const std::string a_client(64, 'a'), b_client(64, 'b');
    auto a = std::make_shared<const models::OauthAccessToken>(TestServer::Get().AddToken(a_client, Now(), 3600, 61));
    auto b = TestServer::Get().AddToken(b_client, Now(), 3600, 62);
    if (own_row_current) {
      models::SetCurrentAccessToken(a);
    } else {
      models::SetCurrentAccessToken(b);
    }
    models::ServiceUser first(a), second(a);
    ktl_api_sdk::response::AccessToken renewed;
    renewed.AccessToken = "renewed-access";
    renewed.RefreshToken = "renewed-refresh";
    first.StoreRenewed(renewed);
    EXPECT_EQ(first.Tokens().Access, "renewed-access");
    EXPECT_EQ(second.Tokens().Access, "renewed-access") << "the second request sends a spent pair";
    EXPECT_EQ(second.Tokens().Refresh, "renewed-refresh");
    // Nothing of the other user's changes.
    EXPECT_EQ(models::ServiceUser(std::make_shared<const models::OauthAccessToken>(b)).Tokens().Access,
              "server-" + b_client);
  }
}

// The signed-in user's token is checked against the record in memory,
// without the table; any change to the table's rows since that record was
// read sends the next check back to the table.
TEST_F(TokenAuth, TheCurrentRecordAnswersUntilTheTableChanges) {
  const std::string client(64, 'k');
  const std::string header = "Bearer " + client;
  struct Case {
    std::string name;
    std::function<void(const models::OauthAccessToken& stored)> change;
    bool passes_after;
  };
  const std::vector<Case> cases = {
      {"rows deleted one by one (sign-out), the record left in memory",
       [](const models::OauthAccessToken&) { models::DeleteAllOautAccessTokens(); }, false},
      {"the table emptied by one statement",
       [](const models::OauthAccessToken&) { ASSERT_FALSE(orm::Exec("DELETE FROM oauth_access_tokens")); }, false},
      {"the token of the row replaced",
       [](const models::OauthAccessToken& stored) {
         ASSERT_FALSE(orm::Exec("UPDATE oauth_access_tokens SET client_token = ? WHERE id = ?",
                                {orm::Value(models::TokenDigest("another")), orm::Value(stored.Id)}));
       },
       false},
      {"the row's expiry moved into the past",
       [](const models::OauthAccessToken& stored) {
         ASSERT_FALSE(orm::Exec("UPDATE oauth_access_tokens SET created_at = 0 WHERE id = ?", {orm::Value(stored.Id)}));
       },
       false},
      {"a change the transaction undid",
       [](const models::OauthAccessToken&) {
         EXPECT_TRUE(orm::Transaction([] {
           models::DeleteAllOautAccessTokens();
           return ktl::Error("undo");
         }));
       },
       true},
  };
  // The change made on this thread, and on another thread through that
  // thread's own connection (a sign-out handled by another request).
  for (const bool elsewhere : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (elsewhere ? ", on another thread" : ""));
      TestServer::Get().RemoveAllTokens();
      auto stored = TestServer::Get().AddToken(client, Now(), 3600);
      ASSERT_TRUE(models::CheckOauthAccessToken(header)) << "read from the table";
      auto verified = models::CurrentAccessToken();
      ASSERT_TRUE(models::CurrentAccessTokenVerified(verified));

      // Without the table at all, the record still answers.
      const std::string path = orm::DatabasePath();
      orm::CloseDatabase();
      EXPECT_TRUE(models::CheckOauthAccessToken(header)) << "answered from memory";
      EXPECT_FALSE(models::CheckOauthAccessToken("Bearer " + std::string(64, 'x')));
      ASSERT_FALSE(orm::OpenDatabaseFile(path));

      if (elsewhere) {
        std::thread other([&] { c.change(stored); });
        other.join();
      } else {
        c.change(stored);
      }
      EXPECT_EQ(models::CheckOauthAccessToken(header), c.passes_after);
    }
  }
}

// A renewal puts the new service tokens into the record in memory first and
// writes them to the row after; a check that reads the row in between (any
// request, since the record in memory is a new one) must not bring back the
// tokens the service has just replaced. A check that finds another row makes
// that row current with its own service tokens.
TEST_F(TokenAuth, ATableReadNeverUndoesRenewedServiceTokens) {
  const std::string client(64, 'n'), other(64, 'm');
  auto stored = TestServer::Get().AddToken(client, Now(), 3600, 41);
  TestServer::Get().AddToken(other, Now(), 3600, 42);
  struct Case {
    std::string name;
    std::function<bool()> check;
    int64_t owner;
    std::string service_token;
  };
  const std::vector<Case> cases = {
      {"the bearer check of the same token", [&] { return models::CheckOauthAccessToken("Bearer " + client); }, 41,
       "renewed-access"},
      {"the check of a cached session entry", [] { return models::ReverifyCurrentAccessToken(); }, 41,
       "renewed-access"},
      {"the bearer check of another row's token", [&] { return models::CheckOauthAccessToken("Bearer " + other); },
       42, "server-" + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::ClearCurrentAccessToken();
    ASSERT_TRUE(models::CheckOauthAccessToken("Bearer " + client));
    // The renewal's first step; its row write has not happened yet.
    models::OauthAccessToken renewed = *models::CurrentAccessToken();
    renewed.ServerToken = "renewed-access";
    renewed.ServerRefreshToken = "renewed-refresh";
    models::SetCurrentAccessToken(renewed);

    ASSERT_TRUE(c.check());
    auto current = models::CurrentAccessToken();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->ResourceOwnerId, c.owner);
    EXPECT_EQ(current->ServerToken, c.service_token);
    EXPECT_EQ(current->ServerRefreshToken, c.owner == 41 ? "renewed-refresh" : "server-refresh-" + other);
  }
  EXPECT_EQ(StoredRow(stored.Id).ClientToken, models::TokenDigest(client));
}

// Sign-out and sign-in remove every row: no earlier local token may still
// pass, however many rows piled up.
TEST_F(TokenAuth, DeletingAllRowsLeavesNoTokenThatPasses) {
  for (int rows : {0, 1, 100, 101}) {
    std::vector<std::string> clients;
    for (int i = 0; i < rows; ++i) {
      clients.push_back("client-" + std::to_string(rows) + "-" + std::to_string(i));
      TestServer::Get().AddToken(clients.back(), Now(), 3600, 30 + i);
    }
    models::OauthAccessToken current;
    current.Id = 99;
    models::SetCurrentAccessToken(current);

    models::DeleteAllOautAccessTokens();

    auto left = models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1);
    ASSERT_FALSE(left.err) << left.err.message();
    EXPECT_TRUE(left.value.rows.empty()) << rows << " rows: " << left.value.rows.size() << " left";
    if (!clients.empty()) {
      EXPECT_FALSE(models::CheckOauthAccessToken("Bearer " + clients.back())) << rows << " rows";
    }
    // The current record is the caller's to clear.
    ASSERT_TRUE(models::CurrentAccessToken());
    EXPECT_EQ(models::CurrentAccessToken()->Id, 99);
    models::ClearCurrentAccessToken();
  }
}

// Readers on many threads while writers replace the record: every record a
// reader sees is one that some writer made whole.
TEST_F(TokenAuth, ReadersNeverSeeAHalfWrittenRecord) {
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20000; ++i) {
        models::OauthAccessToken r;
        r.Id = i + 1;
        r.ResourceOwnerId = w + 1;
        r.ServerToken = std::string(40 + (i % 50), static_cast<char>('a' + (i % 26)));
        r.ServerRefreshToken = r.ServerToken;
        models::SetCurrentAccessToken(r);
        if (i % 7 == 0) models::UpdateKtlAPIAccessToken(r.ServerToken + "x", r.ServerToken + "x");
      }
    });
  }
  for (int rd = 0; rd < 4; ++rd) {
    threads.emplace_back([&] {
      while (!stop) {
        auto cur = models::CurrentAccessToken();
        if (cur && cur->ServerToken != cur->ServerRefreshToken) ++torn;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  models::ClearCurrentAccessToken();
}

}  // namespace

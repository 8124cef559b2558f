// The local token pair at rest and in memory: digests and sealed service
// tokens in the table, the current record replaced whole, and renewed
// service tokens stored.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "http/http_fixture.h"
#include "models/oauth_access_token_auth.h"
#include "orm/crud.h"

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

TEST_F(TokenAuth, NoTokenIsStoredInTheClear) {
  const std::string client(64, 'c');
  auto record = TestServer::Get().AddToken(client, Now(), 3600);
  auto row = StoredRow(record.Id);
  EXPECT_EQ(row.ClientToken, models::TokenDigest(client));
  EXPECT_EQ(row.ClientRefreshToken, models::TokenDigest("refresh-" + client));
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

#include "models/accounts/oauth_access_token_auth.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "base/codec.h"
#include "base/logs.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "orm/model.h"
#include "platform/secret_store.h"

namespace models {
namespace {

std::atomic<std::shared_ptr<const OauthAccessToken>>& Current() {
  static std::atomic<std::shared_ptr<const OauthAccessToken>> current;
  return current;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Which record the table last confirmed, and the table's change counter
// read before that lookup.
struct Verified {
  std::shared_ptr<const OauthAccessToken> record;  // held, so its address is never reused meanwhile
  uint64_t changes = 0;
};
std::atomic<std::shared_ptr<const Verified>>& LastVerified() {
  static std::atomic<std::shared_ptr<const Verified>> verified;
  return verified;
}

uint64_t TableChangesNow() { return orm::TableChanges(OauthAccessToken::TableName()); }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The service tokens' only way to and from the disk.
ktl::Result<std::string> SealServiceToken(const std::string& plain) {
  if (plain.empty()) return std::string();
  return platform::SecretStore::Default().Seal(plain);
}

ktl::Result<std::string> OpenServiceToken(const std::string& stored) {
  if (stored.empty()) return std::string();
  if (!platform::SecretStore::IsSealed(stored)) return ktl::Error("service token is not sealed");
  return platform::SecretStore::Default().Open(stored);
}

// The latest pair renewed for each token row, by row Id: every request and
// background job holds its own copy of a record, and a renewal spends the
// refresh token of them all. A renewal is kept here before it reaches the
// current record or the row, so this is never older than either (a row read
// before the renewal's write and adopted after it included). Rows are few
// (a sign-in deletes the old ones); the cap only bounds the map.
struct RenewedPair {
  std::string client_token;  // the row's digest: an Id reused by a later sign-in is another row
  std::string access, refresh;
};
constexpr size_t kMaxRenewedRows = 256;
std::mutex& RenewedMu() {
  static std::mutex mu;
  return mu;
}
std::map<int64_t, RenewedPair>& Renewed() {
  static std::map<int64_t, RenewedPair> renewed;
  return renewed;
}

void RememberRenewed(const OauthAccessToken& row, const std::string& access, const std::string& refresh) {
  if (row.Id <= 0) return;
  std::lock_guard<std::mutex> lock(RenewedMu());
  auto& renewed = Renewed();
  if (renewed.size() >= kMaxRenewedRows && !renewed.count(row.Id)) renewed.erase(renewed.begin());
  renewed[row.Id] = RenewedPair{row.ClientToken, access, refresh};
}

// Puts the latest renewed pair of its row into a record; false when none.
bool WithLatestRenewed(OauthAccessToken& record) {
  std::lock_guard<std::mutex> lock(RenewedMu());
  auto it = Renewed().find(record.Id);
  if (it == Renewed().end() || !SameText(it->second.client_token, record.ClientToken)) return false;
  record.ServerToken = it->second.access;
  record.ServerRefreshToken = it->second.refresh;
  return true;
}

}  // namespace

std::shared_ptr<const OauthAccessToken> CurrentAccessToken() { return Current().load(); }

void SetCurrentAccessToken(std::shared_ptr<const OauthAccessToken> token) { Current().store(std::move(token)); }

void SetCurrentAccessToken(const OauthAccessToken& token) {
  Current().store(std::make_shared<const OauthAccessToken>(token));
}

void ClearCurrentAccessToken() { Current().store(nullptr); }

bool HasCurrentAccessToken() {
  auto cur = CurrentAccessToken();
  return cur && cur->ResourceOwnerId != 0;
}

std::optional<std::string> BearerTokenOf(const std::string& authorization) {
  size_t blank = authorization.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::string scheme = authorization.substr(0, blank);
  std::string token = authorization.substr(blank + 1);
  // Exactly two pieces: a second blank (doubled, trailing, or a third part)
  // makes the header invalid.
  if (token.find(' ') != std::string::npos) return std::nullopt;
  if (!base::codec::AsciiEqualFold(scheme, "bearer")) return std::nullopt;
  return token;
}

bool TokenRecordLive(const OauthAccessToken& record, int64_t now) {
  return record.Id > 0 && now < record.CreatedAt + record.ExpiresIn;
}

std::string TokenDigest(const std::string& token) {
  Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
  engine.update(token);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

bool TokenMatchesDigest(const std::string& token, const std::string& digest) {
  return SameText(TokenDigest(token), digest);
}

bool CurrentAccessTokenVerified(const std::shared_ptr<const OauthAccessToken>& record) {
  if (!record || record != CurrentAccessToken()) return false;
  auto verified = LastVerified().load();
  return verified && verified->record == record && verified->changes == TableChangesNow();
}

ktl::Result<OauthAccessToken> OpenStoredOauthAccessToken(const OauthAccessToken& row) {
  OauthAccessToken out = row;
  auto server = OpenServiceToken(row.ServerToken);
  if (server.err) return ktl::Error::Wrap("open service access token", server.err);
  auto refresh = OpenServiceToken(row.ServerRefreshToken);
  if (refresh.err) return ktl::Error::Wrap("open service refresh token", refresh.err);
  out.ServerToken = server.value;
  out.ServerRefreshToken = refresh.value;
  return out;
}

namespace {
bool SameRow(const OauthAccessToken& a, const OauthAccessToken& b) {
  return a.Id == b.Id && SameText(a.ClientToken, b.ClientToken);
}

// Makes a row just read from the table the current record, remembering the
// change counter read before the lookup. While the current record is that
// same row, its service tokens stay: a renewal puts them into memory before
// it writes them to the row, so what the row holds may only be older.
std::shared_ptr<const OauthAccessToken> AdoptRow(const OauthAccessToken& row, uint64_t changes_before) {
  std::optional<OauthAccessToken> opened;  // the row with its service tokens opened
  auto& current = Current();
  auto cur = current.load();
  std::shared_ptr<const OauthAccessToken> fresh;
  do {
    OauthAccessToken record;
    if (cur && SameRow(*cur, row)) {
      record = row;
      record.ServerToken = cur->ServerToken;
      record.ServerRefreshToken = cur->ServerRefreshToken;
    } else {
      if (!opened) {
        auto open = OpenStoredOauthAccessToken(row);
        if (open.err) {
          // The local token is valid; service calls will fail until the
          // next sign-in stores fresh service tokens.
          base::logs::Error("Stored service tokens cannot be opened:", open.err.message());
          opened = row;
          opened->ServerToken.clear();
          opened->ServerRefreshToken.clear();
        } else {
          opened = std::move(open.value);
        }
      }
      record = *opened;
    }
    // A renewal of this row may have been written after the row was read.
    WithLatestRenewed(record);
    fresh = std::make_shared<const OauthAccessToken>(std::move(record));
  } while (!current.compare_exchange_weak(cur, fresh));
  LastVerified().store(std::make_shared<const Verified>(Verified{fresh, changes_before}));
  return fresh;
}
}  // namespace

std::shared_ptr<const OauthAccessToken> AuthenticateOauthAccessToken(const std::string& authorization) {
  auto token = BearerTokenOf(authorization);
  if (!token) return nullptr;
  const std::string digest = TokenDigest(*token);
  const int64_t now = NowSeconds();
  // The signed-in user's own record settles most requests without the table.
  auto current = CurrentAccessToken();
  if (current && SameText(digest, current->ClientToken) && CurrentAccessTokenVerified(current)) {
    return TokenRecordLive(*current, now) ? current : nullptr;
  }
  const uint64_t changes_before = TableChangesNow();
  auto row = orm::GetOneBy<OauthAccessToken>("client_token", orm::Value(digest));
  if (row.err) return nullptr;
  if (!TokenRecordLive(row.value, now)) return nullptr;
  return AdoptRow(row.value, changes_before);
}

bool CheckOauthAccessToken(const std::string& authorization) {
  return AuthenticateOauthAccessToken(authorization) != nullptr;
}

std::shared_ptr<const OauthAccessToken> ReverifiedCurrentAccessToken() {
  auto current = CurrentAccessToken();
  if (!current) return nullptr;
  const int64_t now = NowSeconds();
  if (CurrentAccessTokenVerified(current)) return TokenRecordLive(*current, now) ? current : nullptr;
  const uint64_t changes_before = TableChangesNow();
  auto row = orm::GetOneBy<OauthAccessToken>("client_token", orm::Value(current->ClientToken));
  if (row.err || row.value.Id != current->Id || !TokenRecordLive(row.value, now)) return nullptr;
  return AdoptRow(row.value, changes_before);
}

bool ReverifyCurrentAccessToken() { return ReverifiedCurrentAccessToken() != nullptr; }

namespace {
// Writes a renewed pair into the row with the given Id (those two columns
// only); a row gone meanwhile (signed out) is left gone.
void StoreServiceTokensInRow(int64_t row_id, const std::string& access_token, const std::string& refresh_token) {
  if (row_id <= 0) return;
  auto sealed_access = SealServiceToken(access_token);
  auto sealed_refresh = SealServiceToken(refresh_token);
  if (sealed_access.err || sealed_refresh.err) {
    base::logs::Error("Renewed service tokens cannot be sealed:",
                           (sealed_access.err ? sealed_access.err : sealed_refresh.err).message());
    return;
  }
  OauthAccessToken row;
  row.Id = row_id;
  row.ServerToken = sealed_access.value;
  row.ServerRefreshToken = sealed_refresh.value;
  if (auto err = UpdateOauthAccessTokenColumnsById(row, {"ServerToken", "ServerRefreshToken"}))
    base::logs::Info("Renewed service tokens not stored in token row", row_id, err.message());
}
}  // namespace

void UpdateKtlAPIAccessToken(const std::string& access_token, const std::string& refresh_token) {
  auto& current = Current();
  auto cur = current.load();
  std::shared_ptr<const OauthAccessToken> next;
  if (cur) RememberRenewed(*cur, access_token, refresh_token);
  do {
    if (!cur) return;
    auto copy = std::make_shared<OauthAccessToken>(*cur);
    copy->ServerToken = access_token;
    copy->ServerRefreshToken = refresh_token;
    next = std::move(copy);
  } while (!current.compare_exchange_weak(cur, next));
  // The row the current record was read from, not merely one of its user's.
  StoreServiceTokensInRow(next->Id, access_token, refresh_token);
}

std::shared_ptr<const OauthAccessToken> UpdateKtlAPIAccessToken(const OauthAccessToken& used,
                                                                const std::string& access_token,
                                                                const std::string& refresh_token) {
  auto renewed = std::make_shared<OauthAccessToken>(used);
  renewed->ServerToken = access_token;
  renewed->ServerRefreshToken = refresh_token;
  // Memory first, as above: a table read of this row meanwhile keeps the
  // renewed pair rather than the spent one the row still holds.
  RememberRenewed(used, access_token, refresh_token);
  auto& current = Current();
  auto cur = current.load();
  while (cur && SameRow(*cur, used)) {
    auto copy = std::make_shared<OauthAccessToken>(*cur);
    copy->ServerToken = access_token;
    copy->ServerRefreshToken = refresh_token;
    std::shared_ptr<const OauthAccessToken> next = std::move(copy);
    if (current.compare_exchange_weak(cur, next)) break;
  }
  StoreServiceTokensInRow(used.Id, access_token, refresh_token);
  return renewed;
}

bool LatestServiceTokens(OauthAccessToken& record) { return WithLatestRenewed(record); }

void ForgetRenewedServiceTokens(int64_t row_id) {
  std::lock_guard<std::mutex> lock(RenewedMu());
  Renewed().erase(row_id);
}

void DeleteAllOautAccessTokens() {
  // Rows are listed 100 at a time; keep going until none is left, so no
  // local token outlives a sign-out. A pass that deletes nothing ends it.
  constexpr int64_t kPage = 100;
  while (true) {
    auto list = GetAllOauthAccessToken({}, {}, {}, {}, 0, kPage);
    if (list.err || list.value.rows.empty()) return;
    size_t deleted = 0;
    for (const auto& row : list.value.rows) {
      if (!DeleteOauthAccessToken(row.Id)) ++deleted;
    }
    if (deleted == 0 || list.value.rows.size() < static_cast<size_t>(kPage)) return;
  }
}

ktl::Result<OauthAccessToken> StoreOauthAccessToken(const OauthAccessToken& clear) {
  OauthAccessToken row = clear;
  row.Id = 0;
  row.ClientToken = TokenDigest(clear.ClientToken);
  row.ClientRefreshToken = TokenDigest(clear.ClientRefreshToken);
  auto server = SealServiceToken(clear.ServerToken);
  if (server.err) return ktl::Error::Wrap("seal service access token", server.err);
  auto refresh = SealServiceToken(clear.ServerRefreshToken);
  if (refresh.err) return ktl::Error::Wrap("seal service refresh token", refresh.err);
  row.ServerToken = server.value;
  row.ServerRefreshToken = refresh.value;
  auto id = AddOauthAccessToken(row);
  if (id.err) return id.err;
  OauthAccessToken memory = row;
  memory.Id = id.value;
  memory.ServerToken = clear.ServerToken;
  memory.ServerRefreshToken = clear.ServerRefreshToken;
  return memory;
}

ktl::Result<OauthAccessToken> FindOauthAccessTokenByClientRefreshToken(const std::string& refresh_token) {
  auto row = GetOauthAccessTokenByRefreshToken(TokenDigest(refresh_token));
  if (row.err) return row.err;
  return OpenStoredOauthAccessToken(row.value);
}

ktl::Result<std::optional<OauthAccessToken>> FirstStoredOauthAccessToken() {
  auto list = GetAllOauthAccessToken({}, {}, {}, {}, 0, 1);
  if (list.err) return list.err;
  if (list.value.rows.empty()) return std::optional<OauthAccessToken>();
  auto opened = OpenStoredOauthAccessToken(list.value.rows.front());
  if (opened.err) return opened.err;
  return std::optional<OauthAccessToken>(opened.value);
}

}  // namespace models

/*
 * Resolves what a mail request names, an account or a folder, into stored rows of the request's
 * own user. The user comes from the authenticated request, and each lookup carries an owner
 * condition: accounts are filtered by user, folders by account. A folder is therefore only as well
 * checked as the account passed in, which should come from ChooseMailAccount.
 */
#include "controllers/mail_account_choice.h"

#include "framework/http_context.h"
#include "models/accounts/service_tokens.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

int64_t RequestKtlUserId(const framework::Context& ctx) { return rest_api_auth::RequestUser(ctx)->KtlUserId(); }

std::optional<models::EmailAccount> ChooseMailAccount(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  if (user <= 0) return std::nullopt;
  const std::string given = ctx.Input("email_account_id");
  if (given.empty()) {
    auto primary = models::GetPrimaryEmailAccount(user);
    // The owner is compared again here; a row of another user falls through to the filtered query.
    if (!primary.err && primary.value.EmailAccountKtlUserId == user) return primary.value;
  }
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountKtlUserId", std::to_string(user)}, {"EmailAccountEnabled", "1"}, {"Id", given}}, {}, {}, {}, 0,
      1);
  if (rows.err || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

std::optional<models::EmailFolder> AccountFolder(const models::EmailAccount& account, const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  auto rows = models::GetAllEmailFolder({{"Identifier", identifier}, {"FolderEmailAccountId", std::to_string(account.Id)}},
                                        {}, {}, {}, 0, 1);
  if (rows.err || rows.value.rows.empty()) return std::nullopt;
  return rows.value.rows.front();
}

// "3,,5" gives "3", "" and "5", so callers must expect empty parts.
std::vector<std::string> SplitIds(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace controllers

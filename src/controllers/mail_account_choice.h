#pragma once
// The account a mail request works on, and the folders it names, always of
// the request's own user.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/accounts/email_account.h"
#include "models/mail/folder.h"

namespace framework {
class Context;
}

namespace controllers {

// The service id of the request's user (0: nobody).
int64_t RequestKtlUserId(const framework::Context& ctx);
// "email_account_id" empty: the user's primary account; otherwise (or with
// no primary account) the enabled account of that id of the user. Nothing
// when neither exists.
std::optional<models::EmailAccount> ChooseMailAccount(framework::Context& ctx);
// The account's folder with that identifier; nothing when none.
std::optional<models::EmailFolder> AccountFolder(const models::EmailAccount& account, const std::string& identifier);
// The parts of a comma-separated list as sent (no trimming); "" gives {""}.
std::vector<std::string> SplitIds(const std::string& list);

}  // namespace controllers

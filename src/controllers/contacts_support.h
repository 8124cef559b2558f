#pragma once
// What the contacts and invitations handlers share: the request's own user
// row, the rule that an action names a contact of that user, the delayed
// re-import after a change, the list counters, and the indexed entry lists
// of the submit forms.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/http_context.h"
#include "models/accounts/ktl_user.h"
#include "models/contacts/contact_queries.h"

namespace controllers {

// The local row of the request's user; none when it is missing.
std::optional<models::KtlUser> RequestKtlUser(framework::Context& ctx);

// The row `id` when it is a contact of `me` (a friendship row of `me` links
// it) and not `me` itself; none otherwise. Every action on a contact id
// takes its row from here, so a request can neither act on the user's own
// row nor on another user's contacts.
std::optional<models::KtlUser> ContactOf(const models::KtlUser& me, int64_t id);

// After `delay` the contact worker re-imports the lists of the user with
// this service id (the request's user, captured now).
void DelayedContactRequest(int64_t ktlUserId, std::chrono::seconds delay);

// The list filter of a request: "order_by", "order_dir", "limitstart",
// "limit", "q" from the request and "user_id" = the user's row id.
models::ContactParams ListParams(framework::Context& ctx, const models::KtlUser& me);
// "fully_trusted", "mostly_trusted" and "requested", in that order on the
// one map (each counter writes its keys into it).
nlohmann::json Counters(models::ContactParams& params, const models::KtlUser& me);

// Entries of a submit form ("contacts[0][email]=..&contacts[0][first_name]=.."),
// from the URL-encoded body and the query. Entries sit by their index, which
// must be below kMaxListIndex; entries without an index ("contacts[][email]")
// follow the indexed ones, each "email" key opening a new one. A bad index
// is a BadInput error naming the field.
inline constexpr int64_t kMaxListIndex = 1000;
ktl::Result<std::vector<std::map<std::string, std::string>>> IndexedEntries(framework::Context& ctx,
                                                                             const std::string& list);

}  // namespace controllers

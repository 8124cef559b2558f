/*
 * Turns a contacts request into the values its handlers work with: the user's own row, a verified
 * contact row, list filters with their counters, and the entries of a submitted form. Callers
 * first take the user's row from RequestKtlUser, because ContactOf, ListParams and Counters depend
 * on it. Form text is split and percent-decoded into name/value pairs, which IndexedEntries then
 * groups into one map per contact.
 */
#include "controllers/contacts_support.h"

#include <Poco/URI.h>

#include <charconv>

#include "base/logs.h"
#include "framework/delay_runner.h"
#include "models/contacts/friendship_ops.h"
#include "models/jobs/channels.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

// A plus sign decodes to a space, as form encoding has it. Text with a malformed percent escape is
// kept undecoded, so one bad field does not fail the whole form.
std::string Decode(const std::string& text) {
  std::string out;
  try {
    Poco::URI::decode(text, out, true);
  } catch (const std::exception&) {
    return text;
  }
  return out;
}

// Adds the form pairs of `text` ("a=b&c=d").
void AddPairs(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
      // first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
      out.emplace_back(Decode(pair.substr(0, eq)), eq == std::string::npos ? "" : Decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
}

}  // namespace

std::optional<models::KtlUser> RequestKtlUser(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  auto me = models::GetKtlUserByKtlId(as->KtlUserId());
  if (!me.ok()) return std::nullopt;
  return me.value;
}

std::optional<models::KtlUser> ContactOf(const models::KtlUser& me, int64_t id) {
  if (id <= 0 || id == me.Id) return std::nullopt;
  if (!models::GetFriendshipByPair(me.Id, id)) return std::nullopt;
  auto row = models::GetKtlUserById(id);
  if (!row.ok()) return std::nullopt;
  return row.value;
}

void DelayedContactRequest(int64_t ktlUserId, std::chrono::seconds delay) {
  // The task captures only the id, by value, because it runs after the request's context may be
  // gone.
  bool queued = framework::DefaultDelayRunner().After(
      delay,
      [ktlUserId] {
        (void)models::SendWithin(models::PublishContactRequest(), models::ContactRequestEvent{ktlUserId},
                                 std::chrono::seconds(10), "contact request");  // a full channel is logged there
      },
      "contact request");
  if (!queued) base::logs::Warning("contact request not queued: the delay runner has stopped");
}

models::ContactParams ListParams(framework::Context& ctx, const models::KtlUser& me) {
  models::ContactParams p;
  for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) p[key] = ctx.Input(key);
  p["user_id"] = std::to_string(me.Id);
  return p;
}

nlohmann::json Counters(models::ContactParams& params, const models::KtlUser& me) {
  nlohmann::json meta = nlohmann::json::object();
  meta["fully_trusted"] = models::GetTrustedContactsTotal(params, "full");
  meta["mostly_trusted"] = models::GetTrustedContactsTotal(params, "partial");
  meta["requested"] = models::GetRequestedContactsTotal(me.Id, params);
  return meta;
}

ktl::Result<std::vector<std::map<std::string, std::string>>> IndexedEntries(framework::Context& ctx,
                                                                             const std::string& list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (ctx.Header("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos)
    AddPairs(ctx.Body(), pairs);
  // The query is added after the body, so for the same index and key its value replaces the
  // body's.
  AddPairs(ctx.RawQuery(), pairs);

  std::map<int64_t, std::map<std::string, std::string>> indexed;
  std::vector<std::map<std::string, std::string>> unindexed;
  const std::string head = list + "[";
  for (const auto& [name, value] : pairs) {
    if (name.compare(0, head.size(), head) != 0) continue;
    size_t close = name.find(']', head.size());
    // For "contacts[0][email]" (18 characters) close is 10, so index is "0" and key is the 5
    // characters from 12, "email". Names of another shape are skipped, not refused.
    if (close == std::string::npos || close + 1 >= name.size() || name[close + 1] != '[' || name.back() != ']')
      continue;
    std::string index = name.substr(head.size(), close - head.size());
    std::string key = name.substr(close + 2, name.size() - close - 3);
    if (index.empty()) {
      // A first_name sent ahead of its email lands in the previous entry, or opens one of its own
      // when there is none.
      if (unindexed.empty() || key == "email") unindexed.emplace_back();
      unindexed.back()[key] = value;
      continue;
    }
    int64_t n = -1;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
    // The whole index must be a number from 0 to 999: "", handled above, aside, "1x", "-1" and
    // "1000" each reject the entire form.
    if (ec != std::errc() || end != index.data() + index.size() || n < 0 || n >= kMaxListIndex)
      return ktl::Error(ktl::ErrorKind::BadInput, name);
    indexed[n][key] = value;
  }
  std::vector<std::map<std::string, std::string>> out;
  // The map iterates in numeric order and gaps close up: indexes 5 and 2 come out as entries 2,
  // then 5.
  for (auto& [n, entry] : indexed) out.push_back(std::move(entry));
  for (auto& entry : unindexed) out.push_back(std::move(entry));
  return out;
}

}  // namespace controllers

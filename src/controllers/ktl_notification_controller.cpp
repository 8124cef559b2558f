/*
 * Serves the notification endpoints on top of the models' notification store. Single-row handlers
 * turn the path's id into a number and fetch the row through OwnRow, which ties it to the
 * request's user, before they read or change anything. Marking runs through SetStatusOfEach, which
 * applies the same check to each listed id. GetAll instead puts the user into the query itself.
 * Input that is no number falls back to a default, and store errors go back as text with status
 * 200.
 */
#include "controllers/ktl_notification_controller.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "base/logs.h"
#include "framework/http_context.h"
#include "models/jobs/ktl_notification.h"
#include "orm/db.h"
#include "orm/json.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

// A record body larger than this is refused unread.
constexpr long long kMaxBodyBytes = 1 << 20;


// N separators give N + 1 parts, empty ones included: "1,,2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// An absent parameter has to become an empty list here, since Split alone would yield one empty
// field name.
std::vector<std::string> SplitIfAny(const std::string& text) {
  return text.empty() ? std::vector<std::string>{} : Split(text, ',');
}

// The number the text spells, else `fallback`.
int64_t IntOr(const std::string& text, int64_t fallback) {
  int64_t n = 0;
  // The whole text must be consumed, so "12abc" gives the fallback and not 12. from_chars also
  // takes no leading space or plus sign, and a value too large for 64 bits comes back as an error.
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return fallback;
  return n;
}

void AnswerText(framework::Context& ctx, const std::string& text) { ctx.WriteJson(200, nlohmann::json(text)); }

int64_t UserOf(const framework::Context& ctx) { return rest_api_auth::RequestUser(ctx)->KtlUserId(); }

// The row with the path's id when it belongs to the request's user; the
// store's no-row error otherwise.
ktl::Result<models::KtlNotification> OwnRow(const framework::Context& ctx, int64_t id) {
  auto row = models::GetKtlNotificationById(id);
  if (!row.ok()) return row.err;
  // The same error as for a missing row, so the caller cannot tell that the id exists under
  // another user.
  if (row.value.KtlUserId != UserOf(ctx)) return orm::ErrNoRows();
  return row;
}

// Works through the ids one by one: a part that is no number is looked up as id 0, and a part
// without a row of this user is skipped while the rest still run. The count is read after the
// loop, so it reflects the marks just stored.
void SetStatusOfEach(framework::Context& ctx, int64_t status) {
  for (const auto& part : Split(ctx.Input("id"), ',')) {
    auto row = OwnRow(ctx, IntOr(part, 0));
    if (!row.ok()) continue;
    row.value.Status = status;
    // The interface takes the answer as it always was (the unread total);
    // a mark that was not stored shows in that total and here in the log.
    if (auto err = orm::UpdateColumnsById(row.value, {"Status"}))
      base::logs::Error("notification", row.value.Id, "status", status, "not stored:", err.message());
  }
  ctx.WriteJson(200, {{"total", models::GetKtlNotificationCounts(UserOf(ctx)).unread_count}});
}

}  // namespace

void KtlNotificationController::GetAll(framework::Context& ctx) {
  auto fields = SplitIfAny(ctx.Input("fields"));
  auto sortby = SplitIfAny(ctx.Input("sortby"));
  auto order = SplitIfAny(ctx.Input("order"));
  int64_t limit = IntOr(ctx.Input("limit"), 1000);
  int64_t offset = IntOr(ctx.Input("offset"), 0);

  std::map<std::string, std::string> query;
  const std::string q = ctx.Input("query");
  if (!q.empty()) {
    for (const auto& cond : Split(q, ',')) {
      // Only the first colon separates, so "a:b:c" gives key "a" with value "b:c". A key given
      // twice keeps its last value.
      size_t colon = cond.find(':');
      if (colon == std::string::npos) return AnswerText(ctx, "Error: invalid query key/value pair");
      query[cond.substr(0, colon)] = cond.substr(colon + 1);
    }
  }
  const int64_t user = UserOf(ctx);
  // Both conditions are set after the client's own, so they overwrite the same keys sent in
  // "query". Moving them above the loop would let a request name another user's id. The status
  // bound leaves out the rows MarkHide set to -1.
  query["Status__gt"] = "-1";
  query["KtlUserId"] = std::to_string(user);

  auto rows = models::GetAllKtlNotification(query, fields, sortby, order, offset, limit);
  if (!rows.ok()) return AnswerText(ctx, rows.err.message());
  nlohmann::json items = orm::ToJson(rows.value);
  // Counted before items is moved from below. It is the number of rows in this answer, after limit
  // and offset, not of all that match.
  const auto count = static_cast<int64_t>(items.size());
  ctx.WriteJson(200, {{"notifications", std::move(items)},
                      {"meta", {{"total", count}, {"unread_count", models::GetKtlNotificationCounts(user).unread_count}}}});
}

void KtlNotificationController::Post(framework::Context& ctx) { ctx.SetStatus(200); }

void KtlNotificationController::GetOne(framework::Context& ctx) {
  auto row = OwnRow(ctx, IntOr(ctx.Param("id"), 0));
  if (!row.ok()) return AnswerText(ctx, row.err.message());
  ctx.WriteJson(200, {{"notification", nlohmann::json(row.value)}});
}

void KtlNotificationController::Put(framework::Context& ctx) {
  auto stored = OwnRow(ctx, IntOr(ctx.Param("id"), 0));
  if (!stored.ok()) return AnswerText(ctx, stored.err.message());
  if (ctx.Request().getContentLength64() > kMaxBodyBytes) return AnswerText(ctx, "Error: request body too large");
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  auto body = nlohmann::json::parse(ctx.Body(), nullptr, false);
  if (body.is_discarded()) return AnswerText(ctx, "Error: the body is not a JSON record");
  models::KtlNotification record;
  if (auto err = orm::FromJson(body, record)) return AnswerText(ctx, err.message());
  // Set after FromJson has filled the record, so an id, owner or creation time in the body has no
  // effect.
  record.Id = stored.value.Id;
  record.KtlUserId = stored.value.KtlUserId;
  record.CreatedAt = stored.value.CreatedAt;
  if (auto err = models::UpdateKtlNotificationById(record)) return AnswerText(ctx, err.message());
  AnswerText(ctx, "OK");
}

void KtlNotificationController::Delete(framework::Context& ctx) {
  auto stored = OwnRow(ctx, IntOr(ctx.Param("id"), 0));
  if (!stored.ok()) return AnswerText(ctx, stored.err.message());
  if (auto err = models::DeleteKtlNotification(stored.value.Id)) return AnswerText(ctx, err.message());
  AnswerText(ctx, "OK");
}

void KtlNotificationController::MarkRead(framework::Context& ctx) { SetStatusOfEach(ctx, 1); }
void KtlNotificationController::MarkHide(framework::Context& ctx) { SetStatusOfEach(ctx, -1); }

}  // namespace controllers

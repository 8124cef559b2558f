#pragma once
// /api/notifications: the in-app notifications of the request's user (the
// owner of the request's own token). Every answer but the bearer check's is
// status 200 with JSON; failures answer the error's text as a JSON string.
// Every single-row operation sees only that user's rows: anyone else's row
// answers the store's no-row text and is left as it is.
namespace framework {
class Context;
}

namespace controllers {

struct KtlNotificationController {
  // GET /: query, fields, sortby, order, limit (1000), offset (0); hidden rows
  // and other users' rows are never listed.
  static void GetAll(framework::Context& ctx);
  // POST /: creates nothing.
  static void Post(framework::Context& ctx);
  static void GetOne(framework::Context& ctx);
  // PUT /:id: the body's record replaces the row's fields; the id is the
  // path's, the owner and creation time stay the stored ones.
  static void Put(framework::Context& ctx);
  static void Delete(framework::Context& ctx);
  // PUT /read and /hide: parameter id, a comma-separated list; answers the
  // unread count.
  static void MarkRead(framework::Context& ctx);
  static void MarkHide(framework::Context& ctx);
};

}  // namespace controllers

#pragma once
// /api/version: the remembered versions, and a forced update check.
namespace framework {
class Context;
}

namespace controllers {

struct VersionController {
  // GET /api/version: the first `version` row as JSON; 404 with an empty
  // body when there is none.
  static void GetAll(framework::Context& ctx);
  // POST /api/version/recheck: a forced update check; the row after it, or
  // JSON null (still 200) when the check failed.
  static void Recheck(framework::Context& ctx);
};

}  // namespace controllers

#pragma once
// /api/folders: an account's folders as the interface lists and opens them
// (answered from the database; what it lacks is fetched in the background
// and published as EMAILS), and the folder maintenance (create, rename,
// delete, empty the trash, expand, reorder, sync, special roles), which
// reaches the server first. Every handler acts for the request's own user:
// an account of another user is never read or changed.
namespace framework {
class Context;
}

namespace controllers {

struct FoldersController {
  // {"folders": [...]}, ending with the virtual Encrypted folder unless
  // only_parents=1 or the account has no folder.
  static void GetAll(framework::Context& ctx);
  // One page of a folder ("page", "limit"; "search" for a search page);
  // "encrypted" as Encrypted. Page 1 queues the folder's check (and for an
  // inbox the encrypted-mail request); a later page the database cannot
  // fill starts the fetch of the older messages and answers wait_for_more.
  static void GetOne(framework::Context& ctx);
  static void Encrypted(framework::Context& ctx);
  static void Post(framework::Context& ctx);
  static void Put(framework::Context& ctx);
  static void Delete(framework::Context& ctx);
  static void EmptyTrash(framework::Context& ctx);
  static void Expand(framework::Context& ctx);
  static void Reorder(framework::Context& ctx);
  static void Sync(framework::Context& ctx);
  static void MapSpecialFolders(framework::Context& ctx);
};

}  // namespace controllers

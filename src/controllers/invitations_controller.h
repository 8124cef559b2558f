#pragma once
// /api/invitations: inviting people to be secure contacts and answering
// their requests. The answers act for the request's own user and take only
// that user's contacts (never the user's own row); the service is asked
// first and the store changed only after it agreed.
namespace framework {
class Context;
}

namespace controllers {

struct InvitationsController {
  // invites[N][email|first_name|last_name] sent to the service.
  static void Post(framework::Context& ctx);
  // "id": comma-separated contact row ids, in order, stopping at the first
  // failure; 201 {"meta": counters and the contacts' total}.
  static void Accept(framework::Context& ctx);
  static void Decline(framework::Context& ctx);
  static void Block(framework::Context& ctx);
  // Write nothing.
  static void GetAll(framework::Context& ctx);
  static void GetOne(framework::Context& ctx);
  static void Put(framework::Context& ctx);
  static void Delete(framework::Context& ctx);
};

}  // namespace controllers

/*
 * Sends contact invitations and answers received ones through the remote contact service, keeping
 * the local contact rows in step. Accept, decline and block share one loop that calls the service
 * for an id first and changes local data only after a 204. Both directions end by asking for a
 * delayed contact import, which picks up what the service has settled meanwhile.
 */
#include "controllers/invitations_controller.h"

#include "base/logs.h"
#include "controllers/contacts_controller.h"
#include "controllers/contacts_support.h"
#include "controllers/service_answers.h"
#include "ktl_api_sdk/api/contacts.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/contact_import.h"
#include "models/contacts/friendship_ops.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

// Delays handed to DelayedContactRequest: the longer one after sending invitations, the shorter
// one after answering them.
constexpr auto kAfterInvitations = std::chrono::seconds(20);
constexpr auto kAfterAnswer = std::chrono::seconds(5);

enum class Answer { Accept, Decline, Block };

// An address of the address book is marked invited for the user, so the
// merged list shows it invited; a failure is logged and the invitation goes on.
void MarkInvited(int64_t ktlUserId, const std::string& address) {
  // Addresses outside the address book have no entry to mark, so nothing is stored for them.
  if (!models::GetAddressBookContactByPrimaryEmail(address).ok()) return;
  auto tracks = models::GetAllAddressBookContactTrack(
      {{"KtlId", std::to_string(ktlUserId)}, {"PrimaryEmail", address}}, {}, {}, {}, 0, 1);
  // An existing track of this user and address is updated; a new one is added only when none was
  // found, which avoids a second row when someone is invited again.
  if (tracks.ok() && !tracks.value.rows.empty()) {
    auto track = tracks.value.rows.front();
    track.Invited = 1;
    if (auto err = models::UpdateAddressBookContactTrackById(track))
      base::logs::Error("UpdateAddressBookContactTrackById error", err.message());
    return;
  }
  models::AddressBookContactTrack track;
  track.PrimaryEmail = address;
  track.KtlId = ktlUserId;
  track.Invited = 1;
  if (auto added = models::AddAddressBookContactTrack(track); !added.ok())
    base::logs::Error("AddAddressBookContactTrack error", added.err.message());
}

// Handles the comma-separated ids one by one and stops with 404 at the first that is unknown or
// refused by the service. Ids before it stay answered.
void AnswerInvitations(framework::Context& ctx, Answer answer) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.SetStatus(404);
  auto as = rest_api_auth::RequestUser(ctx);
  const std::string ids = ctx.Input("id");
  const char* suffix = answer == Answer::Accept ? "/accept" : answer == Answer::Decline ? "/decline" : "/block";
  size_t start = 0;
  while (true) {
    // For "12,15" the first round takes "12" and moves start to 3; the second finds no comma,
    // takes the rest and ends the loop.
    size_t comma = ids.find(',', start);
    auto contact =
        ContactOf(*me, ParseIntParam(ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!contact) return ctx.SetStatus(404);
    // Read anew for each id, because the previous call may have renewed the access token.
    const auto tokens = as->Tokens();
    int status = 0;
    auto result = answer == Answer::Accept
                      ? ktl_api_sdk::api::AcceptInvite(tokens.Access, tokens.Refresh, contact->KtlId, status)
                  : answer == Answer::Decline
                      ? ktl_api_sdk::api::DeclineInvite(tokens.Access, tokens.Refresh, contact->KtlId, status)
                      : ktl_api_sdk::api::BlockInvite(tokens.Access, tokens.Refresh, contact->KtlId, status);
    // Stored before the status is looked at, so a renewed token is kept even when the answer
    // itself was refused.
    as->StoreRenewed(result.NewAccessToken);
    const std::string path = "/invites/" + std::to_string(contact->KtlId) + suffix;
    if (status != 204) {
      lib::LogApiResponse("error", "PUT", path, std::string(), status);
      return ctx.SetStatus(404);
    }
    lib::LogApiResponse("success", "PUT", path, std::string(), status);
    switch (answer) {
      case Answer::Accept:
        (void)models::FetchSingleContact(*as, contact->KtlId);  // the delayed re-import follows either way
        break;
      case Answer::Decline:
        // The service has already accepted the decline, so a failed local delete is logged and the
        // follow-up below still runs.
        if (auto err = models::DeleteKtlUser(contact->Id))
          base::logs::Error("contact", contact->Id, "not deleted locally:", err.message());
        models::AfterDeleteKtlUser(contact->Id, contact->KtlId);
        break;
      case Answer::Block:
        models::UpdateContactStatusDirectly(*me, *contact, "blocked");
        break;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  DelayedContactRequest(as->KtlUserId(), kAfterAnswer);
  // Counted after the loop, so the numbers already reflect the contacts removed or blocked above.
  auto params = ListParams(ctx, *me);
  nlohmann::json meta = Counters(params, *me);
  meta["total"] = models::GetTotalUserContactsByType(me->Id, "", params);
  ctx.WriteJson(201, {{"meta", meta}});
}

}  // namespace

void InvitationsController::Post(framework::Context& ctx) {
  auto entries = IndexedEntries(ctx, "invites");
  if (!entries.ok())
    return WriteError(ctx, 401, "validation_error", entries.err.message() + " Index out of range");
  // An empty list is refused here, before the service is called.
  if (entries.value.empty()) return WriteError(ctx, 401, "validation_error", "No invitation found");
  ktl_api_sdk::request::List<ktl_api_sdk::request::Contact> invites;
  for (auto& e : entries.value) {
    // Entries are checked in turn, and one bad address ends the request before any invitation is
    // sent.
    if (!ValidateRequest(ctx, ContactSubmitRequest{e["email"]})) return;
    MarkInvited(rest_api_auth::RequestUser(ctx)->KtlUserId(), e["email"]);
    ktl_api_sdk::request::Contact c;
    c.Email = e["email"];
    c.FirstName = e["first_name"];
    c.LastName = e["last_name"];
    invites.push_back(std::move(c));
  }
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::SendInvites(tokens.Access, tokens.Refresh, invites, status);
  LogServiceCall(*as, status == 202, "POST", "/invites/", reply, status);
  // Asked for before the status is judged, so the import also follows a failed call.
  DelayedContactRequest(as->KtlUserId(), kAfterInvitations);
  const auto* submitted = reply.Get<ktl_api_sdk::response::ContactSubmit>();
  // A 202 whose body does not yield the expected object counts as a failure too; submitted is null
  // then and must not be dereferenced.
  if (status != 202 || !submitted) return WriteServiceFailure(ctx, status, reply);
  ctx.WriteJson(202, ServiceJson(*submitted));
}

void InvitationsController::Accept(framework::Context& ctx) { AnswerInvitations(ctx, Answer::Accept); }
void InvitationsController::Decline(framework::Context& ctx) { AnswerInvitations(ctx, Answer::Decline); }
void InvitationsController::Block(framework::Context& ctx) { AnswerInvitations(ctx, Answer::Block); }
// This handler and the three after it write nothing to the context.
void InvitationsController::GetAll(framework::Context&) {}
void InvitationsController::GetOne(framework::Context&) {}
void InvitationsController::Put(framework::Context&) {}
void InvitationsController::Delete(framework::Context&) {}

}  // namespace controllers

/*
 * Handles the contact requests: lists, submission, deletion and restoring, trust, synchronisation,
 * address completion and the check for public keys. The list handlers pass a counting and a row
 * query to ListAnswer, which does the paging. Changes to service contacts go to the service first,
 * with the request user's tokens, and local rows follow only when it reports success. Submission,
 * deletion and trust changes then ask for a delayed contact request. Address-book entries travel
 * in the same id lists as contacts, told apart by a prefix.
 */
#include "controllers/contacts_controller.h"

#include <set>

#include "base/logs.h"
#include "controllers/contacts_support.h"
#include "controllers/service_answers.h"
#include "ktl_api_sdk/api/contacts.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/contacts/contact_import.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/friendship_ops.h"
#include "models/contacts/public_keys.h"
#include "models/outbox/recipient_info.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "models/jobs/broadcast.h"
#include "models/keys/pgp_key.h"
#include "rest_api_auth/rest_api_auth.h"
#include "tasker/msgq.h"
#include "tasks/tasks.h"

namespace controllers {
namespace {

// The waits handed to DelayedContactRequest, one after a submission or deletion and a shorter one
// after a change of trust.
constexpr auto kAfterContactChange = std::chrono::seconds(10);
constexpr auto kAfterTrustChange = std::chrono::seconds(5);

// The list answer: counters, the total and the window of the page "page"
// (pages of the contact page size); the request's own "limitstart" and
// "limit" never reach the rows.
template <class Total, class Rows>
void ListAnswer(framework::Context& ctx, Total total_of, Rows rows_of, const char* label) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.SetStatus(403);
  auto params = ListParams(ctx, *me);
  nlohmann::json meta = Counters(params, *me);
  const int64_t total = total_of(*me, params);
  if (label) base::logs::Info(label, total);
  const int64_t pageSize = models::ContactPageSize();
  const int64_t page = ParseIntParam(ctx.Input("page"));
  // Pages count from 1; page 0, a negative page and page 1 all start at row 0.
  const int64_t start = page > 1 ? (page - 1) * pageSize : 0;
  meta["total"] = total;
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  meta["previous_page"] = page > 1;
  meta["next_page"] = false;
  nlohmann::json contacts = nlohmann::json::array();
  if (total > 0) {
    // The limits shown count rows from 1. With a page size of 20 and 45 contacts, page 2 has start
    // 20 and shows 21 to 40 with a next page, and page 3 has start 40 and shows 41 to 45 without
    // one.
    meta["limit_start"] = start + 1;
    const int64_t end = start + pageSize;
    if (total > end) {
      meta["limit_end"] = end;
      meta["next_page"] = true;
    } else {
      meta["limit_end"] = total;
    }
    // Set only after counting, so the total is taken without this window. Both keys are
    // overwritten, whatever ListParams put there.
    params["limitstart"] = std::to_string(start);
    params["limit"] = std::to_string(pageSize);
    for (const auto& c : rows_of(*me, params)) contacts.push_back(c);
  }
  ctx.WriteJson(200, {{"contacts", contacts}, {"meta", meta}});
}

// Answers the five lists that differ only in the contact type. The null label leaves out the log
// line with the total.
void FetchContactsByType(framework::Context& ctx, const std::string& kind) {
  ListAnswer(
      ctx, [&](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetTotalUserContactsByType(me.Id, kind, p);
      },
      [&](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetUserContactsByType(me.Id, kind, p);
      },
      nullptr);
}

// Shared by both trust levels: `level` is what the local row records, `suffix` the end of the
// logged service path and `call` the service function, which reports its HTTP status through its
// last argument.
template <class Call>
void ChangeTrust(framework::Context& ctx, const char* level, const char* suffix, Call call) {
  auto me = RequestKtlUser(ctx);
  // The path's id names the local row; the service is then addressed by the KtlId found in it. A
  // missing user and an unknown contact are both answered with 404.
  auto contact = me ? ContactOf(*me, ParseIntParam(ctx.Param("id"))) : std::nullopt;
  if (!contact) return ctx.SetStatus(404);
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto result = call(tokens.Access, tokens.Refresh, contact->KtlId, status);
  // The call may have renewed the access token. It is stored before the status is looked at, so it
  // is kept even when the change itself was refused.
  as->StoreRenewed(result.NewAccessToken);
  const std::string path = "contacts/" + std::to_string(contact->KtlId) + suffix;
  if (status == 204) {
    // The local trust follows only a 204, so a refusal leaves the row as it was.
    models::TrustContact(*me, *contact, level);
    lib::LogApiResponse("success", "PUT", path, std::string(), status);
  } else {
    lib::LogApiResponse("error", "PUT", path, std::string(), status);
  }
  // Asked for after a refusal as well, not just after a success.
  DelayedContactRequest(as->KtlUserId(), kAfterTrustChange);
  ctx.SetStatus(ServiceStatus(status));
}

// The service-held message being answered, when it is one of the request
// user's own messages.
std::optional<models::KtlEmail> ParentOf(models::ServiceUser& as, const std::string& ktlMessageId) {
  if (ktlMessageId.empty()) return std::nullopt;
  auto email = models::GetKtlEmailByKtlMessageId(ktlMessageId);
  // The lookup by message id knows nothing of the user, so ownership is checked here. Another
  // user's message looks to the callers just like one that does not exist.
  if (!email.ok() || models::EventOwnerOfAccount(email.value.EmailAccountId) != as.KtlUserId()) return std::nullopt;
  return email.value;
}

// True when the stored data is marked "symmetric", or when it names both an encrypted data file
// and a password file; one file name alone is not enough. A message without stored data counts as
// not protected.
bool PasswordProtected(const models::KtlEmail& email) {
  auto data = models::GetKtlEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (!data.ok()) return false;
  return data.value.KtlApiEncryptedMessageType == "symmetric" ||
         (!data.value.EncryptedDataFileName.empty() && !data.value.PasswordDataFileName.empty());
}

}  // namespace

// Contacts and address-book entries are counted and listed together. The counting and the row
// query must cover the same set, or the page limits would not fit the rows.
void ContactsController::GetAll(framework::Context& ctx) {
  ListAnswer(
      ctx, [](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetTotalContactsIncludingAddressBook(me.Id, me.KtlId, p);
      },
      [](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetContactsIncludingAddressBook(me.Id, me.KtlId, p);
      },
      "totalContactsWithAddressBook");
}

void ContactsController::GetDeleted(framework::Context& ctx) {
  ListAnswer(
      ctx, [](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetTotalDeletedAddressBookContacts(me.Id, me.KtlId, p);
      },
      [](const models::KtlUser& me, const models::ContactParams& p) {
        return models::GetDeletedAddressBookContacts(me.Id, me.KtlId, p);
      },
      "TotalDeletedAddressBookContacts");
}

void ContactsController::GetFriends(framework::Context& ctx) { FetchContactsByType(ctx, "friend"); }
void ContactsController::GetInvited(framework::Context& ctx) { FetchContactsByType(ctx, "invited"); }
void ContactsController::GetNotInvited(framework::Context& ctx) { FetchContactsByType(ctx, "not-invited"); }
void ContactsController::GetRequested(framework::Context& ctx) { FetchContactsByType(ctx, "requested"); }
void ContactsController::GetBlocked(framework::Context& ctx) { FetchContactsByType(ctx, "blocked"); }

// The path's id goes to the service as it stands, with no local lookup, whereas the trust handlers
// first translate a local id into the contact's KtlId.
void ContactsController::GetOne(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetContact(tokens.Access, tokens.Refresh, id, status);
  as->StoreRenewed(reply.NewAccessToken);
  const auto* record = reply.Get<ktl_api_sdk::models::GenericContact>();
  // A 200 whose body does not hold a contact record is also handled as a failure, since there
  // would be nothing to send.
  if (status != 200 || !record) return WriteServiceFailure(ctx, status, reply);
  ctx.WriteJson(200, ServiceJson(*record));
}

void ContactsController::Put(framework::Context&) {}

// Submits a list of contacts in one service call. Nothing is sent until the whole list has been
// read and checked, so one invalid address stops the complete request. Success is 202, and the
// service's own answer is passed on.
void ContactsController::Post(framework::Context& ctx) {
  auto entries = IndexedEntries(ctx, "contacts");
  if (!entries.ok())
    return WriteError(ctx, 401, "validation_error", entries.err.message() + " Index out of range");
  if (entries.value.empty()) return WriteError(ctx, 401, "validation_error", "No contact found");
  ktl_api_sdk::request::List<ktl_api_sdk::request::Contact> contacts;
  for (auto& e : entries.value) {
    if (!ValidateRequest(ctx, ContactSubmitRequest{e["email"]})) return;
    ktl_api_sdk::request::Contact c;
    c.Email = e["email"];
    c.FirstName = e["first_name"];
    c.LastName = e["last_name"];
    contacts.push_back(std::move(c));
  }
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::SubmitContacts(tokens.Access, tokens.Refresh, contacts, status);
  LogServiceCall(*as, status == 202, "POST", "contacts/", reply, status);
  // Comes before the status check, so a refused submission asks for the delayed request too.
  DelayedContactRequest(as->KtlUserId(), kAfterContactChange);
  const auto* submitted = reply.Get<ktl_api_sdk::response::ContactSubmit>();
  if (status != 202 || !submitted) return WriteServiceFailure(ctx, status, reply);
  ctx.WriteJson(202, ServiceJson(*submitted));
}

// Takes a comma-separated list whose parts are handled in order. In "12,address_book_contact-7"
// the first part is contact 12, removed at the service and then locally, and the second is
// address-book entry 7. The first part that fails ends the request with 404; parts handled before
// it stay deleted.
void ContactsController::Delete(framework::Context& ctx) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.SetStatus(403);
  auto as = rest_api_auth::RequestUser(ctx);
  const std::string ids = ctx.Param("id");
  size_t start = 0;
  while (true) {
    size_t comma = ids.find(',', start);
    // After a trailing comma `start` equals the length of the text, which substr accepts and
    // answers with an empty part.
    const std::string part = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::string prefix = "address_book_contact-";
    if (auto at = part.find(prefix); at != std::string::npos) {
      base::logs::Info("deleting address book contact", part);
      std::string rest = part;
      // Cuts the prefix out, so "address_book_contact-7" leaves "7" to be parsed.
      rest.erase(at, prefix.size());
      auto removal = models::DeleteAddressBookContactForKtlUser(*me, *as, ParseIntParam(rest));
      base::logs::Info("addressBookContactDeletionStatusCode, err", removal.Status, removal.Err.message());
      if (removal.Err) {
        base::logs::Error("DeleteAddressBookContactForKtlUser error", removal.Err.message());
        return ctx.SetStatus(404);
      }
      if (removal.Status != 204) {
        base::logs::Error("DeleteAddressBookContactForKtlUser invalid status code", removal.Status);
        return ctx.SetStatus(404);
      }
      // This branch moves on by itself, because the code below it is for service contacts only.
      if (comma == std::string::npos) break;
      start = comma + 1;
      continue;
    }
    auto contact = ContactOf(*me, ParseIntParam(part));
    if (!contact) return ctx.SetStatus(404);
    // Tokens are fetched again for each contact, since the previous call may have renewed the
    // access token.
    const auto tokens = as->Tokens();
    int status = 0;
    auto result = ktl_api_sdk::api::DeleteContact(tokens.Access, tokens.Refresh, contact->KtlId, status);
    as->StoreRenewed(result.NewAccessToken);
    const std::string path = "contacts/" + std::to_string(contact->KtlId);
    if (status != 204) {
      lib::LogApiResponse("error", "DELETE", path, std::string(), status);
      return ctx.SetStatus(404);
    }
    // Reached only after the service answered 204, so a contact it refused to delete keeps its
    // local row.
    if (auto err = models::DeleteKtlUser(contact->Id))
      base::logs::Error("contact", contact->Id, "not deleted locally:", err.message());
    models::AfterDeleteKtlUser(contact->Id, contact->KtlId);
    lib::LogApiResponse("success", "DELETE", path, std::string(), status);
    // An address-book entry of that address shows as not invited again.
    if (auto err = models::MarkAddressBookContactTrackNotInvitedByPrimaryEmail(me->KtlId, contact->PrimaryEmailAddress))
      base::logs::Error("MarkAddressBookContactTrackNotInvitedByPrimaryEmail error", err.message());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  DelayedContactRequest(as->KtlUserId(), kAfterContactChange);
  // The answer carries fresh counters and the new total but no rows; these are counted after the
  // deletions so that they include their effect.
  auto params = ListParams(ctx, *me);
  nlohmann::json meta = Counters(params, *me);
  meta["total"] = models::GetTotalContactsIncludingAddressBook(me->Id, me->KtlId, params);
  ctx.WriteJson(201, {{"meta", meta}});
}

void ContactsController::TrustPartial(framework::Context& ctx) {
  ChangeTrust(ctx, "partial", "/trust_partial", ktl_api_sdk::api::SetPartialTrustOnContact);
}

void ContactsController::TrustFull(framework::Context& ctx) {
  ChangeTrust(ctx, "full", "/trust_full", ktl_api_sdk::api::SetFullTrustOnContact);
}

// Fetches one contact from the service and broadcasts the local row. The answer is 204 even when
// the fetch fails; 404 is left for an unknown contact or user.
void ContactsController::SyncIndividual(framework::Context& ctx) {
  auto me = RequestKtlUser(ctx);
  auto contact = me ? ContactOf(*me, ParseIntParam(ctx.Param("id"))) : std::nullopt;
  if (!contact) return ctx.SetStatus(404);
  auto as = rest_api_auth::RequestUser(ctx);
  (void)models::FetchSingleContact(*as, contact->KtlId);  // the broadcast below shows what it left
  // `contact` was read before the fetch, so the row is read again to broadcast its present state.
  // If it is gone, nothing is broadcast.
  auto row = models::GetKtlUserById(contact->Id);
  if (row.ok()) models::BroadcastContactResponse(as->KtlUserId(), row.value);
  ctx.SetStatus(204);
}

// Only queues the job and answers 204 without waiting for its result. A failure to queue is logged
// and does not change the answer.
void ContactsController::Sync(framework::Context& ctx) {
  tasks::CheckContactsTask job;
  job.Name = "CheckContacts Task";
  job.FetchInterval = 0;
  job.UserId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  if (auto err = tasker::MsgQPublishWithRetry(job, std::chrono::seconds(300), 5))
    base::logs::Error("CheckContactsTask not queued:", err.message());
  ctx.SetStatus(204);
}

void ContactsController::MutualContacts(framework::Context& ctx) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.SetStatus(404);
  const int64_t id = ParseIntParam(ctx.Param("id"));
  // Asking for the contacts one shares with oneself is refused with 401, before the contact lookup
  // could turn it into a 404.
  if (id == me->Id) return ctx.SetStatus(401);
  auto contact = ContactOf(*me, id);
  if (!contact) return ctx.SetStatus(404);
  std::string fingerprint;
  // A contact whose active key is not stored locally gets an empty fingerprint, not an error.
  if (auto key = models::GetPgpKeyById(contact->ActivePublicKeyId); key.ok()) fingerprint = key.value.Fingerprint;
  nlohmann::json mutual = nlohmann::json::array();
  for (const auto& m : models::GetMutualContacts(me->Id, contact->Id)) mutual.push_back(m);
  ctx.WriteJson(200, {{"mutual_contacts", mutual}, {"fingerprint", fingerprint}});
}

// Undoes the deletion mark of address-book entries by removing the track row kept for their
// address. The list is walked as in Delete, and the first entry or mark not found ends it with
// 404, with earlier parts already restored.
void ContactsController::RestoreAddressBookContact(framework::Context& ctx) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.SetStatus(404);
  const std::string ids = ctx.Param("id");
  const std::string prefix = "address_book_contact-";
  for (size_t start = 0;;) {
    size_t comma = ids.find(',', start);
    std::string part = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The prefix is optional here: "address_book_contact-7" and "7" both lead to entry 7.
    if (auto at = part.find(prefix); at != std::string::npos) part.erase(at, prefix.size());
    auto entry = models::GetAddressBookContactById(ParseIntParam(part));
    if (!entry.ok()) return ctx.SetStatus(404);
    // Only the request user's own marks of the address are taken away.
    auto track = models::GetAllAddressBookContactTrack(
        {{"KtlId", std::to_string(me->KtlId)}, {"PrimaryEmail", entry.value.PrimaryEmail}}, {}, {"Id"}, {"asc"}, 0, 1);
    if (!track.ok() || track.value.rows.empty()) return ctx.SetStatus(404);
    if (auto err = models::DeleteAddressBookContactTrack(track.value.rows.front().Id))
      base::logs::Error("DeleteAddressBookContactTrack error", err.message());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Built by hand rather than with ListParams, so the request's search keys do not narrow these
  // numbers. The total counts the entries that are still deleted.
  models::ContactParams params = {{"user_id", std::to_string(me->Id)}};
  nlohmann::json meta = Counters(params, *me);
  meta["total"] = models::GetTotalDeletedAddressBookContacts(me->Id, me->KtlId, params);
  ctx.WriteJson(201, {{"meta", meta}});
}

void ContactsController::Lookup(framework::Context& ctx) {
  // Address completion: the first rows only, whatever window the client asks.
  constexpr int64_t kLookupRows = 25;
  auto me = RequestKtlUser(ctx);
  nlohmann::json contacts = nlohmann::json::array();
  if (!me) return ctx.WriteJson(200, {{"contacts", contacts}});  // nobody to complete for
  auto params = ListParams(ctx, *me);
  size_t b = params["q"].find_first_not_of(' ');
  // For "  ann " the first non-space is at 2 and the last at 4, so three characters from 2 give
  // "ann". A text of spaces alone becomes empty and is answered with an empty list, without a
  // query.
  params["q"] = b == std::string::npos ? std::string() : params["q"].substr(b, params["q"].find_last_not_of(' ') - b + 1);
  if (params["q"].empty()) return ctx.WriteJson(200, {{"contacts", contacts}});
  params["limitstart"] = "0";
  params["limit"] = std::to_string(kLookupRows);
  for (const auto& row : models::LookupEmails(*me, params)) contacts.push_back(row);
  ctx.WriteJson(200, {{"contacts", contacts}});
}

// Tries the general key lookup first and then, for a reply, the message being answered. The answer
// is 1 for a key found by either way, 0 when there is none and no message is named, and 404 in the
// remaining cases.
void ContactsController::HasPublicKey(framework::Context& ctx) {
  const std::string address = ctx.Input("email");
  auto me = RequestKtlUser(ctx);
  if (address.empty() || !me) return ctx.SetStatus(404);
  auto as = rest_api_auth::RequestUser(ctx);
  auto found = models::GetPublicKeyByEmail(*me, *as, address);
  // The key is tested before the error, so a key that was found counts even if the lookup also
  // reported an error.
  if (!found.Key.empty()) return ctx.WriteJson(200, {{"has_public_key", 1}});
  if (found.Err) return ctx.SetStatus(404);
  if (ctx.Input("ktl_message_id").empty()) return ctx.WriteJson(200, {{"has_public_key", 0}});
  // A reply to a service-held message: the key stored with that recipient
  // on the message answered counts as found.
  auto parent = ParentOf(*as, ctx.Input("ktl_message_id"));
  if (!parent) return ctx.SetStatus(404);
  if (models::GetEmailRecipientInfo(*me, *as, &*parent, address).PublicKey.empty()) return ctx.SetStatus(404);
  ctx.WriteJson(200, {{"has_public_key", 1}});
}

// Checks the recipients of a whole message in up to three passes: keys from the general lookup,
// keys stored with the message being answered, then whatever is left. Each pass classifies only
// addresses not classified by an earlier one, so that its status is settled once.
void ContactsController::HasPublicKeys(framework::Context& ctx) {
  const std::string to = ctx.Input("to"), cc = ctx.Input("cc"), bcc = ctx.Input("bcc");
  const std::string ktlMessageId = ctx.Input("ktl_message_id");
  auto me = RequestKtlUser(ctx);
  // With no address or no user the answer is a plain false, without the lists per header.
  if ((to.empty() && cc.empty() && bcc.empty()) || !me) return ctx.WriteJson(200, {{"has_public_key", false}});
  std::string all;
  for (const std::string* part : {&to, &cc, &bcc})
    if (!part->empty()) all += (all.empty() ? "" : ",") + *part;
  base::logs::Info("allEmailAddresses", all);
  std::vector<std::string> addresses;
  for (size_t start = 0;;) {
    size_t comma = all.find(',', start);
    addresses.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto as = rest_api_auth::RequestUser(ctx);
  auto keys = models::GetPublicKeysByEmails(*me, *as, addresses);
  // A lookup error is only logged; the keys that did arrive are still used.
  if (keys.Err) base::logs::Error("public key lookup error has_public keys", keys.Err.message());
  base::logs::Info("len(emailsPublicKeyHash) has_public keys", keys.Keys.size());

  nlohmann::json lists = {{"to", nlohmann::json::array()}, {"cc", nlohmann::json::array()}, {"bcc", nlohmann::json::array()}};
  auto classify = [&](const std::string& address, const char* status) {
    nlohmann::json entry = {{"email_address", address}, {"ktl_user_status", status}};
    // A plain substring test on the raw texts, so one address can be listed
    // under several headers.
    if (to.find(address) != std::string::npos) lists["to"].push_back(entry);
    if (cc.find(address) != std::string::npos) lists["cc"].push_back(entry);
    if (bcc.find(address) != std::string::npos) lists["bcc"].push_back(entry);
  };
  for (const auto& a : addresses)
    if (keys.Keys.count(a)) classify(a, "friend");
  if (keys.Keys.size() == addresses.size())
    return ctx.WriteJson(200, {{"has_public_key", true}, {"email_addresses_data", lists}});

  // Becomes true when the message answered is password protected and every address asked about was
  // among its recipients. Such a reply can go ahead without public keys.
  bool sameRecipients = false;
  if (auto parent = ParentOf(*as, ktlMessageId)) {
    const bool locked = PasswordProtected(*parent);
    std::set<std::string> recipients;
    if (locked)
      for (const auto& r : models::GetEmailRecipientsByMessageId(parent->MessageId)) recipients.insert(r.EmailAddress);
    size_t count = 0;
    for (const auto& a : addresses) {
      // Must stand before the `continue`, so that addresses with a key are counted as well. For
      // three addresses that were all recipients the count is 3 and matches; with one newcomer it
      // is 2 and does not. Former recipients who are left out now make no difference.
      if (locked) count += recipients.count(a);
      if (keys.Keys.count(a)) continue;
      // The key stored with this recipient on the message answered.
      auto stored = models::GetEmailRecipientInfoForParentKtlEmail(&*parent, a);
      if (stored.PublicKey.empty()) continue;
      // Entered among the found keys, so that the last pass skips this address and the final
      // comparison counts it.
      keys.Keys[a] = stored.PublicKey;
      classify(a, "friend");
    }
    sameRecipients = locked && count == addresses.size();
    base::logs::Info("len(emailsPublicKeyHash) has_public keys for ktlMessageId", ktlMessageId, keys.Keys.size());
    if (locked) base::logs::Info("symmetricParentEmailHasSameRecipients", sameRecipients);
  }
  // The addresses still without a key. They appear as "friend" when the protected message had the
  // same recipients, and as "non_ktl" otherwise.
  for (const auto& a : addresses)
    if (!keys.Keys.count(a)) classify(a, sameRecipients ? "friend" : "non_ktl");
  base::logs::Info("totalEmailAddress", addresses.size());
  ctx.WriteJson(200, {{"has_public_key", keys.Keys.size() == addresses.size() || sameRecipients},
                      {"email_addresses_data", lists}});
}

}  // namespace controllers

#pragma once
// /api/contacts: the user's secure contacts. Every handler acts for the
// request's own user; an action on a contact id takes only a contact of that
// user (never the user's own row): anything else is 404 and reaches neither
// the service nor the store. Service tokens renewed during a call are stored
// whatever the call's outcome.
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct ContactSubmitRequest {
  std::string Email;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Email", Email, "Email;Required"}}; }
};

struct ContactsController {
  // The kind lists: {"contacts": the page, "meta": counters, total and the
  // page window of "page" (pages of the contact page size)}.
  static void GetFriends(framework::Context& ctx);
  // The same over the contacts merged with the address book, and over the
  // address-book entries the user removed.
  static void GetAll(framework::Context& ctx);
  static void GetDeleted(framework::Context& ctx);
  static void GetInvited(framework::Context& ctx);
  static void GetNotInvited(framework::Context& ctx);
  static void GetRequested(framework::Context& ctx);
  static void GetBlocked(framework::Context& ctx);
  // The service's record of a contact by its service id.
  static void GetOne(framework::Context& ctx);
  // Writes nothing.
  static void Put(framework::Context& ctx);
  // contacts[N][email|first_name|last_name] submitted to the service.
  static void Post(framework::Context& ctx);
  // Comma-separated contact ids and address-book entries
  // ("address_book_contact-N"), in order, stopping at the first failure.
  static void Delete(framework::Context& ctx);
  static void TrustPartial(framework::Context& ctx);
  static void TrustFull(framework::Context& ctx);
  static void SyncIndividual(framework::Context& ctx);
  static void Sync(framework::Context& ctx);
  static void MutualContacts(framework::Context& ctx);
  // Comma-separated address-book entries: the user's removal marks of
  // their addresses are taken away; 201 {"meta"} with the removed total.
  static void RestoreAddressBookContact(framework::Context& ctx);
  // "q": {"contacts": the first 25 addresses the user can write to that
  // match}; a blank "q" lists none.
  static void Lookup(framework::Context& ctx);
  // "email": {"has_public_key": 1 or 0}; 404 when the lookup failed.
  static void HasPublicKey(framework::Context& ctx);
  // "to", "cc", "bcc" (comma-separated), "ktl_message_id": whether every
  // address has a key, and each address classified per list.
  static void HasPublicKeys(framework::Context& ctx);
  // The address-book permission (contacts_address_book.cpp), each answering
  // {"result": integer}: a forced read and import of the book now (-1, 0 or
  // 1); the stored decision (0 before any); an OAuth grant from
  // "oauth_service" and "oauth_code" (422 when either is missing; a failed
  // exchange still stores the permission as allowed and answers 0).
  static void GetAddressBook(framework::Context& ctx);
  static void GetAddressBookStatus(framework::Context& ctx);
  static void ImportOauthContacts(framework::Context& ctx);
};

}  // namespace controllers

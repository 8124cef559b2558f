/*
 * Describes people, their keys and their trust counts as plain structs whose Fields() lists drive
 * both reading and writing in json_mapping.h. A KtlUser holds further KtlUser values in Invites
 * and MutualContacts, and a GenericContact holds KtlUser values too, so the JSON code recurses
 * through them and copying one record duplicates the whole tree below it. Only members named in
 * Fields() take part: one added to a struct but not to its list is neither read nor written.
 */
#pragma once
// The service's shared records: its account record, key record, contact record.
#include <cstdint>
#include <string>
#include <vector>

#include "ktl_api_sdk/json_mapping.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::models {

using json::F;

// A fraction such as 2.5, or 9223372036854775808 (one above the int64_t maximum), is not read and
// leaves the count at 0, just as a missing key does.
struct TrustStats {
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("fully_trusted_by", &TrustStats::FullyTrustedBy),
                           F("partially_trusts", &TrustStats::PartiallyTrusts),
                           F("fully_trusts", &TrustStats::FullyTrusts));
  }
  bool operator==(const TrustStats&) const = default;
};

// A linked social profile ("verification link").
struct SocialMediaSite {
  // 0 also stands for a missing id; request::SocialMediaSite, the form that is sent, has no id.
  int64_t Id = 0;
  std::string SiteType;
  std::string ProfileUrl;
  static constexpr auto Fields() {
    return std::make_tuple(F("id", &SocialMediaSite::Id), F("site_type", &SocialMediaSite::SiteType),
                           F("profile_url", &SocialMediaSite::ProfileUrl));
  }
  bool operator==(const SocialMediaSite&) const = default;
};

// The service's key record.
struct PgpKey {
  int64_t Id = 0;
  bool Active = false;
  std::string KeyType;  // "public" or "private"
  std::string Purpose;
  std::string KeyId;
  std::string Content;  // armored; a private key is passphrase-locked
  int64_t TimeToLive = 0;
  std::string UploadedAt;
  static constexpr auto Fields() {
    using T = PgpKey;
    return std::make_tuple(F("id", &T::Id), F("active", &T::Active), F("key_type", &T::KeyType),
                           F("purpose", &T::Purpose), F("key_id", &T::KeyId), F("content", &T::Content),
                           F("time_to_live", &T::TimeToLive), F("uploaded_at", &T::UploadedAt));
  }
  // Compares the texts as they are, so the same key armored with different line breaks counts as
  // different.
  bool operator==(const PgpKey&) const = default;
};

// The service's account record; contacts and invitations nest it in itself.
struct KtlUser {
  int64_t Id = 0;
  // Without the trailing underscore this member would hide the class name, which Invites and
  // MutualContacts below need as their element type.
  bool KtlUser_ = false;  // JSON "ktl_user": the person has an account at the service
  std::string ServiceId;
  response::Avatar Avatar;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;
  std::string PrimaryEmailAddress;
  std::vector<response::EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string AcceptedAt;
  std::string BlockedAt;
  std::string RequestedAt;
  std::vector<PgpKey> PgpKeys;
  // A list of lists: [[{"id":1}],[]] gives two groups, of one and zero users. An outer element
  // that is not an array still adds an empty group.
  std::vector<std::vector<KtlUser>> Invites;
  TrustStats Trusted;
  std::string TrustLevel;
  // Each step down this list adds two levels of JSON nesting (array and object), a step through
  // Invites three; json::Decode gives the empty record once a body exceeds kMaxNesting.
  std::vector<KtlUser> MutualContacts;
  std::vector<SocialMediaSite> VerificationLinks;
  bool Otp = false;  // two-factor authentication is on

  static constexpr auto Fields() {
    using T = KtlUser;
    return std::make_tuple(
        F("id", &T::Id), F("ktl_user", &T::KtlUser_), F("service_id", &T::ServiceId), F("avatar_urls", &T::Avatar),
        F("first_name", &T::FirstName), F("last_name", &T::LastName), F("company_name", &T::CompanyName),
        F("status", &T::Status), F("primary_email_address", &T::PrimaryEmailAddress), F("emails", &T::Emails),
        F("invited_at", &T::InvitedAt), F("expires_at", &T::ExpiresAt), F("accepted_at", &T::AcceptedAt),
        F("blocked_at", &T::BlockedAt), F("requested_at", &T::RequestedAt), F("keys", &T::PgpKeys),
        F("invites", &T::Invites), F("trusted", &T::Trusted), F("trust_level", &T::TrustLevel),
        F("mutual_contacts", &T::MutualContacts), F("verification_links", &T::VerificationLinks),
        F("otp", &T::Otp));
  }

  // "First Last" when either name is set (a missing half leaves its blank),
  // else the primary address.
  std::string FullName() const {
    // With only a first name "Ann" the result is "Ann " with a trailing space; with only a last
    // name "Lee" it is " Lee".
    if (!FirstName.empty() || !LastName.empty()) return FirstName + " " + LastName;
    return PrimaryEmailAddress;
  }
};

// The service's record of one contact.
struct GenericContact {
  int64_t Id = 0;
  bool KtlUser = false;
  std::string ServiceId;
  response::Avatar Avatar;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;
  // The address is under "email" here but under "primary_email_address" in KtlUser, so the two
  // records cannot be decoded from each other's JSON without losing it.
  std::string Email;
  std::vector<response::EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string RequestedAt;
  std::string BlockedAt;
  std::string AcceptedAt;
  std::vector<PgpKey> PgpKeys;
  TrustStats Trusted;
  std::string TrustLevel;
  // ("KtlUser" names the flag above inside this record.)
  std::vector<models::KtlUser> MutualContacts;
  std::vector<SocialMediaSite> VerificationLinks;

  static constexpr auto Fields() {
    using T = GenericContact;
    return std::make_tuple(
        F("id", &T::Id), F("ktl_user", &T::KtlUser), F("service_id", &T::ServiceId), F("avatar_urls", &T::Avatar),
        F("first_name", &T::FirstName), F("last_name", &T::LastName), F("company_name", &T::CompanyName),
        F("status", &T::Status), F("email", &T::Email), F("emails", &T::Emails), F("invited_at", &T::InvitedAt),
        F("expires_at", &T::ExpiresAt), F("requested_at", &T::RequestedAt), F("blocked_at", &T::BlockedAt),
        F("accepted_at", &T::AcceptedAt), F("keys", &T::PgpKeys), F("trusted", &T::Trusted),
        F("trust_level", &T::TrustLevel), F("mutual_contacts", &T::MutualContacts),
        F("verification_links", &T::VerificationLinks));
  }
};

template <json::Record T>
json::OrderedJson ToJson(const T& v) {
  return json::Write(v);
}

}  // namespace ktl_api_sdk::models

/*
 * Defines the bodies of outgoing calls as nested structs that json::Write turns into ordered JSON
 * by walking each Fields() list. A message record holds its recipients, its text and its
 * attachments as separate parts, and the writer descends through them. Nothing is validated on the
 * way: a member left alone goes out with its default, so the caller must fill what the service
 * needs before encoding.
 */
#pragma once
// Request records the client sends. Members go out in the order listed, every
// member always present: empty texts as "", lists the caller never filled as
// null, lists filled with nothing as [] (see json::List).
#include <cstdint>
#include <string>
#include <vector>

#include "ktl_api_sdk/json_mapping.h"

namespace ktl_api_sdk::request {

using json::F;
// Contacts and Invites below each have a member called List that hides this alias, which is why
// they spell the type request::List.
template <class T>
using List = json::List<T>;

// The registration of this installation. Sent as text pairs, not as a record.
struct Installation {
  // With no Fields(), this struct does not satisfy json::Record, so ToJson does not accept it.
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  int64_t UserId = 0;  // sent only when greater than 0
  std::string TimeZone;
  std::string Os;
  std::string OsVersion;
};

struct SocialMediaSite {
  std::string SiteType;
  std::string ProfileUrl;
  static constexpr auto Fields() {
    return std::make_tuple(F("site_type", &SocialMediaSite::SiteType), F("profile_url", &SocialMediaSite::ProfileUrl));
  }
};

// A TimeToLive that was never set is still sent, as 0.
struct UploadPgpKey {
  std::string KeyType;
  std::string KeyId;
  std::string Content;
  std::string Purpose;
  int64_t TimeToLive = 0;
  std::string DeviceId;
  static constexpr auto Fields() {
    using T = UploadPgpKey;
    return std::make_tuple(F("key_type", &T::KeyType), F("key_id", &T::KeyId), F("content", &T::Content),
                           F("purpose", &T::Purpose), F("time_to_live", &T::TimeToLive), F("device_id", &T::DeviceId));
  }
};

// Both keys go out each time: a caller that sets only TimeToLive also sends "content" as "". The
// record holds no key id, so it does not say which key it is for.
struct UpdatePgpKey {
  std::string Content;
  int64_t TimeToLive = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("content", &UpdatePgpKey::Content), F("time_to_live", &UpdatePgpKey::TimeToLive));
  }
};

struct EmailServer {
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  // Not range-checked here; an unset port goes out as 0.
  int64_t Port = 0;
  std::string Username;
  static constexpr auto Fields() {
    using T = EmailServer;
    return std::make_tuple(F("email", &T::Email), F("server_type", &T::ServerType), F("hostname", &T::Hostname),
                           F("ssl_level", &T::SslLevel), F("port", &T::Port), F("username", &T::Username));
  }
};

struct Contact {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  static constexpr auto Fields() {
    return std::make_tuple(F("email", &Contact::Email), F("first_name", &Contact::FirstName),
                           F("last_name", &Contact::LastName), F("company_name", &Contact::CompanyName));
  }
};

// Wraps the list in an object, since the body is not a bare array. An untouched List gives
// {"contacts":null}, List::Empty() gives {"contacts":[]}.
struct Contacts {
  request::List<Contact> List;
  static constexpr auto Fields() { return std::make_tuple(F("contacts", &Contacts::List)); }
};

// The same shape as Contacts with the same element type; only the key differs, so the two are not
// interchangeable.
struct Invites {
  request::List<Contact> List;
  static constexpr auto Fields() { return std::make_tuple(F("invites", &Invites::List)); }
};

// ---- messages handed to the service ----
struct EncryptedEmailRecipient {
  std::string Email;
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(F("email", &EncryptedEmailRecipient::Email), F("name", &EncryptedEmailRecipient::Name));
  }
};

// Bare addresses of the recipients whose keys the sender holds as verified.
struct EncryptedEmailVerifiedRecipients {
  // Nothing here checks that an address in these lists also appears in the plain lists of
  // EncryptedEmailRecipients; the caller keeps them in step.
  List<std::string> To;
  List<std::string> Cc;
  List<std::string> Bcc;
  static constexpr auto Fields() {
    using T = EncryptedEmailVerifiedRecipients;
    return std::make_tuple(F("to", &T::To), F("cc", &T::Cc), F("bcc", &T::Bcc));
  }
};

// The "verified" object is present even when nobody is verified: a default record gives
// {"to":null,"cc":null,"bcc":null,"verified":{"to":null,"cc":null,"bcc":null}}.
struct EncryptedEmailRecipients {
  List<EncryptedEmailRecipient> To;
  List<EncryptedEmailRecipient> Cc;
  List<EncryptedEmailRecipient> Bcc;
  EncryptedEmailVerifiedRecipients Verified;
  static constexpr auto Fields() {
    using T = EncryptedEmailRecipients;
    return std::make_tuple(F("to", &T::To), F("cc", &T::Cc), F("bcc", &T::Bcc), F("verified", &T::Verified));
  }
  // Tests for entries, not for filled(): a verified list filled with nothing counts the same as
  // one never filled.
  bool HasVerified() const { return !Verified.To.empty() || !Verified.Cc.empty() || !Verified.Bcc.empty(); }
};

struct EncryptedEmailAttachment {
  std::string Filename;
  // Raw bytes must not be put here: json::Encode replaces whatever is not UTF-8 with U+FFFD, which
  // would destroy a binary file. Base64 is plain ASCII and passes unchanged.
  std::string Content;  // the bytes in Base64
  std::string Identifier;
  bool IsPassword = false;  // the attachment carrying the message's password file
  static constexpr auto Fields() {
    using T = EncryptedEmailAttachment;
    return std::make_tuple(F("filename", &T::Filename), F("content", &T::Content), F("identifier", &T::Identifier),
                           F("is_password", &T::IsPassword));
  }
  // Content decoded as standard padded Base64; empty text when it is not valid in that form.
  std::string Base64DecodedContent() const;
};

struct EncryptedEmailMessage {
  std::string Subject;
  std::string Body;
  List<EncryptedEmailAttachment> Attachments;
  static constexpr auto Fields() {
    using T = EncryptedEmailMessage;
    return std::make_tuple(F("subject", &T::Subject), F("body", &T::Body), F("attachments", &T::Attachments));
  }
};

struct EncryptedEmail {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailMessage Message;
  // Goes into the JSON as it stands, so the encoded text of this record is as secret as the
  // passphrase itself.
  std::string Passphrase;
  std::string PassphraseHint;
  std::string ExpirationTime;
  std::string MessageType;
  static constexpr auto Fields() {
    using T = EncryptedEmail;
    return std::make_tuple(F("from", &T::From), F("recipients", &T::Recipients), F("message", &T::Message),
                           F("passphrase", &T::Passphrase), F("passphrase_hint", &T::PassphraseHint),
                           F("expiration_time", &T::ExpirationTime), F("message_type", &T::MessageType));
  }
  // Whether one of the verified lists (not the plain recipient lists) holds an entry.
  bool HasVerifiedRecipient() const { return Recipients.HasVerified(); }
};

// The keys "encrypted-body" and "encrypted-attachments" use hyphens, unlike "body" and
// "attachments" in EncryptedEmailMessage, so they cannot be derived from the usual underscore
// pattern.
struct EncryptedEmailReplyMessage {
  std::string Subject;
  std::string EncryptedBody;
  List<EncryptedEmailAttachment> EncryptedAttachments;
  static constexpr auto Fields() {
    using T = EncryptedEmailReplyMessage;
    return std::make_tuple(F("subject", &T::Subject), F("encrypted-body", &T::EncryptedBody),
                           F("encrypted-attachments", &T::EncryptedAttachments));
  }
};

struct EncryptedEmailReplyToData {
  // Has no default: the caller must set it, or "type" goes out as "".
  std::string Type;  // "encrypted-emails"
  std::string SerialNum;
  static constexpr auto Fields() {
    return std::make_tuple(F("type", &EncryptedEmailReplyToData::Type),
                           F("serial_num", &EncryptedEmailReplyToData::SerialNum));
  }
};

struct EncryptedEmailReplyTo {
  EncryptedEmailReplyToData Data;
  static constexpr auto Fields() { return std::make_tuple(F("data", &EncryptedEmailReplyTo::Data)); }
};

// One of three nested wrappers that together give
// {"relationships":{"reply-to":{"data":{"type":"encrypted-emails","serial_num":"..."}}}} inside a
// reply.
struct EncryptedEmailRelationShip {
  EncryptedEmailReplyTo ReplyTo;
  static constexpr auto Fields() { return std::make_tuple(F("reply-to", &EncryptedEmailRelationShip::ReplyTo)); }
};

// Unlike EncryptedEmail, a reply has no passphrase, hint, expiration time or message type; it
// points at the message it answers through Relationships.
struct EncryptedEmailReply {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailReplyMessage Message;
  EncryptedEmailRelationShip Relationships;
  static constexpr auto Fields() {
    using T = EncryptedEmailReply;
    return std::make_tuple(F("from", &T::From), F("recipients", &T::Recipients), F("message", &T::Message),
                           F("relationships", &T::Relationships));
  }
  bool HasVerifiedRecipient() const { return Recipients.HasVerified(); }
};

// Bytes that are not UTF-8 are still unchanged in the result, and a plain dump() of it would throw
// on them; json::Encode is the path that replaces them.
template <json::Record T>
json::OrderedJson ToJson(const T& v) {
  return json::Write(v);
}

}  // namespace ktl_api_sdk::request

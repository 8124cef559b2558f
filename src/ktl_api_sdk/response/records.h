/*
 * Gives each reply of the service a plain struct that json::Decode fills by walking its Fields()
 * list, descending into nested records and lists, and that ToJson walks again to write. Because
 * reading is lenient, a default can mean that a key was absent, null or of the wrong type as well
 * as a real 0, false or empty text, and the record does not tell these apart. Lists are
 * std::vector here, so an empty one is written as [], whereas an unfilled request list is written
 * as null.
 */
#pragma once
// Records the service sends back.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ktl_api_sdk/json_mapping.h"
#include "ktl_api_sdk/response/access_token.h"

namespace ktl_api_sdk::response {

using json::F;

// The user's avatar addresses. `small` is a number, the others texts.
struct Avatar {
  std::string Default;
  std::string Thumb;
  // A "small" sent as text leaves this at 0, and a number under one of the other keys leaves that
  // text empty.
  int64_t Small = 0;
  std::string Medium;
  std::string Original;
  static constexpr auto Fields() {
    return std::make_tuple(F("default", &Avatar::Default), F("thumb", &Avatar::Thumb), F("small", &Avatar::Small),
                           F("medium", &Avatar::Medium), F("original", &Avatar::Original));
  }
  bool operator==(const Avatar&) const = default;
};

// The service's record of one mail server of an address.
struct EmailServer {
  // The id comes on top of the six members that request::EmailServer sends; both records use the
  // same keys for those six.
  int64_t Id = 0;
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  // Taken as received, without a range check: 70000 would be stored as it is.
  int64_t Port = 0;
  std::string Username;
  static constexpr auto Fields() {
    return std::make_tuple(F("id", &EmailServer::Id), F("email", &EmailServer::Email),
                           F("server_type", &EmailServer::ServerType), F("hostname", &EmailServer::Hostname),
                           F("ssl_level", &EmailServer::SslLevel), F("port", &EmailServer::Port),
                           F("username", &EmailServer::Username));
  }
  bool operator==(const EmailServer&) const = default;
};

// One e-mail address registered to the account.
struct EmailAccount {
  int64_t Id = 0;
  // Nothing here ensures that exactly one address of an account is primary; code that looks for it
  // must cope with none or several.
  bool Primary = false;
  std::string Address;
  std::string Personal;
  // Has as many entries as the JSON array, since an element that is not an object becomes a
  // default server: [{"id":7},5] gives two, the second with Id 0.
  std::vector<EmailServer> Email_servers;
  static constexpr auto Fields() {
    return std::make_tuple(F("id", &EmailAccount::Id), F("primary", &EmailAccount::Primary),
                           F("address", &EmailAccount::Address), F("personal", &EmailAccount::Personal),
                           F("email_servers", &EmailAccount::Email_servers));
  }
  bool operator==(const EmailAccount&) const = default;
};

struct EmailCheckResponse {
  // A reply that could not be read also gives false, so an address counts as taken unless the
  // service clearly said otherwise.
  bool Free = false;  // the address is not yet taken
  static constexpr auto Fields() { return std::make_tuple(F("free", &EmailCheckResponse::Free)); }
  bool operator==(const EmailCheckResponse&) const = default;
};

// The service's record of an installation of this program.
struct Installation {
  // The service's counterpart of request::Installation, with an id and channels added; the Os and
  // OsVersion that the request record holds have no member here.
  int64_t Id = 0;
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  // 0 when the reply names no user.
  int64_t UserId = 0;
  std::string TimeZone;
  // An element that is not text becomes an empty entry instead of being dropped: ["a",3] gives "a"
  // and "".
  std::vector<std::string> Channels;
  static constexpr auto Fields() {
    using T = Installation;
    return std::make_tuple(F("id", &T::Id), F("device_id", &T::DeviceId), F("app_identifier", &T::AppIdentifier),
                           F("app_name", &T::AppName), F("app_version", &T::AppVersion),
                           F("device_type", &T::DeviceType), F("device_token", &T::DeviceToken),
                           F("locale_identifier", &T::LocaleIdentifier), F("api_version", &T::ApiVersion),
                           F("user_id", &T::UserId), F("time_zone", &T::TimeZone), F("channels", &T::Channels));
  }
  bool operator==(const Installation&) const = default;
};

// ToJson writes the token like any other member, so its output must be kept out of traces too. An
// empty Token means that the reply held none that could be read.
struct OneTimeToken {
  int64_t Id = 0;
  std::string Token;  // goes into the dashboard link; never traced
  static constexpr auto Fields() { return std::make_tuple(F("id", &OneTimeToken::Id), F("token", &OneTimeToken::Token)); }
  bool operator==(const OneTimeToken&) const = default;
};

struct TwoFAEnableResponse {
  // Also false when the reply could not be read, so false alone does not show that the service
  // refused.
  bool OtpEnabled = false;
  static constexpr auto Fields() { return std::make_tuple(F("otp_enabled", &TwoFAEnableResponse::OtpEnabled)); }
  bool operator==(const TwoFAEnableResponse&) const = default;
};

struct PgpKeyExists {
  // False can mean an unreadable reply as well as a missing key, so it is no proof that the
  // service lacks the key.
  bool Exists = false;
  static constexpr auto Fields() { return std::make_tuple(F("exists", &PgpKeyExists::Exists)); }
  bool operator==(const PgpKeyExists&) const = default;
};

// ---- mail-provider catalogue ----
struct EmailProviderInstruction {
  // This record and the other catalogue records with times have no ==: json::Timestamp defines
  // none, so a defaulted comparison would be deleted.
  int64_t Id = 0;
  // Kept as received; nothing here compares it with the Id of the provider record that holds the
  // instruction.
  int64_t EmailProviderProviderId = 0;
  std::string DeviceType;
  std::string ServerType;
  std::string Content;
  // Text that is not an RFC 3339 time is dropped: "yesterday" leaves IsZero() true and is written
  // back as "".
  json::Timestamp CreatedAt;
  json::Timestamp UpdatedAt;
  static constexpr auto Fields() {
    using T = EmailProviderInstruction;
    return std::make_tuple(F("id", &T::Id), F("email_provider_provider_id", &T::EmailProviderProviderId),
                           F("device_type", &T::DeviceType), F("server_type", &T::ServerType),
                           F("content", &T::Content), F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt));
  }
};

struct EmailProviderProvider {
  int64_t Id = 0;
  std::string Name;
  bool Popular = false;
  json::Timestamp CreatedAt;
  json::Timestamp UpdatedAt;
  // Instructions are nested inside the provider, while its domains and servers sit beside it in
  // EmailProvider.
  std::vector<EmailProviderInstruction> Instructions;
  static constexpr auto Fields() {
    using T = EmailProviderProvider;
    return std::make_tuple(F("id", &T::Id), F("name", &T::Name), F("popular", &T::Popular),
                           F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt),
                           F("instructions", &T::Instructions));
  }
};

struct EmailProviderDomain {
  int64_t Id = 0;
  int64_t EmailProviderProviderId = 0;
  std::string Name;
  json::Timestamp CreatedAt;
  json::Timestamp UpdatedAt;
  static constexpr auto Fields() {
    using T = EmailProviderDomain;
    return std::make_tuple(F("id", &T::Id), F("email_provider_provider_id", &T::EmailProviderProviderId),
                           F("name", &T::Name), F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt));
  }
};

struct EmailProviderServer {
  int64_t Id = 0;
  int64_t EmailProviderProviderId = 0;
  std::string ServerType;
  std::string Host;
  int64_t Port = 0;
  std::string SocketType;
  // One text despite the plural name, as is Usernames; a JSON array under either key would leave
  // the member empty.
  std::string Authentications;
  std::string Usernames;
  json::Timestamp CreatedAt;
  json::Timestamp UpdatedAt;
  static constexpr auto Fields() {
    using T = EmailProviderServer;
    return std::make_tuple(F("id", &T::Id), F("email_provider_provider_id", &T::EmailProviderProviderId),
                           F("server_type", &T::ServerType), F("host", &T::Host), F("port", &T::Port),
                           F("socket_type", &T::SocketType), F("authentications", &T::Authentications),
                           F("usernames", &T::Usernames), F("created_at", &T::CreatedAt),
                           F("updated_at", &T::UpdatedAt));
  }
};

// Brings one provider together with its domains and servers. The three keys are read
// independently, so a reply without "provider" still fills Domains and Servers and leaves
// Provider.Id at 0.
struct EmailProvider {
  EmailProviderProvider Provider;
  std::vector<EmailProviderDomain> Domains;
  std::vector<EmailProviderServer> Servers;
  static constexpr auto Fields() {
    return std::make_tuple(F("provider", &EmailProvider::Provider), F("domains", &EmailProvider::Domains),
                           F("servers", &EmailProvider::Servers));
  }
};

// ---- contacts ----
struct ContactSubmit {
  // 0 is also the result of an unreadable reply. Nothing in the record says which entries were
  // left out when the number is lower than the number sent.
  int64_t Submitted = 0;  // entries the service took
  static constexpr auto Fields() { return std::make_tuple(F("submitted", &ContactSubmit::Submitted)); }
  bool operator==(const ContactSubmit&) const = default;
};

// ---- messages held encrypted by the service ----
struct EncryptedEmailSend {
  std::string Subject;
  // request::EncryptedEmailReplyToData has a member under the same key, "serial_num", to name the
  // message being answered.
  std::string SerialNum;
  // A number here, unlike the "recipients" object of the list item and the details; an object
  // under this key would leave it at 0.
  int64_t Recipients = 0;
  std::string Status;
  std::string ExpirationTime;
  bool HasAttachment = false;
  static constexpr auto Fields() {
    using T = EncryptedEmailSend;
    return std::make_tuple(F("subject", &T::Subject), F("serial_num", &T::SerialNum), F("recipients", &T::Recipients),
                           F("status", &T::Status), F("expiration_time", &T::ExpirationTime),
                           F("has_attachment", &T::HasAttachment));
  }
  bool operator==(const EncryptedEmailSend&) const = default;
};

// The address comes wrapped as {"email":"..."}; a bare text in place of the object leaves Email
// empty.
struct Mailbox {
  std::string Email;
  static constexpr auto Fields() { return std::make_tuple(F("email", &Mailbox::Email)); }
  bool operator==(const Mailbox&) const = default;
};

struct EncryptedEmailSender {
  std::string Name;
  std::string Email;
  // The key is "public-key" with a hyphen, here and in EncryptedEmailRecipient; "public_key" would
  // not be found.
  std::string PublicKey;
  static constexpr auto Fields() {
    return std::make_tuple(F("name", &EncryptedEmailSender::Name), F("email", &EncryptedEmailSender::Email),
                           F("public-key", &EncryptedEmailSender::PublicKey));
  }
  bool operator==(const EncryptedEmailSender&) const = default;
};

// Unlike the request record of the same name, this one reports a status and a public key for each
// recipient.
struct EncryptedEmailRecipient {
  std::string Name;
  std::string Email;
  std::string Status;
  std::string PublicKey;
  static constexpr auto Fields() {
    using T = EncryptedEmailRecipient;
    return std::make_tuple(F("name", &T::Name), F("email", &T::Email), F("status", &T::Status),
                           F("public-key", &T::PublicKey));
  }
  bool operator==(const EncryptedEmailRecipient&) const = default;
};

// Has no counterpart to the "verified" lists of the request; such a key in the reply would be
// ignored.
struct EncryptedEmailRecipients {
  std::vector<EncryptedEmailRecipient> To;
  std::vector<EncryptedEmailRecipient> Cc;
  std::vector<EncryptedEmailRecipient> Bcc;
  static constexpr auto Fields() {
    return std::make_tuple(F("to", &EncryptedEmailRecipients::To), F("cc", &EncryptedEmailRecipients::Cc),
                           F("bcc", &EncryptedEmailRecipients::Bcc));
  }
  bool operator==(const EncryptedEmailRecipients&) const = default;
};

struct EncryptedEmailMessage {
  std::string Body;
  // Takes a value of whatever JSON type. The default is JSON null, so an absent key and an
  // explicit null look the same, and both are written as null.
  json::Json Attachment;  // held as it comes; nothing interprets it
  // Texts here, whereas the request sends attachment objects; an object in this array would become
  // an empty text.
  std::vector<std::string> Attachments;
  std::string PasswordAttachment;  // where the message's password file is downloaded from
  static constexpr auto Fields() {
    using T = EncryptedEmailMessage;
    return std::make_tuple(F("body", &T::Body), F("attachment", &T::Attachment), F("attachments", &T::Attachments),
                           F("password_attachment", &T::PasswordAttachment));
  }
};

struct EncryptedEmailListItem {
  int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  // Both times of a list item are kept word for word, even when they are not valid times, whereas
  // EncryptedEmailDetails parses the same keys into json::Timestamp.
  std::string TimeSent;
  std::string ExpirationTime;
  bool HasAttachment = false;
  // The type is qualified because the member's name hides it inside the struct.
  response::Mailbox Mailbox;
  int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipients Recipients;
  static constexpr auto Fields() {
    using T = EncryptedEmailListItem;
    return std::make_tuple(F("id", &T::Id), F("subject", &T::Subject), F("status", &T::Status),
                           F("serial_num", &T::SerialNum), F("time_sent", &T::TimeSent),
                           F("expiration_time", &T::ExpirationTime), F("has_attachment", &T::HasAttachment),
                           F("mailbox", &T::Mailbox), F("imap_synch_id", &T::ImapSynchId), F("sender", &T::Sender),
                           F("recipients", &T::Recipients));
  }
};

struct EncryptedEmailDetails {
  int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  // Gives seconds with the zone applied, so times from different zones can be compared by Unix.
  // Check IsZero() first, because an absent or unreadable time leaves Unix at 0, which is also the
  // epoch.
  json::Timestamp TimeSent;
  json::Timestamp ExpirationTime;
  bool HasAttachment = false;
  response::Mailbox Mailbox;
  int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipients Recipients;
  // The part that a list item lacks: body and attachments are present only in the details record.
  EncryptedEmailMessage Message;
  static constexpr auto Fields() {
    using T = EncryptedEmailDetails;
    return std::make_tuple(F("id", &T::Id), F("subject", &T::Subject), F("status", &T::Status),
                           F("serial_num", &T::SerialNum), F("time_sent", &T::TimeSent),
                           F("expiration_time", &T::ExpirationTime), F("has_attachment", &T::HasAttachment),
                           F("mailbox", &T::Mailbox), F("imap_synch_id", &T::ImapSynchId), F("sender", &T::Sender),
                           F("recipients", &T::Recipients), F("message", &T::Message));
  }
};

// ---- notifications ----
struct NotificationData {
  // Read from the key "type", not from one matching the member's name.
  std::string NotificationType;
  std::string Name;
  int64_t FriendId = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("type", &NotificationData::NotificationType), F("name", &NotificationData::Name),
                           F("friend_id", &NotificationData::FriendId));
  }
  bool operator==(const NotificationData&) const = default;
};

struct Notification {
  int64_t Id = 0;
  int64_t SenderId = 0;
  int64_t ReceiverId = 0;
  std::string Channel;
  std::string Alert;
  std::string Priority;
  // Read only when "data" is an object; JSON packed into a text is not parsed and leaves the
  // members at their defaults.
  NotificationData Data;
  static constexpr auto Fields() {
    using T = Notification;
    return std::make_tuple(F("id", &T::Id), F("sender_id", &T::SenderId), F("receiver_id", &T::ReceiverId),
                           F("channel", &T::Channel), F("alert", &T::Alert), F("priority", &T::Priority),
                           F("data", &T::Data));
  }
  bool operator==(const Notification&) const = default;
};

struct NotificationResponse {
  // Kept as text so that it can go back exactly as it came. It is empty after an unreadable reply,
  // so storing it unconditionally would lose the previous time.
  std::string LastSyncTime;  // send back as the last synchronisation time next time
  std::vector<Notification> Notifications;
  static constexpr auto Fields() {
    return std::make_tuple(F("last_sync_time", &NotificationResponse::LastSyncTime),
                           F("notifications", &NotificationResponse::Notifications));
  }
  bool operator==(const NotificationResponse&) const = default;
};

// The output is not a copy of the reply: keys without a member are gone, absent ones appear with
// their defaults, and the rest follow the order of Fields().
template <json::Record T>
json::OrderedJson ToJson(const T& v) {
  return json::Write(v);
}

}  // namespace ktl_api_sdk::response

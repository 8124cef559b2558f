#pragma once
// What the outbox reads back from the request file of a service send: the
// recipient lists, the verified lists and the message's attachments (of a
// new message: "attachments"; of a reply: "encrypted-attachments"). Read
// leniently, as the service records are: a member of another kind counts as
// absent. A text that is not one JSON object is an error.
#include <string>
#include <vector>

#include "base/error.h"

namespace models::outbox {

struct StoredAttachment {
  std::string Filename;
  std::string Content;
  std::string Identifier;
  bool IsPassword = false;
};

struct StoredServiceRequest {
  std::vector<std::string> To, Cc, Bcc;                  // "recipients" / "to", ... : the "email" values
  std::vector<std::string> VerifiedTo, VerifiedCc, VerifiedBcc;  // "recipients" / "verified" / "to", ...
  std::vector<StoredAttachment> Attachments;
  bool HasVerifiedRecipient() const { return !VerifiedTo.empty() || !VerifiedCc.empty() || !VerifiedBcc.empty(); }
};

// `keepContents` false: an attachment's content is kept only for the
// password file (the others read as empty), for the readers that need no more.
ktl::Result<StoredServiceRequest> ParseServiceRequest(const std::string& text, bool reply, bool keepContents = true);

class StoredRequest;
// The same, without the contents, from the opened request file: its large
// texts are not read, only the password file's content is (the SMTP leg and
// the retry need no more).
ktl::Result<StoredServiceRequest> ReadServiceRequest(StoredRequest& stored, bool reply);

}  // namespace models::outbox

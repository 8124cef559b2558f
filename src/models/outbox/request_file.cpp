/*
 * Turns a request file's JSON into a StoredServiceRequest by one of two routes that share
 * FromJson: ParseServiceRequest works on text held in memory, ReadServiceRequest on an opened
 * StoredRequest. Fields that are missing or of the wrong type come out empty instead of failing
 * the read.
 */
#include "models/outbox/request_file.h"

#include <nlohmann/json.hpp>

#include "ktl_api_sdk/json_mapping.h"
#include "models/outbox/stored_request.h"

namespace models::outbox {
namespace {

using Json = nlohmann::json;

// The pointer leads into `j` and lasts no longer than it. A non-object gives null, so lookups can
// be chained without checking types first.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string Text(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// `objects` tells the two list forms apart: objects with an "email" member for the plain lists,
// bare strings for the verified ones.
std::vector<std::string> Addresses(const Json* list, bool objects) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (objects) {
      out.push_back(Text(e, "email"));
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    }
  }
  return out;
}

StoredServiceRequest FromJson(const Json& j, bool reply) {
  StoredServiceRequest out;
  if (const Json* r = Member(j, "recipients")) {
    out.To = Addresses(Member(*r, "to"), true);
    out.Cc = Addresses(Member(*r, "cc"), true);
    out.Bcc = Addresses(Member(*r, "bcc"), true);
    if (const Json* v = Member(*r, "verified")) {
      out.VerifiedTo = Addresses(Member(*v, "to"), false);
      out.VerifiedCc = Addresses(Member(*v, "cc"), false);
      out.VerifiedBcc = Addresses(Member(*v, "bcc"), false);
    }
  }
  if (const Json* m = Member(j, "message")) {
    const Json* list = Member(*m, reply ? "encrypted-attachments" : "attachments");
    if (list && list->is_array()) {
      for (const auto& a : *list) {
        StoredAttachment s;
        s.Filename = Text(a, "filename");
        s.Content = Text(a, "content");
        s.Identifier = Text(a, "identifier");
        const Json* p = Member(a, "is_password");
        // Only a JSON true counts; the string "true" or the number 1 leaves the attachment an
        // ordinary one.
        s.IsPassword = p && p->is_boolean() && p->get<bool>();
        out.Attachments.push_back(std::move(s));
      }
    }
  }
  return out;
}

}  // namespace

ktl::Result<StoredServiceRequest> ParseServiceRequest(const std::string& text, bool reply, bool keepContents) {
  // Checked on the raw text, so that a request over the limits is refused before a tree is built
  // for it.
  if (!ktl_api_sdk::json::NestingWithin(text, ktl_api_sdk::json::kMaxNesting) ||
      !ktl_api_sdk::json::ValuesWithin(text, ktl_api_sdk::json::kMaxValues))
    return ktl::Error(ktl::ErrorKind::BadInput, "request file nests too deep or holds too many values");
  // Without the contents, each attachment's content goes as soon as its
  // object is complete (the password file's stays): a new message's files
  // are never held all at once.
  Json::parser_callback_t dropContents = [](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth counts from the root at 0: "message" is 1, its list 2, an attachment object 3.
    // Recipient entries end at depth 3 too, but pass unchanged unless they hold a "content"
    // string.
    if (depth == 3 && event == Json::parse_event_t::object_end && parsed.is_object()) {
      auto password = parsed.find("is_password");
      const bool isPassword = password != parsed.end() && password->is_boolean() && password->get<bool>();
      auto content = parsed.find("content");
      // Swapping with an empty string gives the buffer back, where clear() could keep its
      // capacity.
      if (!isPassword && content != parsed.end() && content->is_string())
        std::string().swap(content->get_ref<std::string&>());
    }
    return true;
  };
  Json j = Json::parse(text, keepContents ? Json::parser_callback_t(nullptr) : dropContents,
                       /*allow_exceptions=*/false);
  // With exceptions off, malformed text shows up as a discarded value.
  if (j.is_discarded() || !j.is_object()) return ktl::Error(ktl::ErrorKind::BadInput, "request file is not a JSON object");
  return FromJson(j, reply);
}

ktl::Result<StoredServiceRequest> ReadServiceRequest(StoredRequest& stored, bool reply) {
  auto j = stored.Parse();
  if (j.err) return j.err;
  StoredServiceRequest out = FromJson(j.value, reply);
  for (StoredAttachment& a : out.Attachments) {
    // Of three attachments with one password file, two are emptied and one goes through
    // stored.Text, which needs the Content that FromJson set, so it is replaced only afterwards.
    if (!a.IsPassword) {
      std::string().swap(a.Content);
      continue;
    }
    auto text = stored.Text(a.Content);
    if (text.err) return text.err;
    a.Content = std::move(text.value);
  }
  return out;
}

}  // namespace models::outbox

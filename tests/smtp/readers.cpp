/*
 * Turns a raw message into a Parsed record by two routes. One walks GMime's object tree inside
 * this process; the other writes the text to a temporary file, runs a Python script on it and
 * reads JSON back through a pipe. Differences between the libraries, such as bracketed
 * Content-IDs, are evened out here so that tests can compare the fields directly. If GMime builds
 * no message, or the script's answer is not JSON, the result is an empty Parsed.
 */
#include "readers.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "support/kit/temp_dir.h"

namespace smtp_test {
namespace {

// Drops one reference, so a GPtr must hold a reference of its own and not a pointer borrowed from
// another object.
struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// GMime returns null for an absent header or parameter, and a std::string must not be built from
// null; absent and empty therefore look the same in the result.
std::string Str(const char* s) { return s ? s : ""; }

std::string TypeOf(GMimeObject* obj) {
  // This call allocates the string it returns, hence the copy and the g_free.
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
  std::string out = Str(t);
  g_free(t);
  return out;
}

}  // namespace

const char* const kPython = "/usr/bin/python3";
const char* const kUnchecked = "<unchecked>";

Parsed WithGMime(const std::string& text) {
  // The static's initialiser runs once, on the first call, even if several threads arrive
  // together.
  static const bool initialised = [] {
    g_mime_init();
    return true;
  }();
  (void)initialised;
  Parsed out;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return out;
  // The address lists and parts fetched from here on are borrowed from msg, so they are not
  // unreferenced and must not be used after it is gone.
  InternetAddressList* from = g_mime_message_get_from(msg.get());
  if (from && internet_address_list_length(from) > 0) {
    InternetAddress* a = internet_address_list_get_address(from, 0);
    out.from_name = Str(internet_address_get_name(a));
    // The first address may be a group, which has a name but no address of its own; from_addr then
    // stays empty.
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.from_addr = Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  out.subject = Str(g_mime_message_get_subject(msg.get()));
  InternetAddressList* to = g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO);
  for (int i = 0; to && i < internet_address_list_length(to); ++i) {
    InternetAddress* a = internet_address_list_get_address(to, i);
    // Groups in To are skipped, and their members are not expanded.
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.to.push_back(Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
  }
  // Unfolded, with the blanks between message ids collapsed to one.
  std::string refs = Str(g_mime_object_get_header(GMIME_OBJECT(msg.get()), "References"));
  for (char c : refs) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    // A blank is dropped when the output already ends in one: "<a>\r\n\t<b>" becomes "<a> <b>". A
    // leading blank survives as a single one, because the output is still empty then.
    if (c != ' ' || out.references.empty() || out.references.back() != ' ') out.references += c;
  }
  std::vector<GMimeObject*> stack = {g_mime_message_get_mime_part(msg.get())};
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    out.structure.push_back(TypeOf(obj));
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      // Pushed last to first so that the first child is popped next. A mixed part holding an
      // alternative (plain, html) and a pdf is listed as mixed, alternative, plain, html, pdf.
      for (int i = g_mime_multipart_get_count(mp); i-- > 0;) stack.push_back(g_mime_multipart_get_part(mp, i));
      continue;
    }
    Leaf leaf;
    leaf.type = TypeOf(obj);
    leaf.disposition = Str(g_mime_object_get_disposition(obj));
    leaf.content_id = Str(g_mime_object_get_content_id(obj));
    leaf.name = Str(g_mime_content_type_get_parameter(g_mime_object_get_content_type(obj), "name"));
    // A leaf that is no GMimePart, such as an attached message, keeps an empty filename and data.
    if (GMIME_IS_PART(obj)) {
      leaf.filename = Str(g_mime_part_get_filename(GMIME_PART(obj)));
      GPtr<GMimeStream> mem(g_mime_stream_mem_new());
      // Writing the wrapper undoes the transfer encoding, so data holds decoded bytes.
      g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(obj)), mem.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      // The byte array belongs to the memory stream, so it is copied before mem is released.
      leaf.data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    out.leaves.push_back(leaf);
  }
  return out;
}

Parsed WithPython(const std::string& text) {
  kestrelle_test::TempDir dir("smtp-parse");
  const std::string file = dir.WriteFile("message.eml", text).string();
  const std::string cmd = std::string(kPython) + " " + KESTRELLE_SOURCE_DIR + "/tests/smtp/parse_message.py '" + file + "'";
  std::string json;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[4096];
  // Reads to the end of the output before pclose, so the script cannot block on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) json.append(buf, n);
  pclose(pipe);
  Parsed out;
  // With exceptions off, bad JSON gives a discarded value, which is reported below together with
  // the raw output.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "python could not read the message: " << json;
    return out;
  }
  out.from_name = doc["from_name"];
  out.from_addr = doc["from_addr"];
  out.subject = doc["subject"];
  out.references = doc["references"];
  for (const auto& a : doc["to"]) out.to.push_back(a);
  for (const auto& t : doc["structure"]) out.structure.push_back(t);
  for (const auto& p : doc["parts"]) {
    // The order follows Leaf's fields. The empty string holds the place of data, which is filled
    // after decoding.
    Leaf leaf{p["type"], p["filename"], p["content_id"], p["disposition"], "", p["name"], p["cte"] != "base64"};
    auto data = Botan::base64_decode(p["data"].get<std::string>());
    leaf.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    // Python keeps the angle brackets of a Content-ID; GMime drops them.
    if (leaf.content_id.size() >= 2 && leaf.content_id.front() == '<') {
      // "<a@b>" has 5 characters, so 3 from index 1 leave "a@b".
      leaf.content_id = leaf.content_id.substr(1, leaf.content_id.size() - 2);
    }
    out.leaves.push_back(leaf);
  }
  return out;
}

}  // namespace smtp_test

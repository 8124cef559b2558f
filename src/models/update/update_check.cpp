/*
 * Finds out whether the feed publishes a version above the running one, and records it.
 * CheckForUpdate drives the work: it takes the stored row, may stop at the check interval, fetches
 * the body, parses it, picks an entry, stores it and then has the user notified. A failed request
 * or an unreadable feed ends the check before a found version is written. The request timeout is
 * guarded by its own mutex here, while the row is guarded by the one in version_row, which is not
 * held during the request.
 */
#include "models/update/update_check.h"

#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <curl/curl.h>

#include <mutex>

#include "base/logs.h"
#include "conf/config.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/unix_clock.h"
#include "models/update/version_row.h"
#include "platform/https.h"

namespace models {
namespace {

// ---- the feed request

std::mutex g_feed_mu;
std::chrono::milliseconds g_feed_timeout = kUpdateFeedTimeout;

// status and body count only when replied is true; after a failed transfer body may hold the part
// that arrived. Any status that curl delivers with CURLE_OK is a reply, not only 200, and the
// caller judges it.
struct FeedReply {
  bool replied = false;
  long status = 0;
  std::string body;
  std::string error;
};

// curl reports a refused chunk as a plain write error, so this flag is what lets FetchFeed name
// the size as the cause.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

// curl calls this once per chunk, so the cap is tested on the running total before appending. With
// 1,048,000 bytes held, a chunk of 1,000 would make 1,049,000, above 1,048,576, and is refused
// whole; a body of exactly the cap passes.
size_t CollectFeed(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > kMaxUpdateFeedBytes) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

FeedReply FetchFeed(const std::string& url) {
  platform::HttpsPolicy policy;  // https only, no redirect followed
  {
    // Copied under the lock, which is released before the transfer: SetUpdateFeedTimeout need not
    // wait for a running request, and that request keeps the limit it began with.
    std::lock_guard<std::mutex> lock(g_feed_mu);
    policy.timeout = g_feed_timeout;
  }
  policy.maxBytes = kMaxUpdateFeedBytes;
  FeedReply out;
  auto handle = platform::NewHttpsHandle(policy);
  if (handle.err) {
    out.error = handle.err.message();
    return out;
  }
  CURL* curl = handle.value.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  BodySink sink{&out.body};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectFeed);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    out.replied = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  } else if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    out.error = "the update feed is larger than " + std::to_string(kMaxUpdateFeedBytes) + " bytes";
  } else {
    // The buffer starts zeroed, so an empty first byte means curl left no detail and the general
    // text for the code is used.
    out.error = "GET " + url + ": " + (error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code));
  }
  return out;
}

// ---- the feed document

class FeedHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
 public:
  // The handler keeps a reference, so `out` must outlive it. A throw in the middle of a document
  // leaves `out` partly filled; ParseUpdateFeed then returns the error instead.
  explicit FeedHandler(CheckApplicationUpdateInfo& out) : out_(out) {}

  // A feed has no use for a document type, and the entities one declares
  // could make a feed within the size cap many times its size in memory
  // (the parser's own guard lets a hundredfold through): any is refused.
  void startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
    throw Poco::XML::SAXException("the update feed declares a document type");
  }
  // Poco declares the LexicalHandler methods pure virtual, so the events a feed has no use for
  // still need empty bodies.
  void endDTD() override {}
  void startEntity(const Poco::XML::XMLString&) override {}
  void endEntity(const Poco::XML::XMLString&) override {}
  void startCDATA() override {}
  void endCDATA() override {}
  void comment(const Poco::XML::XMLChar[], int, int) override {}

  void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString&, const Poco::XML::Attributes& attributes) override {
    // Counts the open elements, this one included: the root is 1, an update 2, a path 3. Names are
    // tested together with the depth, so unknown or misplaced elements are passed over and only a
    // wrong root is an error.
    ++depth_;
    if (depth_ == 1) {
      if (localName != "updates") {
        throw Poco::XML::SAXException("expected element type <updates> but have <" + localName + ">");
      }
      out_.XMLName = localName;
    } else if (depth_ == 2 && localName == "update") {
      // Tested before adding: entry 10,000 is accepted and the next one throws. Paths have the
      // same limit, counted per update.
      if (out_.Updates.size() >= kMaxUpdateEntries) throw Poco::XML::SAXException("too many update entries");
      ApplicationUpdate u;
      u.UpdateType = Attribute(attributes, "type");
      u.Version = Attribute(attributes, "version");
      u.DetailsURL = Attribute(attributes, "detailsURL");
      u.IsOSUpdate = Attribute(attributes, "isOSUpdate");
      out_.Updates.push_back(std::move(u));
      in_update_ = true;
    } else if (depth_ == 3 && in_update_ && localName == "path") {
      // back() is valid because in_update_ is set only after an entry was pushed, and it is the
      // entry whose element is still open.
      auto& paths = out_.Updates.back().Paths;
      if (paths.size() >= kMaxUpdateEntries) throw Poco::XML::SAXException("too many path entries");
      paths.push_back({Attribute(attributes, "type"), Attribute(attributes, "URL"),
                       Attribute(attributes, "hashFunction"), Attribute(attributes, "hashValue"),
                       Attribute(attributes, "size")});
    }
  }

  void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
    // depth_ still counts the closing element here, so the test must precede the decrement.
    // Without the reset, a path inside an unknown sibling after an update would be added to that
    // update.
    if (depth_ == 2) in_update_ = false;
    --depth_;
  }

 private:
  // An absent attribute and an empty one both give "", so a missing version surfaces later, when
  // ChooseUpdate tries to parse it.
  static std::string Attribute(const Poco::XML::Attributes& attributes, const char* name) {
    for (int i = 0; i < attributes.getLength(); ++i) {
      if (attributes.getLocalName(i) == name) return attributes.getValue(i);
    }
    return "";
  }

  CheckApplicationUpdateInfo& out_;
  int depth_ = 0;
  bool in_update_ = false;
};

}  // namespace

void SetUpdateFeedTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(g_feed_mu);
  g_feed_timeout = timeout;
}

ktl::Result<CheckApplicationUpdateInfo> ParseUpdateFeed(const std::string& body) {
  CheckApplicationUpdateInfo feed;
  FeedHandler handler(feed);
  Poco::XML::SAXParser parser;
  // The handler compares local names, which the parser supplies when namespace processing is on.
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
  parser.setContentHandler(&handler);
  parser.setErrorHandler(&handler);
  // The property travels as a void pointer, so the cast must select the LexicalHandler base
  // explicitly; with two bases its address can differ from the handler's own. Without this
  // property startDTD would not be called.
  parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                     static_cast<Poco::XML::LexicalHandler*>(&handler));
  try {
    // Exceptions thrown by the handler come out of this call too, so its refusals and malformed
    // XML both end as BadInput.
    parser.parseMemoryNP(body.data(), body.size());
  } catch (const Poco::Exception& e) {
    return ktl::Error(ktl::ErrorKind::BadInput, e.displayText());
  }
  if (feed.XMLName.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "the update feed has no document element");
  return feed;
}

std::optional<ApplicationUpdate> ChooseUpdate(const CheckApplicationUpdateInfo& feed, const lib::SemVer& running) {
  std::optional<ApplicationUpdate> chosen;
  // Starting from the running version keeps equal and older entries out. Running 2.0.0 with
  // entries 2.1.0, 2.3.0, 2.2.0: best moves to 2.1.0, then 2.3.0, and 2.2.0 no longer beats it.
  lib::SemVer best = running;
  for (const auto& update : feed.Updates) {
    auto version = lib::ParseSemVer(update.Version);
    if (version.err) continue;
    // Strictly higher: a later entry with the same version keeps the first.
    if (lib::CompareSemVer(version.value, best) > 0) {
      best = version.value;
      chosen = update;
    }
  }
  return chosen;
}

ktl::Result<std::optional<Version>> CheckForUpdate(bool force) {
  auto token = CurrentAccessToken();
  // Without a token the id is 0: a found version is still stored, but nobody is notified.
  return CheckForUpdate(force, token ? token->ResourceOwnerId : 0);
}

ktl::Result<std::optional<Version>> CheckForUpdate(bool force, int64_t notify) {
  const std::string running_text = conf::Config.Version;
  auto running = lib::ParseSemVer(running_text);
  if (running.err) return ktl::Error::Wrap("running version " + running_text, running.err);

  auto current = version_row::TakeFirstRow(running_text);
  if (current.err) return current.err;
  Version row = current.value;

  // A stamp more than a day ahead of the clock was written by a clock set
  // wrong; it must not silence the check until that time comes.
  const int64_t since = NowUnix() - row.LastChecked;
  // With LastChecked 1,000,000, a clock at 1,050,000 gives 50,000 and skips; at 1,100,000 it gives
  // 100,000 and asks the feed. A new row has LastChecked 0, so its first check goes through.
  if (!force && since <= kUpdateCheckInterval && since >= -kUpdateCheckInterval) {
    base::logs::Warning(kAlreadyChecked);
    return std::optional<Version>();
  }

  FeedReply reply = FetchFeed(conf::Config.CheckForUpdateUrl);
  if (!reply.replied) {
    base::logs::Warning("Http error", reply.error);
    return ktl::Error(ktl::ErrorKind::Transport, reply.error);
  }
  if (reply.status != 200) return ktl::Error(ktl::ErrorKind::Transport, "Could not found the info");

  auto feed = ParseUpdateFeed(reply.body);
  if (feed.err) {
    base::logs::Console("error: " + feed.err.message());
    return feed.err;
  }

  auto chosen = ChooseUpdate(feed.value, running.value);
  if (!chosen) {
    base::logs::Warning("no update available!");
    // Changed only in the returned copy. The stored LastChecked stays as it was, so finding
    // nothing does not start a new interval.
    row.UpdateAvailable = false;
    return std::optional<Version>(row);
  }

  base::logs::Warning("!latestVersion.Equal(v1)");
  Version next;
  next.Id = row.Id;
  next.AppVersion = running_text;
  // This parse cannot fail, as ChooseUpdate skips entries whose version does not parse.
  next.LatestVersion = lib::ParseSemVer(chosen->Version).value.Normalized();
  next.LatestVersionType = chosen->UpdateType;
  next.LatestVersionPath = chosen->Paths.empty() ? "" : chosen->Paths.front().Url;
  next.LastChecked = NowUnix();
  next.Notified = 0;
  next.UpdateAvailable = true;
  // `next` is passed by reference: its Notified becomes the stored one when the same version was
  // already recorded.
  auto stored = version_row::StoreFoundVersion(next);
  if (stored.err) return stored.err;

  // Only a change of the newest version tells the user (again), or a
  // notification of this version that could not be stored before.
  const std::string before = stored.value ? stored.value->LatestVersion : "";
  // Stored 2.2.0 and found 2.3.0 notifies; finding 2.3.0 again does not, unless its notification
  // is owed. Both calls lock the row mutex themselves, so it must not be held here.
  if (notify > 0 && (before != next.LatestVersion || version_row::NotificationOwed(next.LatestVersion))) {
    InsertVersionUpdateNotification(notify);
  }
  return std::optional<Version>(next);
}

}  // namespace models

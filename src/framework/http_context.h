#pragma once
// One request as handlers and filters see it: inputs (path, route
// parameters, query, form, body, headers, web session) and a buffered answer
// that the server writes when the request ends. A filter or handler that has
// written a status or a body ends the request.
#include <any>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "framework/session.h"

namespace framework {

class WebsocketSlots;
namespace detail {
class ConnectionSocket;
}

// Thrown by a handler that ends its request early on purpose; the server
// neither logs nor reports it.
struct AbortRequest {};

// A request the server cannot go on with (a body past its cap, a body cut
// short or late): the server answers the status with the text, unless an
// answer was written already, and closes the connection.
struct HttpError {
  int status;
  std::string text;
};

// Bodies are read up to this size unless the route declares a larger cap.
inline constexpr size_t kDefaultBodyLimit = 1024 * 1024;

class Context {
 public:
  Context(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
          SessionStore* sessions, WebsocketSlots* websocket_slots = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Poco::Net::HTTPServerRequest& Request() { return request_; }
  Poco::Net::HTTPServerResponse& RawResponse() { return response_; }

  const std::string& Method() const { return method_; }
  // The decoded URL path ("/api/keys/42").
  const std::string& Path() const { return path_; }
  // The raw query string, without "?".
  const std::string& RawQuery() const { return raw_query_; }
  // A request header, or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;

  // Route parameter (":id" is read as Param("id")).
  std::string Param(const std::string& name) const;
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }
  const std::map<std::string, std::string>& Params() const { return params_; }
  // Query-string value, or "".
  std::string Query(const std::string& name) const;
  // The framework's parameter lookup: route parameter, else a field of a
  // URL-encoded form body, else the query string.
  std::string Input(const std::string& name);
  // Reads a URL-encoded form body now, decoding it as it arrives, so a
  // large form (a message's text) is held once rather than also as its raw
  // body; Body() has nothing to give afterwards. Input() then reads the
  // decoded fields. Errors are Body()'s. Once the body was read, the form
  // comes from it as usual.
  void ReadFormAsItComes();
  // The request body, read once and never past the body cap: a larger body
  // throws HttpError 413 (a declared length before anything is read). A body
  // cut short throws 400, one that does not arrive in time 408, one that
  // would be waited for while the server holds as many such waits as it
  // allows 503. A request with neither a length nor chunked coding has an
  // empty body. Chunked framing is read strictly (RFC 9112): a chunk size of
  // more than eight hex digits, a line not ended by CR LF or any trailer
  // field answers 400, and the connection closes.
  const std::string& Body();
  // The same body a piece at a time, for a handler that passes it on (to a
  // file, say) rather than hold all of it: up to `max` bytes into `buffer`,
  // 0 once the body ended. The cap, the time-outs and the framing checks are
  // Body()'s, and so are the HttpErrors thrown. A request reads its body
  // either this way or through Body(), not both.
  size_t ReadBody(char* buffer, size_t max);
  // An input stream over ReadBody. A failure ends the stream as if the body
  // ended; BodyError() then holds the answer the failure calls for, so the
  // reader can undo what it did with the bytes before it throws that.
  std::istream& BodyStream();
  const std::optional<HttpError>& BodyError() const { return body_error_; }
  void SetBodyLimit(size_t limit) { body_limit_ = limit; }
  size_t BodyLimit() const { return body_limit_; }
  // Whether the request carries a body, and whether it was read to its end
  // (a connection whose body was not read cannot serve another request).
  bool HasBody() const;
  bool BodyConsumed() const { return !HasBody() || body_complete_; }
  // The body parsed as JSON, or a discarded value when it is not JSON.
  nlohmann::json JsonBody();

  // The request's web session, opened (and created with a cookie on the
  // answer) when needed. None when the server has no session store.
  std::shared_ptr<Session> SessionStart();
  // The session the request's cookie names, without creating one.
  std::shared_ptr<Session> ExistingSession();
  // Gives the request's session a fresh id (its cookie goes out with the
  // answer) when the id came from the client, so an id known before a
  // sign-in is worth nothing after it. The session itself otherwise.
  std::shared_ptr<Session> RenewSessionNamedByClient();
  // The store the request's sessions come from; none when the server has none.
  SessionStore* Sessions() const { return sessions_; }

  // Values a filter hands to the handler of the same request (the user the
  // request's token names, say). They live and die with the request, so no
  // other request can change what a handler reads here.
  void SetData(const std::string& key, std::any value) { data_[key] = std::move(value); }
  template <typename T>
  const T* Data(const std::string& key) const {
    auto it = data_.find(key);
    return it == data_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // ----- the answer
  void SetHeader(const std::string& name, const std::string& value);  // replaces
  void AddHeader(const std::string& name, const std::string& value);
  std::string ResponseHeader(const std::string& name) const;
  // Sets the status only when none was written yet.
  void SetStatus(int status);
  void Write(int status, std::string body, const std::string& content_type);
  void WriteText(int status, std::string body) { Write(status, std::move(body), "text/plain; charset=utf-8"); }
  void WriteHtml(int status, std::string body) { Write(status, std::move(body), "text/html; charset=utf-8"); }
  void WriteJson(int status, const nlohmann::json& value);          // compact
  void WriteJsonIndented(int status, const nlohmann::json& value);  // two spaces
  // Streams a file as the body when the request ends.
  void WriteFile(int status, const std::string& path, const std::string& content_type);
  // The body is the first `size` bytes of `fd` (an open regular file), read
  // when the answer is sent, with that exact Content-Length; a file that
  // ends sooner closes the connection rather than pass for a whole body.
  void WriteOpenFile(int status, base::Fd fd, uint64_t size, const std::string& content_type);
  bool Written() const { return status_.has_value() || body_written_; }
  int Status() const { return status_.value_or(200); }
  const std::string& ResponseBody() const { return body_; }

  // The connection was taken over (websocket): the server writes nothing,
  // and reads are no longer bound by the request's deadline.
  void Hijack();
  bool Hijacked() const { return hijacked_; }
  WebsocketSlots* Websockets() const { return websocket_slots_; }
  // Whether no byte after the request head has been received yet (a
  // websocket client must wait for the upgrade before it sends frames).
  // Bytes found are discarded.
  bool NothingReceivedAfterHead();
  // The connection the request came on (set by the server).
  void SetConnection(detail::ConnectionSocket* connection) { connection_ = connection; }

  // The request proved a valid sign-in: its body may wait for bytes in the
  // body waits the server keeps for such requests.
  void GrantReservedBodyWaits();

  // The connection is closed after this answer.
  void CloseAfterAnswer() { close_after_ = true; }
  bool ClosesAfterAnswer() const { return close_after_; }

  // Writes the buffered answer (called once by the server).
  void Finish();

 private:
  void SendSessionCookie();
  void ParseForm();
  class BodyReader;
  class BodyStreamBuf;

  Poco::Net::HTTPServerRequest& request_;
  Poco::Net::HTTPServerResponse& response_;
  SessionStore* sessions_;
  WebsocketSlots* websocket_slots_;
  std::string method_, path_, raw_query_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any> data_;
  std::multimap<std::string, std::string> query_;
  std::optional<std::multimap<std::string, std::string>> form_;
  std::optional<std::string> body_in_;
  std::unique_ptr<BodyReader> body_reader_;
  std::unique_ptr<BodyStreamBuf> body_streambuf_;
  std::unique_ptr<std::istream> body_stream_;
  std::optional<HttpError> body_error_;
  size_t body_limit_ = kDefaultBodyLimit;
  bool body_complete_ = false;
  bool close_after_ = false;
  detail::ConnectionSocket* connection_ = nullptr;
  std::shared_ptr<Session> session_;
  bool session_looked_up_ = false;
  bool session_made_here_ = false;

  std::optional<int> status_;
  bool body_written_ = false;
  std::string body_;
  std::string content_type_;
  std::string file_path_;
  base::Fd open_file_;
  uint64_t open_file_size_ = 0;
  bool hijacked_ = false;
};

// Parses "a=1&b=x+y&c=%2F" into decoded pairs ("+" is a blank).
std::multimap<std::string, std::string> ParseUrlEncoded(const std::string& text);

// The same parse over text that comes in pieces cut anywhere (a body as it
// is read), so a form is never held both encoded and decoded.
class UrlEncodedParser {
 public:
  void Feed(const char* data, size_t size);
  // Ends the text; the pairs, as ParseUrlEncoded gives them.
  std::multimap<std::string, std::string> Finish();

 private:
  void Put(char c) { (in_value_ ? value_ : key_) += c; }
  void FlushEscape();
  void EndPair();

  std::multimap<std::string, std::string> pairs_;
  std::string key_, value_;
  bool in_value_ = false;
  bool pair_started_ = false;
  // A "%" and the hex digits after it, until it is known whether two
  // digits follow (an escape) or not (kept as written).
  std::string escape_;
};
std::string UrlDecode(const std::string& text, bool plus_is_space);
// Encodes as a query component: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(const std::string& text);

}  // namespace framework

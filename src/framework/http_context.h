#pragma once
// One request as handlers and filters see it: inputs (path, route
// parameters, query, form, body, headers, web session) and a buffered answer
// that the server writes when the request ends. A filter or handler that has
// written a status or a body ends the request.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <nlohmann/json.hpp>

#include "framework/session.h"

namespace framework {

class WebsocketSlots;

// Thrown by a handler that ends its request early on purpose; the server
// neither logs nor reports it.
struct AbortRequest {};

class Context {
 public:
  Context(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
          SessionStore* sessions, WebsocketSlots* websocket_slots = nullptr);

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
  // The request body, read once.
  const std::string& Body();
  // The body parsed as JSON, or a discarded value when it is not JSON.
  nlohmann::json JsonBody();

  // The request's web session, opened (and created with a cookie on the
  // answer) when needed. None when the server has no session store.
  std::shared_ptr<Session> SessionStart();
  // The session the request's cookie names, without creating one.
  std::shared_ptr<Session> ExistingSession();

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
  bool Written() const { return status_.has_value() || body_written_; }
  int Status() const { return status_.value_or(200); }
  const std::string& ResponseBody() const { return body_; }

  // The connection was taken over (websocket): the server writes nothing.
  void Hijack() { hijacked_ = true; }
  bool Hijacked() const { return hijacked_; }
  WebsocketSlots* Websockets() const { return websocket_slots_; }

  // Writes the buffered answer (called once by the server).
  void Finish();

 private:
  void ParseForm();

  Poco::Net::HTTPServerRequest& request_;
  Poco::Net::HTTPServerResponse& response_;
  SessionStore* sessions_;
  WebsocketSlots* websocket_slots_;
  std::string method_, path_, raw_query_;
  std::map<std::string, std::string> params_;
  std::multimap<std::string, std::string> query_;
  std::optional<std::multimap<std::string, std::string>> form_;
  std::optional<std::string> body_in_;
  std::shared_ptr<Session> session_;
  bool session_looked_up_ = false;

  std::optional<int> status_;
  bool body_written_ = false;
  std::string body_;
  std::string content_type_;
  std::string file_path_;
  bool hijacked_ = false;
};

// Parses "a=1&b=x+y&c=%2F" into decoded pairs ("+" is a blank).
std::multimap<std::string, std::string> ParseUrlEncoded(const std::string& text);
std::string UrlDecode(const std::string& text, bool plus_is_space);
// Encodes as a query component: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(const std::string& text);

}  // namespace framework

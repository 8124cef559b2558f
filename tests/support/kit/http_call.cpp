#include "support/kit/http_call.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <strings.h>

#include "support/kit/wait.h"

namespace kestrelle_test {

// Ignores case, as header names require; a missing header and an empty one both give "".
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpReply HttpCall(uint16_t port, const HttpRequestSpec& spec) {
  HttpReply reply;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    // The time-out only detects a hang: stretched like every bound of the kit.
    session.setTimeout(Poco::Timespan(static_cast<long>(spec.timeout_seconds) * TimeScale(), 0));
    Poco::Net::HTTPRequest request(spec.method, spec.path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(spec.host.empty() ? "127.0.0.1:" + std::to_string(port) : spec.host);
    for (const auto& [k, v] : spec.headers) request.add(k, v);
    if (!spec.content_type.empty()) request.setContentType(spec.content_type);
    // A POST or PUT without a body still states a length of 0.
    if (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT") {
      request.setContentLength(static_cast<std::streamsize>(spec.body.size()));
    }
    std::ostream& out = session.sendRequest(request);
    out << spec.body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    reply.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, reply.body);
    for (const auto& [k, v] : response) {
      // Set-Cookie may come several times, while headers keeps only the last value of a name.
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0) reply.cookies.push_back(v);
      reply.headers[k] = v;
    }
  } catch (const Poco::Exception& e) {
    // The status may already be set when reading the body fails, so it is put back to 0.
    reply.status = 0;
    reply.error = e.displayText();
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.error = e.what();
  }
  return reply;
}

HttpReply HttpGet(uint16_t port, const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequestSpec spec;
  spec.path = path;
  spec.headers = std::move(headers);
  return HttpCall(port, spec);
}

}  // namespace kestrelle_test

#pragma once
// POST /api/emails/send: the send request of the signed-in user (the one the
// request's token names), for one of their own accounts.
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "models/sending/preparation.h"

namespace framework {
class Context;
}

namespace controllers {

// The body cap of the send route: a message's form holds its text, pasted
// images included, up to the 25 MiB the size rule allows, with room for
// the other fields and the encoding around them. A larger body is 413.
inline constexpr size_t kMaxSendBody = 25 * 1048576 + 256 * 1024;

struct SendController {
  static void Send(framework::Context& ctx);
};

// The status and body a sender's outcome is answered with: 201 "success", or
// 401 with the body its kind and error call for. A wrong passphrase is told
// by the error's kind as well as by its text.
std::pair<int, nlohmann::json> SendAnswer(const models::SendOutcome& outcome);

}  // namespace controllers

#pragma once
// The address book over REST: the permission handlers of /api/contacts and
// the picture route /address_book_avatar/preview/:id.
#include <functional>
#include <string>

#include "base/error.h"
#include "lib/oauth2utils/oauth2utils.h"

namespace framework {
class Context;
}

namespace controllers {

// GET /address_book_avatar/preview/:id, behind the download guard: the
// stored picture of an address-book row, streamed with the download headers
// and named after the row's address with ".jpg". Only a regular file
// directly in the avatar folder is served; an id without a row is 404 with
// no body, a row without a picture it can serve 404 with a JSON error that
// names no path.
struct AddressBookContactsController {
  static void DisplayAvatar(framework::Context& ctx);
};

// The exchange of a provider's authorization code for its token, installed
// by the program once the OAuth clients offer it; until then an exchange
// fails (one log line says the port is not built yet).
using OauthCodeExchange =
    std::function<ktl::Result<oauth2utils::Token>(const std::string& provider, const std::string& code)>;
void SetOauthCodeExchange(OauthCodeExchange exchange);
bool OauthCodeExchangeInstalled();

}  // namespace controllers

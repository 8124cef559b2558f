/*
 * Serves address-book pictures and handles the permission to use the address book, including a
 * grant made through an OAuth provider. A picture request goes from the path's row id to the
 * stored file, whose first bytes decide the media type sent. The OAuth import turns a provider's
 * code into a token through an exchange function that the program installs with
 * SetOauthCodeExchange. That function is shared by the request handlers and guarded by a mutex.
 * Once the grant is stored, a read of the contacts is triggered.
 */
#include "controllers/contacts_address_book.h"

#include <unistd.h>

#include <mutex>

#include "base/logs.h"
#include "controllers/contacts_controller.h"
#include "controllers/contacts_support.h"
#include "framework/download_headers.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/address_book_pictures.h"
#include "models/contacts/contact_permission.h"
#include "models/contacts/general_settings_ops.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

// Guards g_exchange below, which may be replaced while requests are being handled.
std::mutex g_exchangeMu;
OauthCodeExchange g_exchange;

// Hands out a copy, so the lock is released before the caller runs the exchange and a slow
// provider does not hold up SetOauthCodeExchange.
OauthCodeExchange Exchange() {
  std::lock_guard<std::mutex> hold(g_exchangeMu);
  return g_exchange;
}

// The row id of the path: decimal digits only (at most 18, so it fits);
// anything else is 0, which no row has.
int64_t RowId(const std::string& text) {
  if (text.empty() || text.size() > 18) return 0;
  int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // For "42" the id goes 0, 4, 42. A sign or a letter, as in "-1" or "4a", has already returned
    // 0 above.
    id = id * 10 + (c - '0');
  }
  return id;
}

// The media type of a picture by its first bytes (the image signatures of
// the MIME sniffing rules); "application/octet-stream" for anything else.
std::string PictureType(int fd) {
  unsigned char head[16] = {};
  // pread leaves the descriptor's file position alone, so the download that follows still starts
  // at the first byte. A failed read counts as zero bytes and ends in the fallback type.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  auto starts = [&](std::initializer_list<int> sig) {
    // A file shorter than the signature cannot match; without this test the zeros that fill `head`
    // would be compared as if they were file content.
    if (got < sig.size()) return false;
    size_t i = 0;
    for (int b : sig) {
      // A negative entry stands for any byte.
      if (b >= 0 && head[i] != b) return false;
      ++i;
    }
    return true;
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "image/gif";
  // The four free positions are the RIFF chunk size, which differs from file to file.
  if (starts({'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P', 'V', 'P'})) return "image/webp";
  if (starts({'B', 'M'})) return "image/bmp";
  if (starts({0x00, 0x00, 0x01, 0x00}) || starts({0x00, 0x00, 0x02, 0x00})) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

void SetOauthCodeExchange(OauthCodeExchange exchange) {
  std::lock_guard<std::mutex> hold(g_exchangeMu);
  g_exchange = std::move(exchange);
}

// An empty std::function converts to false, so this is false until an exchange is installed, and
// again after an empty one is set.
bool OauthCodeExchangeInstalled() { return bool(Exchange()); }

void AddressBookContactsController::DisplayAvatar(framework::Context& ctx) {
  auto row = models::GetAddressBookContactById(RowId(ctx.Param("id")));
  if (!row.ok()) return ctx.SetStatus(404);
  auto picture = models::OpenAvatarPicture(row.value.Avatar);
  if (!picture.ok()) return ctx.WriteJson(404, {{"error", "the picture could not be read"}});
  // The type has to be found before the descriptor is moved into WriteDownloadFile below.
  const std::string type = PictureType(picture.value.fd.get());
  base::logs::Info("http type", type);
  framework::WriteDownloadFile(ctx, std::move(picture.value.fd), picture.value.size, row.value.PrimaryEmail + ".jpg",
                               type);
}

void ContactsController::GetAddressBook(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  // A request without a user is passed on as user 0.
  const int result = models::TriggerContactPermission(as ? as->KtlUserId() : 0, true);
  ctx.WriteJson(200, {{"result", result}});
}

void ContactsController::GetAddressBookStatus(framework::Context& ctx) {
  auto settings = models::GetGeneralSettings();
  if (!settings.ok()) base::logs::Error("address book status:", settings.err.message());
  // A failed read and settings that were never stored both answer 0, the same as a stored 0.
  const int64_t result = settings.ok() && settings.value ? settings.value->ContactPermissionAllowed : 0;
  ctx.WriteJson(200, {{"result", result}});
}

void ContactsController::ImportOauthContacts(framework::Context& ctx) {
  auto me = RequestKtlUser(ctx);
  if (!me) return ctx.WriteJson(403, nullptr);
  const std::string provider = ctx.Input("oauth_service");
  const std::string code = ctx.Input("oauth_code");
  if (provider.empty() || code.empty())
    return ctx.WriteJson(422,
                         framework::ValidationError{"Validation Error", "oauth provider or oauth code is missing"});

  auto exchange = Exchange();
  // With no exchange installed the error is made here and takes the same path as a provider's
  // refusal: the permission is recorded and the answer is 200 with result 0.
  ktl::Result<oauth2utils::Token> token =
      exchange ? exchange(provider, code) : ktl::Error("the OAuth code exchange is not built yet");
  if (!token.ok()) {
    // The user asked for the book to be used: that much is recorded even
    // when the provider refused the code.
    base::logs::Error("ImportOauthContacts oauth2utils.GetOauthUserProfileByCode error", token.err.message());
    models::GeneralSettings allowed;
    allowed.ContactPermissionAllowed = 1;
    if (auto err = models::CreateOrUpdateGeneralSettings(allowed))
      base::logs::Error("contact permission not stored:", err.message());
    return ctx.WriteJson(200, {{"result", 0}});
  }
  const int result = models::SaveOauthContactPermissionSettings(*me, provider, token.value);
  // Only a result of 1 starts the read of the contacts; any other value goes back to the client
  // without one.
  if (result == 1)
    (void)models::TriggerContactPermission(me->KtlId, true);  // the answer is the grant's, not the read's
  ctx.WriteJson(200, {{"result", result}});
}

}  // namespace controllers

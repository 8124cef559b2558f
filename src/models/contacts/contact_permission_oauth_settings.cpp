/*
 * Maps the contact-access grants to their table and passes the insert, lookup and update straight
 * to the orm helpers, handing their results and errors back unchanged.
 */
#include "models/contacts/contact_permission_oauth_settings.h"

#include "orm/crud.h"

namespace models {

const orm::Model<ContactPermissionOauthSettings>& ModelOf(orm::Tag<ContactPermissionOauthSettings>) {
  using M = ContactPermissionOauthSettings;
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for callers.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    // The sealed tokens are longer than the provider's; the size is the
    // declared one, not a limit the database enforces.
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlId", &M::KtlId)
        .Col("OauthServiceProvider", &M::OauthServiceProvider, {orm::Size(128)})
        .Col("AccessToken", &M::AccessToken, {orm::Size(128)})
        .Col("RefreshToken", &M::RefreshToken, {orm::Size(128)})
        .Col("TokenExpiresAt", &M::TokenExpiresAt)
        .Col("IsAuthenticated", &M::IsAuthenticated);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& m) { return orm::Insert(m); }

ktl::Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(
    int64_t ktlId, const std::string& provider) {
  const auto& m = orm::ModelFor<ContactPermissionOauthSettings>();
  // Values are bound in the order of the question marks, user first and provider second. The model
  // declares no unique key on this pair, so one row per pair depends on callers looking here
  // before they add.
  return orm::detail::SelectOne(
      m, orm::QuoteIdent("ktl_id") + " = ? AND " + orm::QuoteIdent("oauth_service_provider") + " = ?",
      {orm::Value(ktlId), orm::Value(provider)});
}

ktl::Error UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& m) {
  return orm::UpdateById(m);
}

}  // namespace models

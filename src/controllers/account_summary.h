#pragma once
// The account summary the interface receives after sign-in and from the
// account view: the service's account record with what the program knows
// locally (the user's e-mail accounts and their server settings, unread
// counts, notifications, trusted contacts).
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ktl_api_sdk/models/records.h"
#include "models/contacts/contact_queries.h"

namespace controllers {

enum class SummaryFor {
  SignIn,       // "email_settings_ok": any account has server settings
  AccountView,  // "email_settings_ok": the primary account has them; adds "otp" and "auth_code"
};

// Whether the record lists an active public key of purpose "email".
bool HasActivePublicEmailKey(const ktl_api_sdk::models::KtlUser& record);

// The summary of `record` (its "ktl_user" flag already settled by the
// caller). `contactFilter` narrows the trust counters (the view passes the
// request's list keys); "user_id" is set here.
nlohmann::json BuildAccountSummary(const ktl_api_sdk::models::KtlUser& record, SummaryFor kind,
                                   models::ContactParams contactFilter);

}  // namespace controllers

#pragma once
// The whole service client in one include.
#include "ktl_api_sdk/api/account.h"
#include "ktl_api_sdk/api/contacts.h"
#include "ktl_api_sdk/api/encrypted_emails.h"
#include "ktl_api_sdk/api/keys.h"
#include "ktl_api_sdk/api/login.h"
#include "ktl_api_sdk/api/mail_configuration.h"
#include "ktl_api_sdk/client.h"
#include "ktl_api_sdk/constants/constants.h"

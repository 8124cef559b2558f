#pragma once
// Messages the service holds encrypted for recipients, and the notifications
// it keeps for this installation.
#include <string>
#include <vector>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/client.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// Success is 202.
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmail(const std::string& accessToken,
                                                                           const std::string& refreshToken,
                                                                           const request::EncryptedEmail& email,
                                                                           int& status);
// Success is 201.
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailReply(
    const std::string& accessToken, const std::string& refreshToken, const request::EncryptedEmailReply& reply,
    int& status);
// The same two posts with the record's JSON text read from `body` as it goes
// out (a record whose attachments are too large to be held twice).
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailStreamed(
    const std::string& accessToken, const std::string& refreshToken, const BodySource& body, int& status);
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailReplyStreamed(
    const std::string& accessToken, const std::string& refreshToken, const BodySource& body, int& status);
Reply<std::vector<response::EncryptedEmailListItem>, error::CommonError> GetEncryptedEmails(
    const std::string& accessToken, const std::string& refreshToken, int& status);
Reply<response::EncryptedEmailDetails, error::CommonError> GetEncryptedEmail(const std::string& accessToken,
                                                                             const std::string& refreshToken,
                                                                             const std::string& serialNum,
                                                                             int& status);
// Tells the service a held message has been taken into the mailbox; no status out-parameter.
YesNo UpdateEncryptedEmail(const std::string& accessToken, const std::string& refreshToken,
                           const std::string& serialNum, const std::string& email);
// 200: the notifications; 304: nothing new (both with the renewed pair).
Reply<response::NotificationResponse, NotModified, error::CommonError> GetNotifications(
    const std::string& accessToken, const std::string& refreshToken, const std::string& lastSyncTime,
    const std::string& deviceId, int& status);

}  // namespace ktl_api_sdk::api

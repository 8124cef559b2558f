#pragma once
// What every SMTP test of this binary shares: the aiosmtpd server, the test
// CA trusted by the TLS stream, short time limits, and a watch on what the
// program writes to its log file and to standard error, which must never
// hold a password or a token.
#include <string>
#include <vector>

namespace smtp_test {

// The text written to standard error since the suite began.
std::string StderrSoFar();
// Secrets the tests use; the suite's end checks that none of them (nor its
// Base64 forms) reached ktl.log or standard error.
void AddSecret(const std::string& secret);

}  // namespace smtp_test

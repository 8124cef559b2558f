// How a sender's outcome is answered: 201 "success", or 401 with the body
// its kind and error call for. A wrong passphrase is recognised by the
// error's kind (the OpenPGP package words it "Your passphrase might be
// wrong") as well as by the old text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/send_controller.h"

namespace sending_test {
namespace {

TEST(SendAnswer, MapsEachOutcomeToItsBody) {
  struct Case {
    std::string name;
    models::SendOutcome outcome;
    int status;
    nlohmann::json body;
  };
  const std::vector<Case> cases = {
      {"success", {}, 201, "success"},
      {"wrong passphrase by kind",
       {"netpgp", ktl::Error(ktl::ErrorKind::BadPassphrase, "Your passphrase might be wrong")},
       401,
       {{"error", "netpgp"}, {"error_description", "Your passphrase might be wrong"}, {"bad_passphrase", true}}},
      {"wrong passphrase by text",
       {"netpgp", ktl::Error("Bad passphrase for key")},
       401,
       {{"error", "netpgp"}, {"error_description", "Bad passphrase for key"}, {"bad_passphrase", true}}},
      {"no private key",
       {"netpgp", ktl::Error("No active private key exist")},
       401,
       {{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}}},
      {"the passphrase kind under another sender kind is a plain refusal",
       {"smtp", ktl::Error(ktl::ErrorKind::BadPassphrase, "Your passphrase might be wrong")},
       401,
       {{"error", "smtp"}, {"error_description", "Your passphrase might be wrong"}}},
      {"too large",
       {"max_upload_limit", ktl::Error("Max file size exceeded.")},
       401,
       {{"error", "max_upload_limit"}, {"error_description", "Max file size exceeded."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = controllers::SendAnswer(c.outcome);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
}

}  // namespace
}  // namespace sending_test

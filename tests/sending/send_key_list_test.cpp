// The keys an OpenPGP message is encrypted to: the sender's first, then one
// per recipient entry in To, Cc, Bcc order (duplicates kept, a recipient
// without a key as an empty entry that the encryption refuses); a draft, or
// a message that is not encrypted, to the sender's key alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "models/sending/send_regular_encrypted_email.h"

namespace sending_test {
namespace {

TEST(RegularEncryptionKeyList, SenderFirstThenRecipientsInOrder) {
  const auto b64 = [](const std::string& s) { return base::codec::Base64Encode(s); };
  struct Case {
    std::string name;
    std::string to, cc, bcc;
    bool draft;
    int encrypted;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"To, Cc and Bcc in order", "a@y.org", "c@y.org", "b@y.org", false, 1,
       {b64("OWN"), b64("KA"), b64("KC"), b64("KB")}},
      {"the same address twice is kept twice", "a@y.org,a@y.org", "", "", false, 1,
       {b64("OWN"), b64("KA"), b64("KA")}},
      {"a recipient without a key is an empty entry", "a@y.org,x@y.org", "", "", false, 1,
       {b64("OWN"), b64("KA"), ""}},
      {"outer commas are dropped", ",a@y.org,", "", "", false, 1, {b64("OWN"), b64("KA")}},
      {"a draft: the sender's key alone", "a@y.org", "c@y.org", "", true, 1, {b64("OWN")}},
      {"not encrypted: the sender's key alone", "a@y.org", "", "", false, 0, {b64("OWN")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::SendEmailRequest r;
    r.To = c.to;
    r.Cc = c.cc;
    r.Bcc = c.bcc;
    r.IsDraft = c.draft;
    r.IsEncrypted = c.encrypted;
    r.RecipientsWithPublicKey = {{"a@y.org", {true, "KA", "api"}},
                                 {"b@y.org", {true, "KB", "api"}},
                                 {"c@y.org", {true, "KC", "api"}}};
    EXPECT_EQ(nlohmann::json::parse(models::RegularEncryptionKeyList(r, "OWN")), nlohmann::json(c.want));
  }
}

}  // namespace
}  // namespace sending_test

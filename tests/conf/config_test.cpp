/*
 * Checks how a deployment file is laid over the built-in configuration. The deployment tests start
 * from DefaultConfiguration, apply a JSON file with ApplyDeploymentFile and compare the record's
 * fields; a false answer means success, a true one an error. The last two tests go further: one
 * runs LoadConfiguration and reads both the global record and the shared settings it fills, the
 * other checks message texts. That load takes no path, so its environment variable has to be set
 * first.
 */
#include "conf/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "support/kit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The deployment files of the cases, in one folder removed when the binary ends.
std::string WriteFile(const std::string& name, const std::string& text) {
  // Built on the first call and kept until the program's static objects are destroyed, so a path
  // handed out stays usable across tests.
  static const kestrelle_test::TempDir folder("conf");
  return folder.WriteFile(name, text).string();
}

// The unknown member holds a number and the load still succeeds, while a number for a known secret
// is an error in the bad-file cases below.
TEST(Deployment, SecretsComeFromTheFileAndNothingElseDoes) {
  auto path = WriteFile("deploy-ok", R"({
    "KtlRestApi.ClientSecret": "s3cr3t", "RestApi.ClientSecret": "app",
    "SentryDsn": "https://key@sentry.example/1", "Oauth.Aol.ClientSecret": "aol",
    "Version": "9.9.9", "unknown": 1 })");
  auto c = conf::DefaultConfiguration();
  ASSERT_FALSE(conf::ApplyDeploymentFile(c, path));
  EXPECT_EQ(c.KtlRestApi.ClientSecret, "s3cr3t");
  EXPECT_EQ(c.RestApi.ClientSecret, "app");
  EXPECT_EQ(c.SentryDsn, "https://key@sentry.example/1");
  EXPECT_EQ(c.Oauth.Aol.ClientSecret, "aol");
  EXPECT_EQ(c.Version, "2.2.2");  // not a deployment value
  fs::remove(path);
}

TEST(Deployment, ExtraCaFileOfTheServiceClient) {
  struct Case {
    const char* name;
    std::string member;  // the JSON member, or "" for none
    std::string expected;
  } cases[] = {
      {"absent: the system store only", "", ""},
      {"absolute path", R"("KtlRestApi.ExtraCaFile": "/etc/kestrelle/ca.pem")", "/etc/kestrelle/ca.pem"},
      {"relative path: beside the deployment file", R"("KtlRestApi.ExtraCaFile": "certs/../ca.pem")", "ca.pem"},
  };
  for (const auto& c : cases) {
    // An empty member makes the text "{}", a valid file with nothing in it, so the absent case
    // still loads without error.
    auto path = WriteFile("deploy-ca", "{" + c.member + "}");
    auto config = conf::DefaultConfiguration();
    ASSERT_FALSE(conf::ApplyDeploymentFile(config, path)) << c.name;
    // A relative expectation is joined to the deployment file's folder: for /tmp/x/deploy-ca,
    // "ca.pem" becomes /tmp/x/ca.pem. The input "certs/../ca.pem" must therefore come back with
    // its ".." folded away, though no certs folder is made here.
    std::string expected =
        c.expected.empty() || c.expected[0] == '/' ? c.expected : (fs::path(path).parent_path() / c.expected).string();
    EXPECT_EQ(config.KtlRestApi.ExtraCaFile, expected) << c.name;
    fs::remove(path);
  }
}

TEST(Deployment, MailValuesAndTheirCaFiles) {
  auto path = WriteFile("deploy-mail", R"({"Mail.ExtraCaFile": "mail-ca.pem",
      "Mail.Office365ImapHost": "o365.example", "Mail.GoogleProviderId": "google.example"})");
  auto config = conf::DefaultConfiguration();
  ASSERT_FALSE(conf::ApplyDeploymentFile(config, path));
  // Follows the same rule as the service client's CA file: a relative name is taken from the
  // deployment file's folder.
  EXPECT_EQ(config.Mail.ExtraCaFile, (fs::path(path).parent_path() / "mail-ca.pem").string());
  EXPECT_EQ(config.Mail.Office365ImapHost, "o365.example");
  EXPECT_EQ(config.Mail.GoogleProviderId, "google.example");
  EXPECT_EQ(config.Mail.YahooImapHost, "");  // absent: the program keeps its own
  fs::remove(path);
}

TEST(Deployment, BadFilesAreErrorsAndLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{"},
      {"array", "[]"},
      {"wrong type", R"({"KtlRestApi.ClientSecret": 5})"},
      // Members before the bad one (in any order) are not taken either: a
      // half-read file would reach the service with the wrong credentials.
      {"wrong type after good members",
       R"({"KtlRestApi.BaseUrl": "https://elsewhere.example/", "KtlRestApi.ClientSecret": "s",
           "KtlRestApi.ExtraCaFile": "ca.pem", "SentryDsn": 5})"},
  };
  // BaseUrl is compared with an untouched record, so the check holds whatever the built-in address
  // is.
  const auto defaults = conf::DefaultConfiguration();
  for (const auto& c : cases) {
    auto path = WriteFile("deploy-bad", c.text);
    auto config = conf::DefaultConfiguration();
    EXPECT_TRUE(conf::ApplyDeploymentFile(config, path)) << c.name;
    EXPECT_EQ(config.KtlRestApi.ClientSecret, "") << c.name;
    EXPECT_EQ(config.KtlRestApi.BaseUrl, defaults.KtlRestApi.BaseUrl) << c.name;
    EXPECT_EQ(config.KtlRestApi.ExtraCaFile, "") << c.name;
    fs::remove(path);
  }
  auto config = conf::DefaultConfiguration();
  EXPECT_TRUE(conf::ApplyDeploymentFile(config, "/nonexistent/deployment.json"));
}

TEST(Deployment, ShippedFileFillsEveryCredential) {
  auto c = conf::DefaultConfiguration();
  ASSERT_FALSE(conf::ApplyDeploymentFile(c, std::string(KESTRELLE_SOURCE_DIR) + "/resources/deployment.json"));
  EXPECT_EQ(c.RestApi.ClientId.size(), 64u);
  EXPECT_EQ(c.RestApi.ClientSecret.size(), 64u);
  EXPECT_EQ(c.KtlRestApi.ClientId.size(), 64u);
  EXPECT_EQ(c.KtlRestApi.ClientSecret.size(), 64u);
  EXPECT_EQ(c.KtlRestApi.BaseUrl.back(), '/');
  EXPECT_EQ(c.SentryDsn, "");  // reporting off unless a deployer sets one
}

TEST(LoadConfiguration, CopiesTheFrameworkSettings) {
  ::setenv("KESTRELLE_DEPLOYMENT_FILE", (std::string(KESTRELLE_SOURCE_DIR) + "/resources/deployment.json").c_str(), 1);
  // Cleared first, so the values read from the settings below can only have come from
  // LoadConfiguration.
  base::ResetSettings();
  conf::LoadConfiguration();
  EXPECT_EQ(conf::Config.HTTPPort, 59269);
  const base::Settings s = base::GetSettings();
  EXPECT_EQ(s.HTTPPort, 59269);
  EXPECT_EQ(s.SessionName, "begoosessionID");
  EXPECT_EQ(s.SessionGCMaxLifetime, 3600);
  EXPECT_EQ(s.AppName, "Kestrelle");
  EXPECT_EQ(s.AppBundleIdentifier, "com.kestrelle.desktop");
  EXPECT_TRUE(s.SessionOn);
  // The built-in secret is empty, so 64 characters show that the file named by the environment
  // variable was read.
  EXPECT_EQ(conf::Config.KtlRestApi.ClientSecret.size(), 64u);
  ::unsetenv("KESTRELLE_DEPLOYMENT_FILE");
}

TEST(ConfigurationTexts, FormatTextsAndTheProductDomain) {
  auto c = conf::DefaultConfiguration();
  // Product web domain named in the password-message format: 17 characters.
  EXPECT_EQ(conf::ProductWebDomain().size(), 17u);
  // The set-up message carries a line feed and three tabs between its halves.
  EXPECT_NE(c.EmailAccountManualSetupAutoConfigErrorMessage.find("<br><br>\n\t\t\tPlease recheck"), std::string::npos);
  char out[256];
  // The text is itself a printf format. The name goes in as an argument, so its own percent sign
  // is copied and not read as a conversion; the result is 41 characters and fits the buffer.
  std::snprintf(out, sizeof out, c.FriendshipRequestedNotificationText.c_str(), "100% Bob");
  EXPECT_STREQ(out, "100% Bob wants to be your secure contact.");
}

}  // namespace

// The folder-name rules and message helpers: one table per function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"

namespace {

using imap::ListedMailbox;

// Read from default settings rather than spelled out, so the tables follow if an id changes.
const std::string kYahoo = models::ImapDeploymentSettings{}.YahooProviderId;
const std::string kOutlook = models::ImapDeploymentSettings{}.OutlookProviderId;
// The control provider: rows that repeat a Yahoo or Outlook folder name under it show what the
// name yields without that provider's own rule.
const std::string kOther = "fastmail";

// Takes the name first because every row has one, then reorders for the aggregate, whose fields
// run attributes, delimiter, name.
ListedMailbox Box(const std::string& name, const std::string& delimiter = "/",
                  std::vector<std::string> attributes = {}) {
  return ListedMailbox{std::move(attributes), delimiter, name};
}

TEST(FolderRules, DisplayName) {
  struct Case {
    std::string provider;
    ListedMailbox box;
    std::string name;
  };
  // The name is the piece after the last delimiter, trimmed, with known phrases rewritten.
  // "[Gmail]/Sent Mail" gives "Sent Mail" and then "Sent", and " Projects " loses its blanks. The
  // rewriting also works inside a longer name, as in "Old Sent Mail Archive". A trailing delimiter
  // leaves an empty last piece, so "a/b/" has the name "".
  const std::vector<Case> cases = {
      {kOther, Box("[Gmail]/Sent Mail"), "Sent"},
      {kOther, Box("INBOX.Sent", "."), "Sent"},
      {kOther, Box("INBOX.Sent", ""), "INBOX.Sent"},  // no delimiter: split at "/"
      {kOther, Box("Work/ Projects "), "Projects"},
      {kOther, Box("Old Sent Mail Archive"), "Old Sent Archive"},
      {kYahoo, Box("Bulk Mail"), "Spam"},
      {kOther, Box("Bulk Mail"), "Bulk Mail"},
      {kOutlook, Box("Deleted"), "Trash"},
      {kOutlook, Box("Junk"), "Spam"},
      {kOutlook, Box("Old Junk Mail"), "Old Spam Mail"},  // substrings are replaced
      {kOther, Box("Junk"), "Junk"},
      {kOther, Box("Deleted"), "Deleted"},
      {kOther, Box("a/b/"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(models::GetNormalizedFolderName(c.provider, c.box), c.name) << c.box.Name;
}

TEST(FolderRules, VisibilityByName) {
  struct Case {
    std::string provider;
    std::string fullName;
    int visible;
  };
  // The result is 0 for the recognised special folders and 1 for ordinary ones such as "Archive".
  // Matching here depends on letter case: "INBOX" gives 0 but "inbox" gives 1. "Bulk Mail" is
  // special for Yahoo only, and "Junk" and "Deleted" for Outlook, so "Junk" under Yahoo still
  // gives 1.
  const std::vector<Case> cases = {
      {kOther, "[Gmail]", 0},          {kOther, "[Gmail]/Sent Mail", 0}, {kOther, "INBOX", 0},
      {kOther, "inbox", 1},            {kOther, "INBOX.Trash", 0},       {kOther, "Trash", 0},
      {kOther, "trash", 1},            {kOther, "Bulk Mail", 1},         {kYahoo, "Bulk Mail", 0},
      {kOutlook, "Junk", 0},           {kOutlook, "Deleted", 0},         {kOther, "Junk", 1},
      {kOther, "Deleted", 1},          {kOther, "Archive", 1},           {kYahoo, "Junk", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::GetFolderVisibilityByName(c.provider, c.fullName), c.visible) << c.provider << " " << c.fullName;
  }
}

TEST(FolderRules, OrderingByName) {
  struct Case {
    std::string provider;
    std::string fullName;
    int ordering;
  };
  // Ranks run from 0 for the inbox through sent, drafts, all mail, spam and trash at 5, with 6 for
  // the rest. Unlike visibility, the rank ignores letter case: "Inbox" is 0 and "SPAM" is 4. A
  // name that merely starts like a known one does not match, so "Sent Messages" is 6.
  const std::vector<Case> cases = {
      {kOther, "INBOX", 0},           {kOther, "Inbox", 0},           {kOther, "[Gmail]/Sent Mail", 1},
      {kOther, "INBOX.Sent", 1},      {kOther, "Drafts", 2},          {kOther, "[Gmail]/All Mail", 3},
      {kOther, "SPAM", 4},            {kYahoo, "Bulk Mail", 4},       {kOther, "Bulk Mail", 6},
      {kOutlook, "Junk", 4},          {kOther, "Junk", 6},            {kOutlook, "Deleted", 6},
      {kOther, "[Gmail]/Trash", 5},   {kOther, "Archive", 6},         {kOther, "Sent Messages", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::GetFolderOrdering(c.provider, c.fullName), c.ordering) << c.provider << " " << c.fullName;
  }
}

TEST(FolderRules, TypeOrderingAndVisibilityOfAListedMailbox) {
  struct Case {
    ListedMailbox box;
    std::string type;
    int ordering;
    int visibility;
  };
  // The type comes from the attributes in any letter case, and ones that name no type are passed
  // over: "\\HasNoChildren" before "\\Trash" still gives trash. The inbox is the exception that
  // its name alone can type, after trimming, as " inbox " shows. A recognised type brings its rank
  // and visibility 0; "unknown" brings 6 and 1, even for a listed "\\Archive" or "\\Flagged".
  const std::vector<Case> cases = {
      {Box("Trash", "/", {"\\HasNoChildren", "\\Trash"}), "trash", 5, 0},
      {Box("Archive", "/", {"\\Archive"}), "unknown", 6, 1},
      {Box(" inbox ", "/", {}), "inbox", 0, 0},
      {Box("Posteingang", "/", {"\\Inbox"}), "inbox", 0, 0},
      {Box("Gesendet", "/", {"\\SENT"}), "sent", 1, 0},
      {Box("[Gmail]/All Mail", "/", {"\\All", "\\HasNoChildren"}), "all", 3, 0},
      {Box("Spam", "/", {"\\Junk"}), "junk", 4, 0},
      {Box("Drafts", "/", {"Drafts"}), "drafts", 2, 0},  // without its backslash
      {Box("Starred", "/", {"\\Flagged"}), "unknown", 6, 1},
      {Box("Mixed", "/", {"\\Sent", "\\Trash"}), "sent", 1, 0},  // the first listed attribute wins
      {Box("Sent", "/", {}), "unknown", 6, 1},  // names alone do not type a folder here
  };
  for (const auto& c : cases) {
    auto p = models::GetFolderTypeAndOrderingVisibility("imap.example.com", c.box);
    EXPECT_EQ(p.FolderType, c.type) << c.box.Name;
    EXPECT_EQ(p.Ordering, c.ordering) << c.box.Name;
    EXPECT_EQ(p.Visibility, c.visibility) << c.box.Name;
  }
}

TEST(FolderRules, SmallPredicates) {
  // Only the bare "[Gmail]" container is restricted: the whole name must match, letter case
  // included, so the folders below it are not.
  EXPECT_EQ(models::IsRestrictedFolder("[Gmail]"), 1);
  EXPECT_EQ(models::IsRestrictedFolder("[gmail]"), 0);
  EXPECT_EQ(models::IsRestrictedFolder("[Gmail]/All Mail"), 0);

  // The argument is a folder type in the lower-case form of the typing table above, not a folder
  // name, which is why "Trash" is refused.
  for (const char* t : {"trash", "drafts", "junk"}) EXPECT_TRUE(models::IsDirectDeletable(t)) << t;
  for (const char* t : {"Trash", "inbox", "sent", "all", "unknown", ""}) EXPECT_FALSE(models::IsDirectDeletable(t)) << t;

  // Letter case is ignored but nothing is trimmed, so " INBOX" fails here although the typing
  // table accepts " inbox ".
  for (const char* n : {"INBOX", "inbox", "InBoX"}) EXPECT_TRUE(models::IsInboxFolder(n)) << n;
  for (const char* n : {" INBOX", "INBOX/Sub", ""}) EXPECT_FALSE(models::IsInboxFolder(n)) << n;
}

TEST(FolderRules, SpecialFolderGuesses) {
  struct Case {
    std::string name;
    bool drafts, sent, spam, trash;
  };
  // These guesses see only the name, with no provider, so "Bulk Mail" counts as spam for everyone.
  // The wording matters: "Sent Messages" matches but "Sent Items" does not, and "Draft" lacks its
  // "s". Every row goes through all four functions, so a folder claimed by a second one fails too.
  const std::vector<Case> cases = {
      {"Drafts", true, false, false, false},         {"INBOX.Drafts", true, false, false, false},
      {"Draft", false, false, false, false},         {"[Gmail]/Sent Mail", false, true, false, false},
      {"Sent Messages", false, true, false, false},  {"Sent Items", false, false, false, false},
      {"#spam", false, false, true, false},          {"Bulk Mail", false, false, true, false},
      {"INBOX.Junk", false, false, true, false},     {"Deleted Messages", false, false, false, true},
      {"DELETED", false, false, false, true},        {"Archive/Trash", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::ProbablyDraftsFolder(c.name), c.drafts) << c.name;
    EXPECT_EQ(models::ProbablySentFolder(c.name), c.sent) << c.name;
    EXPECT_EQ(models::ProbablySpamFolder(c.name), c.spam) << c.name;
    EXPECT_EQ(models::ProbablyTrashFolder(c.name), c.trash) << c.name;
  }
}

TEST(MessageHelpers, AddressSplitting) {
  struct Case {
    std::string text;
    std::string name;
    std::string address;
  };
  // The text splits at the last "<", which is why the quoted name in the fifth row keeps its own
  // "<b>" and its quotes. Without a separate name the address serves as both. An opened but empty
  // bracket, "Ann <", gives an empty address and not the name.
  const std::vector<Case> cases = {
      {"Ann Lee <ann@example.com>", "Ann Lee", "ann@example.com"},
      {"<ann@example.com>", "ann@example.com", "ann@example.com"},
      {"  ann@example.com  ", "ann@example.com", "ann@example.com"},
      {"Ann <ann@example.com> ", "Ann", "ann@example.com>"},  // ">" goes before the blanks
      {"\"A <b>\" <ann@example.com>", "\"A <b>\"", "ann@example.com"},
      {"Ann <", "Ann", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, address] = models::ParseImapEmailAddress(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
}

TEST(MessageHelpers, FlagTests) {
  struct Case {
    std::vector<std::string> flags;
    int read, flagged, deleted;
  };
  // Each row is checked against all three functions, so a flag must also leave the other two at 0.
  // For the read test, backslashes are dropped at both ends, however many, but "$Seen" keeps its
  // "$" and does not match.
  const std::vector<Case> cases = {
      {{"\\Seen"}, 1, 0, 0},
      {{"\\SEEN"}, 1, 0, 0},      // read: any letter case
      {{"seen"}, 1, 0, 0},        // and with or without the backslash
      {{"\\\\Seen\\"}, 1, 0, 0},
      {{"\\Flagged"}, 0, 1, 0},
      {{"\\FLAGGED"}, 0, 0, 0},   // flagged: exactly
      {{"Flagged"}, 0, 0, 0},
      {{"\\Deleted"}, 0, 0, 1},
      {{"\\deleted"}, 0, 0, 0},   // deleted: exactly
      {{"$Seen"}, 0, 0, 0},
      {{"\\Answered", "\\Seen", "\\Flagged", "\\Deleted"}, 1, 1, 1},
      {{}, 0, 0, 0},
  };
  // Counted by index because a flag list has no short name to print; the number identifies the
  // failing row.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(models::GetEmailReadStatus(c.flags), c.read) << "case " << i;
    EXPECT_EQ(models::GetEmailFlaggedStatus(c.flags), c.flagged) << "case " << i;
    EXPECT_EQ(models::GetEmailDeletedStatus(c.flags), c.deleted) << "case " << i;
  }
}

TEST(FolderRules, ProviderKeysForTheTokenRefresh) {
  const models::ImapDeploymentSettings s;
  EXPECT_EQ(models::OauthRefreshProvider(s.AolProviderId), "aol");
  EXPECT_EQ(models::OauthRefreshProvider(s.YahooProviderId), "yahoo");
  // Hotmail and Outlook have separate provider ids but share one refresh key.
  EXPECT_EQ(models::OauthRefreshProvider(s.HotmailProviderId), "microsoft");
  EXPECT_EQ(models::OauthRefreshProvider(s.OutlookProviderId), "microsoft");
  EXPECT_EQ(models::OauthRefreshProvider(s.GoogleProviderId), "google");
  // The lookup goes by configured id, not by a familiar name, and an unrecognised id gives an
  // empty key.
  EXPECT_EQ(models::OauthRefreshProvider("gmail"), "");
  EXPECT_EQ(models::OauthRefreshProvider(""), "");
}

}  // namespace

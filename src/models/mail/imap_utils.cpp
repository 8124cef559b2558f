/*
 * Classifies folders along two routes: by name together with the provider identifier, or by the
 * attributes the server listed with the mailbox. Both routes use one ordering scale, from 0 for
 * the inbox to 5 for trash, with 6 for whatever is not recognised. Letter case matters in the
 * visibility and restricted-folder tests, while the ordering and the special-folder guesses
 * lower-case the name first. Provider rules read the deployment settings on each call, so a
 * changed setting takes effect at the next one.
 */
#include "models/mail/imap_utils.h"

#include <algorithm>
#include <initializer_list>

#include "base/codec.h"
#include "models/mail/imap_connection.h"

namespace models {
namespace {

using base::codec::AsciiLower;

constexpr const char* kBlanks = " \t\r\n\v\f";

// `set` is a list of characters, not a prefix: each one is stripped from both ends and kept inside
// the text. Text made only of such characters becomes empty through the early return.
std::string TrimSet(const std::string& s, const char* set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string Trim(const std::string& s) { return TrimSet(s, kBlanks); }

bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

// Matches a substring with exact letter case and changes only the first occurrence; without a
// match the text stays as it is.
void ReplaceFirst(std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string GetNormalizedFolderName(const std::string& provider, const imap::ListedMailbox& mailbox) {
  // The fallback is needed because rfind with an empty delimiter matches at the end of the name,
  // which would leave an empty display name.
  const std::string delimiter = mailbox.Delimiter.empty() ? "/" : mailbox.Delimiter;
  size_t at = mailbox.Name.rfind(delimiter);
  // Keeps what follows the last delimiter: "[Gmail]/Sent Mail" becomes "Sent Mail" here and "Sent"
  // after the next step.
  std::string name = Trim(at == std::string::npos ? mailbox.Name : mailbox.Name.substr(at + delimiter.size()));
  ReplaceFirst(name, "Sent Mail", "Sent");
  const auto s = GetImapDeploymentSettings();
  if (provider == s.YahooProviderId) {
    ReplaceFirst(name, "Bulk Mail", "Spam");
  } else if (provider == s.OutlookProviderId) {
    ReplaceFirst(name, "Junk", "Spam");
    ReplaceFirst(name, "Deleted", "Trash");
  }
  return name;
}

int GetFolderVisibilityByName(const std::string& provider, const std::string& fullName) {
  // Full names are compared with exact letter case, so "INBOX" gives 0 but "Inbox" falls through
  // to 1.
  if (OneOf(fullName, {"[Gmail]", "[Gmail]/All Mail", "[Gmail]/Spam", "INBOX", "[Gmail]/Sent Mail", "[Gmail]/Trash",
                       "Sent", "INBOX.Sent", "[Gmail]/Drafts", "Drafts", "INBOX.Drafts", "Trash", "INBOX.Trash"})) {
    return 0;
  }
  const auto s = GetImapDeploymentSettings();
  if (provider == s.YahooProviderId && fullName == "Bulk Mail") return 0;
  if (provider == s.OutlookProviderId && OneOf(fullName, {"Junk", "Deleted"})) return 0;
  return 1;
}

int GetFolderOrdering(const std::string& provider, const std::string& fullName) {
  const std::string n = AsciiLower(fullName);
  const auto s = GetImapDeploymentSettings();
  // The whole path is compared, not its last part: "INBOX.Sent" gives 1, "Work/Sent" gives 6.
  // "Bulk Mail" gives 4 for the Yahoo identifier and 6 for other providers.
  if (n == "inbox") return 0;
  if (OneOf(n, {"sent", "inbox.sent", "[gmail]/sent mail"})) return 1;
  if (OneOf(n, {"drafts", "inbox.drafts", "[gmail]/drafts"})) return 2;
  if (n == "[gmail]/all mail") return 3;
  if (OneOf(n, {"spam", "[gmail]/spam"})) return 4;
  if (provider == s.YahooProviderId && n == "bulk mail") return 4;
  if (provider == s.OutlookProviderId && n == "junk") return 4;
  if (OneOf(n, {"trash", "inbox.trash", "[gmail]/trash"})) return 5;
  return 6;
}

MailboxProperty GetFolderTypeAndOrderingVisibility(const std::string& /*incomingServerHost*/,
                                                   const imap::ListedMailbox& mailbox) {
  static const std::pair<const char*, int> kTypes[] = {{"inbox", 0}, {"sent", 1}, {"drafts", 2},
                                                       {"all", 3},   {"junk", 4}, {"trash", 5}};
  // The server's attribute order decides, not the table's: the first attribute found in the table
  // wins. With "\HasNoChildren" and "\Sent", the first matches nothing and the second yields
  // {"sent", 1, 0}.
  for (const auto& attribute : mailbox.Attributes) {
    const std::string key = AsciiLower(TrimSet(attribute, "\\"));
    for (const auto& [type, ordering] : kTypes) {
      if (key == type) return {type, ordering, 0};
    }
  }
  // Covers an inbox listed without a matching attribute. Other names are not examined, so a plain
  // "Sent" without attributes stays "unknown".
  if (AsciiLower(Trim(mailbox.Name)) == "inbox") return {"inbox", 0, 0};
  return {"unknown", 6, 1};
}

int IsRestrictedFolder(const std::string& fullName) { return fullName == "[Gmail]" ? 1 : 0; }

// Expects the type strings produced by GetFolderTypeAndOrderingVisibility, where spam is called
// "junk"; passing "spam" gives false.
bool IsDirectDeletable(const std::string& folderType) { return OneOf(folderType, {"trash", "drafts", "junk"}); }

bool IsInboxFolder(const std::string& name) { return AsciiLower(name) == "inbox"; }

// Like the three guesses below, this compares the complete name, so "Old Drafts" does not match.
bool ProbablyDraftsFolder(const std::string& name) {
  return OneOf(AsciiLower(name), {"drafts", "inbox.drafts", "[gmail]/drafts"});
}

bool ProbablySentFolder(const std::string& name) {
  return OneOf(AsciiLower(name), {"sent", "inbox.sent", "[gmail]/sent mail", "sent messages"});
}

bool ProbablySpamFolder(const std::string& name) {
  return OneOf(AsciiLower(name), {"spam", "#spam", "inbox.spam", "junk", "inbox.junk", "[gmail]/spam", "bulk mail"});
}

bool ProbablyTrashFolder(const std::string& name) {
  return OneOf(AsciiLower(name), {"trash", "deleted messages", "deleted", "inbox.trash", "[gmail]/trash"});
}

// Splits at every "<": the last piece, with ">" trimmed from both ends and
// then blanks, is the address; the pieces before it, joined again, are the
// name. No name (or no "<" at all) makes the address the name too.
std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text) {
  // Searching from the right keeps earlier brackets in the name: "Team <Ops> <box>" gives "Team
  // <Ops>" and "box", while "<box>" gives "box" twice.
  size_t last = text.rfind('<');
  if (last == std::string::npos) {
    std::string whole = Trim(text);
    return {whole, whole};
  }
  std::string address = Trim(TrimSet(text.substr(last + 1), ">"));
  std::string name = Trim(text.substr(0, last));
  if (name.empty()) name = address;
  return {name, address};
}

// Tolerates letter case and a missing backslash, unlike the two tests below: "\SEEN" and "Seen"
// both give 1. An empty list gives 0.
int GetEmailReadStatus(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return AsciiLower(TrimSet(f, "\\")) == "seen"; })
             ? 1
             : 0;
}

int GetEmailFlaggedStatus(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), "\\Flagged") != flags.end() ? 1 : 0;
}

int GetEmailDeletedStatus(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end() ? 1 : 0;
}

}  // namespace models

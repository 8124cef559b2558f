#pragma once
// The fixed rules that turn a listed mailbox into the program's folder
// vocabulary (display name, type, ordering, visibility, the restricted
// container, special-folder guesses, which folders delete for good), and the
// small message helpers of synchronisation (address splitting, flag tests).
// Pure functions; provider identifiers are compared exactly with the
// deployment settings (GetImapDeploymentSettings).
#include <string>
#include <utility>
#include <vector>

#include "imap/client.h"

namespace models {

struct MailboxProperty {
  std::string FolderType;  // "inbox", "sent", "drafts", "all", "junk", "trash" or "unknown"
  int Ordering = 6;        // 0 to 6
  int Visibility = 1;      // 0 for the special folders the interface shows by type
};

std::string GetNormalizedFolderName(const std::string& provider, const imap::ListedMailbox& mailbox);
int GetFolderVisibilityByName(const std::string& provider, const std::string& fullName);
int GetFolderOrdering(const std::string& provider, const std::string& fullName);
// The host is not used by the rule.
MailboxProperty GetFolderTypeAndOrderingVisibility(const std::string& incomingServerHost,
                                                   const imap::ListedMailbox& mailbox);
int IsRestrictedFolder(const std::string& fullName);
bool IsDirectDeletable(const std::string& folderType);
bool IsInboxFolder(const std::string& name);
bool ProbablyDraftsFolder(const std::string& name);
bool ProbablySentFolder(const std::string& name);
bool ProbablySpamFolder(const std::string& name);
bool ProbablyTrashFolder(const std::string& name);

// (personal name, address) of "Name <address>"; see the rules in the .cpp.
std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text);

// 1 when some flag, backslashes trimmed and lower-cased, is "seen".
int GetEmailReadStatus(const std::vector<std::string>& flags);
// 1 when some flag is exactly "\Flagged" (letter case included).
int GetEmailFlaggedStatus(const std::vector<std::string>& flags);
// 1 when some flag is exactly "\Deleted" (letter case included).
int GetEmailDeletedStatus(const std::vector<std::string>& flags);

}  // namespace models

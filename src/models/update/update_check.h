#pragma once
// The update check: reads the XML update feed, remembers in the `version`
// row the newest version published above the running one, and tells the
// signed-in user once per newer version. Nothing is downloaded or installed.
//
// Feed:
//   <updates>
//     <update type="..." version="2.3.0" detailsURL="..." isOSUpdate="...">
//       <path type="..." URL="https://..." hashFunction="..." hashValue="..." size="..."/>
//     </update>
//   </updates>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/semver.h"
#include "models/update/version.h"

namespace models {

struct ApplicationUpdatePath {
  std::string Type;
  std::string Url;
  std::string HashFunction;
  std::string HashValue;
  std::string Size;
};

struct ApplicationUpdate {
  std::string UpdateType;
  std::string Version;
  std::string DetailsURL;
  std::string IsOSUpdate;
  std::vector<ApplicationUpdatePath> Paths;
};

struct CheckApplicationUpdateInfo {
  std::string XMLName;  // the document element: "updates"
  std::vector<ApplicationUpdate> Updates;
};

// Reads a feed document. Errors: text that is not XML, a document type
// declaration, a document element other than "updates", a document of more
// than kMaxUpdateEntries entries.
ktl::Result<CheckApplicationUpdateInfo> ParseUpdateFeed(const std::string& body);
inline constexpr size_t kMaxUpdateEntries = 10000;

// The first entry with the highest version above `running`, in document
// order; entries whose version does not parse are skipped. None when no
// entry is newer.
std::optional<ApplicationUpdate> ChooseUpdate(const CheckApplicationUpdateInfo& feed, const lib::SemVer& running);

// Seconds after a check that found a newer version during which an unforced
// check does nothing (a check stamped more than this far ahead of the clock
// does not count).
inline constexpr int64_t kUpdateCheckInterval = 86400;
// The feed request's bound, over the whole exchange.
inline constexpr std::chrono::seconds kUpdateFeedTimeout{30};
// Feed bodies above this size are refused.
inline constexpr size_t kMaxUpdateFeedBytes = 1024 * 1024;

// Tests: another time limit. (A stand-in feed's CA is trusted as the
// deployment's, platform::SetDeploymentCaFile.)
void SetUpdateFeedTimeout(std::chrono::milliseconds timeout);

// What an unforced check within a day of one that found a newer version
// logs instead of asking the feed; it answers no row then.
inline constexpr const char* kAlreadyChecked = "Already Checked.";

// The check. The row after the check (UpdateAvailable false when no newer
// version was found; that answer is not stored); no row when the check was
// skipped as already made (kAlreadyChecked), which is no failure; or an
// error: the transport error, "Could not found the info" (status other than
// 200), the feed's parse error, the store's error. The feed address is the configured
// CheckForUpdateUrl; the running version the configured Version. A newer
// version is told to `notify` (a user's service id; none for 0): a request's
// user, or the signed-in user in the one-argument form, which is for
// background work only.
ktl::Result<std::optional<Version>> CheckForUpdate(bool force, int64_t notify);
ktl::Result<std::optional<Version>> CheckForUpdate(bool force);

// Stores the new-version notification for the user and pushes it to the
// interface, once per newer version: nothing when the row is already marked
// notified or names no newer version. The row is marked notified only after
// the notification was stored; one that could not be stored is tried again
// by the next check that finds the same version (in this run).
void InsertVersionUpdateNotification(int64_t ktlUserId);

}  // namespace models

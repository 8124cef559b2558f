#pragma once
// The device block that heads a rotated log file (and that start-up logs once
// as an ordinary entry). Nothing here logs: it runs on the writer's rotation
// path while the writer holds its lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::logs {

struct Processor {
  std::string modelName;
  std::string vendorId;
};

struct DeviceInfo {
  std::string osName;     // lower case, e.g. "linux"
  std::string osVersion;  // the product version, e.g. "12"
  // Empty when the processor information could not be read.
  std::optional<std::vector<Processor>> processors;
};

// The processors listed in a /proc/cpuinfo text, in order.
std::vector<Processor> ParseCpuInfo(std::string_view text);
// VERSION_ID of an os-release text, unquoted; "" when absent.
std::string ParseOsReleaseVersion(std::string_view text);

// Reads the running system: uname, /etc/os-release, /proc/cpuinfo (paths
// settable for tests). A value that cannot be read stays empty.
DeviceInfo ReadDeviceInfo(const std::string& cpuInfoPath = "/proc/cpuinfo",
                          const std::string& osReleasePath = "/etc/os-release");

// The block itself, every line ending in "\r\n".
std::string DeviceInfoBlock(const std::string& appName, const std::string& version, const DeviceInfo& info);
// The block for the running system.
std::string DeviceInfoBlock(const std::string& appName, const std::string& version);

// What the account block of a rotated file's header shows about the signed-in
// user; the accounts code fills it from the user, settings, key and e-mail
// account rows.
struct AccountSummary {
  std::int64_t ktlUserId = 0;
  std::string status;                      // the user row's status text
  bool publicKeyAvailable = false;         // an active public "email" key exists
  std::int64_t emailAccounts = 0;          // the line is left out when 0
  bool encryptEmail = false;               // EncryptEmail == 1
  bool verifyEmail = false;                // VerifyEmail == 1
  std::string rememberPassphraseDuration;  // as stored
  std::int64_t checkForNewEmailInterval = 0;
};

// The account block, every line ending in "\r\n".
std::string AccountBlock(const AccountSummary& summary);

// The rotation callback start-up installs: the device block of the running
// system followed directly by the account block (empty when no one is signed
// in, or when accountBlock is null). accountBlock must not log.
std::function<std::string()> RotationHeader(std::string appName, std::string version,
                                            std::function<std::string()> accountBlock);

}  // namespace framework::logs

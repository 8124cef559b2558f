/*
 * Builds the text that heads a log file: a device block and, where a callback supplies it, an
 * account block. ReadDeviceInfo reads the system files and hands their text to the two parsers,
 * which touch no file themselves; DeviceInfoBlock then formats the result. RotationHeader wraps
 * this in a callback that gathers everything anew on each call.
 */
#include "framework/logs_device.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/codec.h"

namespace framework::logs {
namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only in is checked: an empty file makes the insertion set failbit on out, and the result is
  // then an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return out.str();
}

const std::string kRule = "===================================";

}  // namespace

std::vector<Processor> ParseCpuInfo(std::string_view text) {
  std::vector<Processor> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // A "processor" line opens an entry and later lines fill it, so fields ahead of the first one
    // are skipped and two such lines give two entries.
    if (key == "processor") {
      out.emplace_back();
    } else if (!out.empty() && key == "model name") {
      out.back().modelName = std::string(value);
    } else if (!out.empty() && key == "vendor_id") {
      out.back().vendorId = std::string(value);
    }
  }
  return out;
}

std::string ParseOsReleaseVersion(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    // The prefix is 11 characters long. VERSION_ID="12" leaves a four-character value, quotes
    // included, and substr(1, 2) then gives 12; the size test keeps a lone quote from pairing with
    // itself.
    std::string_view value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

DeviceInfo ReadDeviceInfo(const std::string& cpuInfoPath, const std::string& osReleasePath) {
  DeviceInfo info;
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    info.osName = base::codec::AsciiLower(uts.sysname);
  }
  if (auto text = ReadFile(osReleasePath)) info.osVersion = ParseOsReleaseVersion(*text);
  if (auto text = ReadFile(cpuInfoPath)) info.processors = ParseCpuInfo(*text);
  return info;
}

std::string DeviceInfoBlock(const std::string& appName, const std::string& version, const DeviceInfo& info) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\r\n"; };
  line(kRule);
  line("Application name: " + appName);
  line("AppVersion: " + version);
  line("OS: " + info.osName);
  line("OS version: " + info.osVersion);
  // No value means the file could not be read; a list without entries means it named no processor,
  // and then both lines are left out. Only the first processor is shown.
  if (!info.processors) {
    line("cpu info loading failed");
  } else if (!info.processors->empty()) {
    line("Device Model: " + info.processors->front().modelName);
    line("Device vendorId: " + info.processors->front().vendorId);
  }
  line(kRule);
  return out;
}

std::string DeviceInfoBlock(const std::string& appName, const std::string& version) {
  return DeviceInfoBlock(appName, version, ReadDeviceInfo());
}

std::string AccountBlock(const AccountSummary& a) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\r\n"; };
  auto yesNo = [](bool b) { return std::string(b ? "true" : "false"); };
  line("Account info:");
  line(kRule);
  line("KTL user id: " + std::to_string(a.ktlUserId));
  line("Account status: " + a.status);
  line("Public key available: " + yesNo(a.publicKeyAvailable));
  if (a.emailAccounts > 0) line("Email accounts number: " + std::to_string(a.emailAccounts));
  line(kRule);
  line("Application settings info:");
  line(kRule);
  line("Always encrypt my email messages: " + yesNo(a.encryptEmail));
  line("Always sign/verify my email messages: " + yesNo(a.verifyEmail));
  line("Enter super-secret email passphrase after: " + a.rememberPassphraseDuration);
  line("Check for new email messages in: " + std::to_string(a.checkForNewEmailInterval) + " minutes");
  line(kRule);
  return out;
}

std::function<std::string()> RotationHeader(std::string appName, std::string version,
                                            std::function<std::string()> accountBlock) {
  // The callback owns its copies, so it can outlive the caller's strings. accountBlock is asked on
  // each call, so its text is never cached here.
  return [appName = std::move(appName), version = std::move(version), accountBlock = std::move(accountBlock)] {
    std::string header = DeviceInfoBlock(appName, version);
    if (accountBlock) header += accountBlock();
    return header;
  };
}

}  // namespace framework::logs

#pragma once
// Headless Chromium for the tests that show mail HTML in a real browser:
// every host name but the ones kept goes to a recording stub, so anything a
// page loads, or a script that runs and calls out, is seen there.
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/stub_http/stub_http.h"

namespace reading_test {

inline const char* const kChromium = "/usr/bin/chromium";

// The browser calls its own services (time, updates, safe browsing) whatever
// the flags say, some over TLS, where the stub sees a handshake with no host
// to tell them by and, on a slow machine, at any moment of a render. Those
// names do not resolve, so none of it reaches the stub; every other name
// does, but 127.0.0.1 itself when `keepLoopback` (a page served from there).
inline std::string ResolverRules(uint16_t stub, bool keepLoopback) {
  std::string rules;
  for (const char* own : {"google.com", "googleapis.com", "gstatic.com", "gvt1.com"})
    rules += std::string("MAP ") + own + " ~NOTFOUND, MAP *." + own + " ~NOTFOUND, ";
  if (keepLoopback) rules += "EXCLUDE 127.0.0.1, ";
  return rules + "MAP * 127.0.0.1:" + std::to_string(stub);
}

struct Rendered {
  bool ok = false;      // the browser ended by itself with status 0
  std::string command;  // what was run, for a failure message
  std::string dom;      // the page as it then stood
};

// Loads `url` with a profile and a home of its own under `folder` (named
// after `name`), for at most `budgetMs` of the page's virtual time; the page
// as it then stands is kept in `folder`/<name>.dom and answered.
inline Rendered Render(const std::filesystem::path& folder, const std::string& name, const std::string& url,
                       uint16_t stub, int budgetMs, bool keepLoopback) {
  const std::string home = (folder / (name + "-home")).string();
  std::filesystem::create_directories(home);
  const std::filesystem::path dom = folder / (name + ".dom");
  Rendered out;
  out.command = "env HOME=" + home + " XDG_CONFIG_HOME=" + home + "/.config XDG_CACHE_HOME=" + home +
                "/.cache XDG_DATA_HOME=" + home + "/.local/share XDG_RUNTIME_DIR=" + home + " timeout 60 " +
                kChromium +
                " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                " --disable-sync --no-first-run --disable-dev-shm-usage --host-resolver-rules='" +
                ResolverRules(stub, keepLoopback) + "' --user-data-dir=" + home +
                "/profile --virtual-time-budget=" + std::to_string(budgetMs) + " --dump-dom '" + url + "' > " +
                dom.string() + " 2>/dev/null";
  const int rc = std::system(out.command.c_str());
  out.ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  std::ifstream in(dom);
  out.dom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

// Every request the stub saw, one "[METHOD host/target]" a line.
inline std::string StubRequests(const kestrelle_test::StubHttp& stub) {
  std::string seen;
  for (const auto& r : stub.Requests()) seen += "[" + r.method + " " + r.Header("Host") + r.target + "]\n";
  return seen;
}

}  // namespace reading_test

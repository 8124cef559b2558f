/*
 * Fills page templates with HTML-escaped values. RenderTemplate checks the name, reads the file
 * from the ViewsPath folder and passes its text to RenderTemplateText, which replaces the markers
 * in one pass. The folder override is the only state shared between calls, and g_mu guards it.
 */
#include "framework/controller.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/settings.h"

namespace framework {
namespace {
std::mutex g_mu;
std::string g_views;  // empty: the start-up setting "ViewsPath", else "views"
}  // namespace

void SetViewsPath(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_views = dir;
}

std::string ViewsPath() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The override is copied under the lock; the block then ends, so the settings are read without
    // holding it.
    if (!g_views.empty()) return g_views;
  }
  const std::string configured = base::GetSettings().ViewsPath;
  return configured.empty() ? "views" : configured;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderTemplateText(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    // An unclosed "{{" ends the loop, and the rest of the text is appended as written.
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out.append(text, pos, open - pos);
    if (!name.empty() && name[0] == '.') {
      auto it = values.find(name.substr(1));
      // A name without a value renders as nothing. The search resumes after the marker in the
      // input, so a value containing "{{.Name}}" is not expanded again.
      if (it != values.end()) out += HtmlEscape(it->second);
    } else {
      out.append(text, open, close + 2 - open);  // not ours: left as written
    }
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

ktl::Result<std::string> RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values) {
  // Two dots are refused anywhere in the name, so "a..b.html" fails as well.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) {
    return ktl::Error("invalid template name " + name);
  }
  std::ifstream in(ViewsPath() + "/" + name, std::ios::binary);
  if (!in) return ktl::Error("template not found: " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return RenderTemplateText(text.str(), values);
}

}  // namespace framework

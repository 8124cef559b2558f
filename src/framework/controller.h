#pragma once
// What handlers share: the page-template folder and template rendering.
// Templates name values as {{.Name}}; values are HTML-escaped.
#include <map>
#include <string>

#include "base/error.h"

namespace framework {

// The page-template folder: the one set here, else the framework setting
// "ViewsPath" written at start-up, else "views".
void SetViewsPath(const std::string& dir);
std::string ViewsPath();

// Renders the template file `name` (relative to the views folder; no ".."
// or absolute names) with the values.
ktl::Result<std::string> RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values);
// The same over a template text.
std::string RenderTemplateText(const std::string& text, const std::map<std::string, std::string>& values);

std::string HtmlEscape(const std::string& text);

}  // namespace framework

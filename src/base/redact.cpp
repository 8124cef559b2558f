/*
 * Marks covered bytes in a map over the unchanged text, then builds the result run by run.
 */
#include "base/redact.h"

#include <algorithm>

namespace base {

std::string RedactForms(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<bool> hidden;
  for (const std::string& form : forms) {
    // An empty form matches without advancing, so the search below would never end.
    if (form.empty()) continue;
    // Past each find: an occurrence overlapping it has lost bytes to the mark.
    for (size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + form.size())) {
      // Sized at the first find, so a map still empty means nothing matched.
      if (hidden.empty()) hidden.resize(text.size());
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(at + form.size()), true);
    }
  }
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t from = i;
    if (!hidden[i]) {
      while (i < text.size() && !hidden[i]) ++i;
      out.append(text.substr(from, i - from));
    } else {
      while (i < text.size() && hidden[i]) ++i;
      // Forms "abc" and "bcd" in "xabcdy" cover bytes 1 to 4: "x[redacted]y".
      out += "[redacted]";
    }
  }
  return out;
}

}  // namespace base

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text with every occurrence of each form (secrets as a peer may echo
// them) taken out, each run of covered bytes becoming one "[redacted]".
// Occurrences are looked for in the text as it came, so a form found inside
// a mark put in earlier is never a match, and the work is linear in the
// text for each form, however often a hostile peer repeats it. Empty forms
// are passed over; callers decide what to do with forms too short to take
// out without shredding the text.
std::string RedactForms(std::string_view text, const std::vector<std::string>& forms);

}  // namespace base

#pragma once
// Media types by file-name extension, from a table built into the program so
// that what we send does not depend on the machine's own type registry.
#include <string>

namespace mime {

// The media type registered for `ext` (with its leading dot, e.g. ".pdf"),
// including any parameters ("text/plain; charset=utf-8"); empty when unknown.
// The extension is looked up as given, then in lower case.
std::string TypeByExtension(const std::string& ext);

// The extension of a file name: the text from its last dot ("" when none).
std::string ExtensionOf(const std::string& filename);

}  // namespace mime

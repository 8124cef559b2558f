#pragma once
// Modified UTF-7 (RFC 3501, 5.1.3): how IMAP spells mailbox names that are
// not plain ASCII. Names travel encoded; everything above the wire holds the
// decoded UTF-8 text.
//
// Both directions refuse what cannot be a mailbox name rather than guess:
// invalid UTF-8, CR, LF or NUL when encoding; anything but the one canonical
// spelling of a name when decoding (8-bit bytes, a shift without its "-",
// bad Base64, lone surrogates, printable ASCII hidden in a shift). A name
// that decodes never comes back as another name.
#include <string>

#include "base/error.h"

namespace imap {

// UTF-8 in, modified UTF-7 out.
ktl::Result<std::string> EncodeMailboxName(const std::string& utf8);
// Modified UTF-7 in, UTF-8 out.
ktl::Result<std::string> DecodeMailboxName(const std::string& mutf7);

}  // namespace imap

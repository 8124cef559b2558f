#pragma once
// The avatar of a sender who is neither the user nor a trusted contact: a
// brand icon chosen by the sender's domain, or the sender's initials.
#include <string>
#include <string_view>

#include "models/store/ktl_email_data.h"

namespace models {

// "/static/assets/images/branded_avatars/<icon>" for a sender at a known
// brand's domain, else "". Domains compare whole and without regard to case;
// Apple's icon also goes to any sub-domain of its main domain (on a label
// boundary, so that "apple.com.example.net" gets none).
std::string GetSenderAvatarByDomain(std::string_view address);

// At most two initials: the first characters of the first two words (runs of
// ASCII letters, digits and "_") of the display name, else the first
// character (a whole UTF-8 character) of the address.
std::string FormatKtlEmailSenderAvatarText(const KtlEmailData& data);

}  // namespace models

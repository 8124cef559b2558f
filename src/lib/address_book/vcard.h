#pragma once
// vCard text (versions 2.1, 3.0 and 4.0) read into address-book contacts.
//
// What is read of a card: N (given, additional and family names), FN, the
// EMAIL values with their preference, UID and an inline PHOTO. Lines are
// unfolded (3.0 and 4.0 drop the one blank that starts a continuation, 2.1
// keeps it, as its folding only breaks where there was white space), groups
// ("item1.EMAIL") are read past, parameters may be quoted, 2.1's bare
// parameters ("WORK;PREF;QUOTED-PRINTABLE") count as TYPE or ENCODING, and
// values are taken out of QUOTED-PRINTABLE (with its soft line breaks), out
// of their CHARSET and out of their backslash escapes; bytes that still are
// not UTF-8 become U+FFFD.
//
// A card's contact:
//   first_name     N's given names, or FN when the card has no N (or an N
//                  whose parts are all empty);
//   last_name      the family names when there is no middle name, the middle
//                  names when there is no family name, else middle, one
//                  blank, family;
//   primary_email  the EMAIL with the lowest PREF (4.0), else the first one
//                  marked TYPE=pref (2.1's bare PREF, 3.0), else the first;
//                  a card without one is left out;
//   uid            UID, else "<file name>#<n>" with n the card's place in its
//                  file from 1;
//   image_base64   the first inline PHOTO (ENCODING=b or BASE64, or a data:
//                  URI), as padded standard Base64 without breaks. A PHOTO
//                  given by any other URI is ignored: nothing is fetched or
//                  opened.
//
// One bad card never spoils the others: a line that is no property is
// passed over, a picture that does not decode is left out, a card that never
// ends is dropped. Nothing here recurses: a card nested in another (2.1's
// AGENT) is counted past by depth.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/address_book/data_model.h"

namespace address_book {

// A file larger than this is not read.
inline constexpr size_t kMaxFileBytes = size_t{10} << 20;
// A picture larger than this (decoded) is left out of its card.
inline constexpr size_t kMaxPhotoBytes = size_t{5} << 20;
// A value other than a picture's longer than this (as written) is ignored:
// no name, address or id is that long.
inline constexpr size_t kMaxTextValueBytes = size_t{16} << 10;
// Cards read in one read of the book, and picture bytes (decoded) taken in
// one read: the reply holds them all at once.
inline constexpr size_t kMaxCards = 100000;
inline constexpr size_t kMaxPhotoTotalBytes = size_t{256} << 20;

// What one read of the book may still take; shared by its files.
struct VCardBudget {
  size_t cards = kMaxCards;
  size_t photoBytes = kMaxPhotoTotalBytes;
  // Set when the reader's caller has stopped waiting: reading ends at the
  // next card.
  const std::atomic<bool>* stop = nullptr;
};

// Counts for the read's log line (never names, addresses or pictures).
struct VCardCounts {
  size_t cards = 0;                // cards that began and ended
  size_t listed = 0;               // cards with an address, in the reply
  size_t withoutAddress = 0;       // left out
  size_t cutShort = 0;             // began but never ended: dropped
  size_t pictures = 0;             // inline pictures taken
  size_t picturesByUri = 0;        // pictures given by URI: ignored
  size_t picturesBroken = 0;       // inline pictures that do not decode
  size_t picturesTooLarge = 0;     // over kMaxPhotoBytes
  size_t picturesOverBudget = 0;   // past the read's picture budget
  size_t longValues = 0;           // values over kMaxTextValueBytes
  bool cardLimitReached = false;   // the budget's cards ran out
  bool stopped = false;            // the stop flag ended the read

  VCardCounts& operator+=(const VCardCounts& other);
};

// Appends the contacts of the cards in `text` (one file's whole content,
// named `fileName` for the id of cards without a UID and for log lines) to
// `out`, in their order.
void ReadVCards(std::string_view text, const std::string& fileName, VCardBudget& budget, VCardCounts& counts,
                std::vector<data_model::AddressBookContactData>& out);

// A file name as a log line may show it: valid UTF-8, and controls (a line
// break would start a forged line) made '?'.
std::string NameForLog(const std::string& name);

}  // namespace address_book

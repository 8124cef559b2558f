#pragma once
// The address book: a folder of vCard files, read whole into the address-book
// reply on every call. Nothing is stored and nothing is kept between calls.
//
// The folder is the setting address_book_dir (default "address_book" in the
// user's data folder), read again on every call. A folder that is there and
// can be listed gives "approved"; a missing one gives "declined" without an
// exception (the user has no address book); one that is not a folder or
// cannot be listed gives "declined" with the reason in "exception".
//
// Its regular files whose names end in ".vcf" are read in name order (bytes
// compared); a symbolic link is not followed, nor is anything that is not a
// regular file opened. A file over kMaxFileBytes, or one that cannot be read,
// is left out with a log line; the rest of the book is read all the same.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "lib/address_book/data_model.h"
#include "lib/address_book/vcard.h"

namespace address_book {

// At most this many ".vcf" names of the folder are read.
inline constexpr size_t kMaxFiles = 100000;
// How long GetContacts waits for a read.
inline constexpr std::chrono::seconds kReadWait{120};

// The folder the book is read from now.
std::string AddressBookFolder();

// The address-book reply for the folder in the settings.
std::string AddressBook();

// The reply for `folder`, with the read's budget (a test may lower it).
// Reading ends early, with what was read so far, once *budget.stop is set.
std::string AddressBook(const std::string& folder, VCardBudget budget = {});

// Reads the book on a thread of its own and decodes the reply. The error is
// the decoding error, or says that the read failed or did not end within
// kReadWait; the record is then empty (its status is not "approved"). Logs
// the reply's size, and its status and exception.
ktl::Result<data_model::AddressBookContactResponse> GetContacts();

// The same over another reader and wait (tests): the reader gets a flag that
// is set when GetContacts stops waiting for it.
using Reader = std::function<std::string(const std::atomic<bool>& stop)>;
ktl::Result<data_model::AddressBookContactResponse> GetContacts(Reader reader, std::chrono::milliseconds wait);

}  // namespace address_book

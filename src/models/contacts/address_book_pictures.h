#pragma once
// The pictures of the address-book entries: one file per row, "<row id>.jpg"
// directly in the avatar folder (setting address_book_avatar_dir), so two
// entries never share a file whatever their addresses hold ("/", "..").
//
// Everything here works through the folder's own descriptor and never
// follows a symbolic link: a picture is written to a fresh 0600 temporary
// file (O_EXCL|O_NOFOLLOW) in the folder and renamed over the old one, so a
// link planted at a picture's name is replaced, its target untouched; only a
// regular file directly in the folder is read or removed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace models {

// The avatar folder now.
std::string AvatarFolder();
// The full path of the picture of row `id`.
std::string AvatarPathOf(int64_t id);

// Writes `bytes` as the picture of row `id`, unless the file there already
// is a regular file holding exactly them. Answers whether it wrote.
ktl::Result<bool> StoreAvatarPicture(int64_t id, std::string_view bytes);

// Removes `path` when it is a regular file directly in the avatar folder;
// anything else (a link, a folder, a path elsewhere) is left alone.
void RemoveAvatarPicture(const std::string& path);

// `path` opened for reading when it is a regular file directly in the avatar
// folder; NotFound otherwise (the error names no path).
struct OpenedPicture {
  base::Fd fd;
  uint64_t size = 0;
};
ktl::Result<OpenedPicture> OpenAvatarPicture(const std::string& path);

}  // namespace models

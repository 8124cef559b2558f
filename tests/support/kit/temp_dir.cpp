#include "support/kit/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrelle_test {

std::filesystem::path TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

TempDir::TempDir(const std::string& tag) : TempDir(tag, TempRoot()) {}

TempDir::TempDir(const std::string& tag, const std::filesystem::path& parent) {
  std::string pattern = (parent / ("kestrelle-test-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::filesystem::path TempDir::MakeDir(const std::string& name) const {
  auto dir = path_ / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace kestrelle_test

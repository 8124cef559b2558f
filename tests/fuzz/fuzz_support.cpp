/*
 * Resolves a relative path against the KESTRELLE_SOURCE_DIR fixed at compile time and returns the
 * file's bytes unchanged, line ends included.
 */
#include "fuzz_support.h"

#include <fstream>
#include <sstream>

namespace fuzz {

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(KESTRELLE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz: cannot read %s\n", relative.c_str());
    std::abort();
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace fuzz

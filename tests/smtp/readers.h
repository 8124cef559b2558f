#pragma once
// Two readers of a whole message for the tests: GMime (the reader this
// program uses) and Python's e-mail package (an independent one). Both give
// the decoded From, Subject, To and References, the structure and every leaf
// part with its decoded content.
#include <string>
#include <vector>

namespace smtp_test {

extern const char* const kPython;

// A file name the readers disagree on.
extern const char* const kUnchecked;

struct Leaf {
  std::string type, filename, content_id, disposition, data;
  std::string name{};  // the Content-Type parameter
  bool text = false;   // a part without Base64 (Python gives its lines with LF ends)
};

struct Parsed {
  std::string from_name, from_addr, subject, references;
  std::vector<std::string> to;
  std::vector<std::string> structure;  // content types, depth first
  std::vector<Leaf> leaves;
};

Parsed WithGMime(const std::string& text);
Parsed WithPython(const std::string& text);

}  // namespace smtp_test

#pragma once
// The header section of a fetched message read with GMime: the first
// occurrence of each header, unfolded, encoded words decoded once through the
// store's decoder hook, raw 8-bit text made valid UTF-8.
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "models/store/store_ports.h"

namespace models {

class HeaderSection : public MailHeaderEnvelope {
 public:
  std::string Header(std::string_view name) const override;
  // The value as it came (unfolded, not decoded): Message-ID and its kin.
  std::string Raw(std::string_view name) const;

  static ktl::Result<std::unique_ptr<HeaderSection>> Parse(const std::string& section);

 private:
  std::map<std::string, std::pair<std::string, std::string>> headers_;  // lower-case name -> (decoded, raw)
};

// Text that is not valid UTF-8 read as Latin-1 (the bytes of old 8-bit mail).
std::string ValidUtf8(const std::string& text);

}  // namespace models

#pragma once
// The ports of the packages: the settable functions through which a package
// calls work that another package (or a feature not built yet) provides.
// Start-up fills them in wiring::InstallProgram; this lists them all, so a
// test can tell that every port the built packages can fill is filled.
#include <string>
#include <vector>

namespace app::ports {

struct Port {
  std::string Name;  // "StorePorts.DecodeMailHeader"
  bool Filled = false;
};

// Every port, with whether something is installed in it now.
std::vector<Port> ProgramPorts();

// The ports that wait for a feature this build does not have yet; each stays
// empty (its call site answers "not available") until the feature's issue
// installs it in wiring::InstallProgram and removes its line here.
const std::vector<std::string>& PortsAwaitingFeatures();

}  // namespace app::ports

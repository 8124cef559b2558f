// The program's wiring against the list of ports: after it, every port the
// built packages can fill is filled, and every port still listed as waiting
// for a feature is empty (so the feature's issue that fills it must also take
// it off the list).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "main/ports.h"
#include "main/wiring.h"

namespace {

TEST(ProgramWiring, FillsEveryPortTheBuildCanFill) {
  app::wiring::InstallProgram();
  const auto& waiting = app::ports::PortsAwaitingFeatures();
  std::set<std::string> names;
  for (const auto& port : app::ports::ProgramPorts()) {
    EXPECT_TRUE(names.insert(port.Name).second) << port.Name << " is listed twice";
    const bool awaits = std::find(waiting.begin(), waiting.end(), port.Name) != waiting.end();
    if (awaits) {
      EXPECT_FALSE(port.Filled) << port.Name << " is filled now: take it off the waiting list";
    } else {
      EXPECT_TRUE(port.Filled) << port.Name << " is left empty by the program's wiring";
    }
  }
  for (const auto& name : waiting) EXPECT_TRUE(names.count(name)) << name << " is waiting but names no port";
}

}  // namespace

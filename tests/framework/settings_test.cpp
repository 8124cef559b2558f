/*
 * Reads one setting before and after storing it.
 */
#include <gtest/gtest.h>

#include "framework/settings.h"

TEST(Settings, UnsetKeyReadsEmptyAndSetKeyReadsBack) {
  // A value left by an earlier test would break the empty read.
  framework::ResetSettings();
  EXPECT_EQ(framework::GetSetting("AppUserLogDir"), "");
  framework::SetSetting("AppUserLogDir", "/tmp/x");
  EXPECT_EQ(framework::GetSetting("AppUserLogDir"), "/tmp/x");
}

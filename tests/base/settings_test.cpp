/*
 * Checks that a settings field reads as an empty string after a reset and that the next read sees
 * an update.
 */
#include <gtest/gtest.h>

#include "base/settings.h"

TEST(Settings, UnsetFieldsReadEmptyAndAnUpdateReadsBack) {
  base::ResetSettings();
  EXPECT_EQ(base::GetSettings().AppUserLogDir, "");
  base::UpdateSettings([](base::Settings& s) { s.AppUserLogDir = "/var/x"; });
  EXPECT_EQ(base::GetSettings().AppUserLogDir, "/var/x");
  base::ResetSettings();
  EXPECT_EQ(base::GetSettings().AppUserLogDir, "");
}

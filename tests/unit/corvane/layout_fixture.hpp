// A test fixture for code that resolves the data layout: an installed Linux
// build whose home directory and system root are fresh temporary trees, with
// no privilege-separation marker until a test writes one.
#pragma once

#include <gtest/gtest.h>

#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "test_support.hpp"

namespace corvane::testing {

class InstalledLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    set_bundled_override(true);
    reset_cache();
  }
  void TearDown() override {
    reset_cache();
    set_bundled_override(std::nullopt);
  }

  TempDir home_;
  TempDir system_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv system_env_{"CORVANE_SYSTEM_ROOT", system_.path().string()};
  ScopedEnv local_app_data_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv program_data_{"ProgramData", std::nullopt};
  ScopedPlatform platform_{"linux"};
};

// A developer install (installed, not packaged) under a temporary home.
class DeveloperInstallLayout : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    set_bundled_override(false);
    set_installed_override(true);
    reset_cache();
  }
  void TearDown() override {
    set_installed_override(std::nullopt);
    InstalledLayout::TearDown();
  }
};

}  // namespace corvane::testing

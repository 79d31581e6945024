// What a connector test runs in: an installed build on Linux whose data
// directory is ~/.corvane under a temporary HOME, and the organisation
// attributes the daemon's builder would set in org mode.
#pragma once

#include <optional>
#include <string>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "test_support.hpp"

namespace corvane::connectors {

struct InstalledHome {
  // Fixes the data directory under `home`; later tests start from scratch.
  struct InstalledBuild {
    InstalledBuild() {
      set_bundled_override(true);
      reset_cache();
    }
    ~InstalledBuild() {
      reset_cache();
      set_bundled_override(std::nullopt);
    }
  };

  testing::TempDir home;
  testing::TempDir system;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv system_env{"CORVANE_SYSTEM_ROOT", system.path().string()};
  ScopedPlatform platform{"linux"};
  InstalledBuild installed;
};

inline ConnectorAttributes org_attributes(DownloadDeliveryConfig config) {
  return {.my_email = "me@corp.com",
          .download_mode = "org",
          .download_config = std::move(config),
          .download_base_url = "https://corvane.corp.example"};
}

}  // namespace corvane::connectors

#pragma once

// The options of a deploy of the staging area: what a deploy request carries, what the
// persistence stores so that a restarted service resumes the deploy with them.

#include <string>

#include "base/error.h"
#include "platform/json/decode_struct.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

// JSON: every key left out when false or empty.
struct HelmStagingDeployOptions {
  std::string chart_deploy_timeout;  // "chartDeployTimeout", duration text; empty: 10 minutes
  bool chart_deploy_upgrade_force = false;      // "chartDeployUpgradeForce"
  bool chart_deploy_wait = false;               // "chartDeployWait"
  bool disable_image_pull = false;              // "disableImagePull"
  bool disable_upgrade = false;                 // "disableUpgrade"
  bool enable_automated_system_reboot = false;  // "enableAutomatedSystemReboot"
  bool error_not_resolved = false;              // "errorNotResolved"
  bool skip_dependencies = false;               // "skipDependencies"
  bool skip_dry_run = false;                    // "skipDryRun"

  bool operator==(const HelmStagingDeployOptions&) const = default;
};

void WriteJSON(json::Writer& w, const HelmStagingDeployOptions& o);

// The decoder of the options' JSON onto `o` (keys as written by WriteJSON, matched as
// encoding/json matches them).
json::StructType DeployOptionsType(HelmStagingDeployOptions& o);

}  // namespace zarn::deployment

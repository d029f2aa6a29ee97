/*
 * Converts the deploy options to and from JSON with one table, kBools, that ties each flag's key
 * to its member. WriteJSON and DeployOptionsType both walk this table, so a flag added there is
 * written and read alike; the timeout, the one text option, is handled separately in both.
 */
#include "deployment/staging/deploy_options.h"

namespace zarn::deployment {

namespace {

struct BoolKey {
  const char* key;
  bool HelmStagingDeployOptions::*field;
};

// In the order of the record.
constexpr BoolKey kBools[] = {
    {"chartDeployUpgradeForce", &HelmStagingDeployOptions::chart_deploy_upgrade_force},
    {"chartDeployWait", &HelmStagingDeployOptions::chart_deploy_wait},
    {"disableImagePull", &HelmStagingDeployOptions::disable_image_pull},
    {"disableUpgrade", &HelmStagingDeployOptions::disable_upgrade},
    {"enableAutomatedSystemReboot", &HelmStagingDeployOptions::enable_automated_system_reboot},
    {"errorNotResolved", &HelmStagingDeployOptions::error_not_resolved},
    {"skipDependencies", &HelmStagingDeployOptions::skip_dependencies},
    {"skipDryRun", &HelmStagingDeployOptions::skip_dry_run},
};

}  // namespace

void WriteJSON(json::Writer& w, const HelmStagingDeployOptions& o) {
  w.BeginObject();
  if (!o.chart_deploy_timeout.empty()) {
    w.Key("chartDeployTimeout");
    w.String(o.chart_deploy_timeout);
  }
  for (const BoolKey& b : kBools) {
    // Only true flags are written, so a reader has to start from a record whose flags are false.
    if (o.*b.field) {
      w.Key(b.key);
      w.Bool(true);
    }
  }
  w.EndObject();
}

// The returned type holds pointers into o, so o must stay alive and in place until decoding is
// done.
json::StructType DeployOptionsType(HelmStagingDeployOptions& o) {
  json::StructType type{"deployment.HelmStagingDeployOptions",
                        {json::String("chartDeployTimeout", &o.chart_deploy_timeout)}};
  for (const BoolKey& b : kBools) type.fields.push_back(json::Bool(b.key, &(o.*b.field)));
  return type;
}

}  // namespace zarn::deployment

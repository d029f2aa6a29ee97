#pragma once

// A chart whose archive was uploaded (an offline package or a form file), held in memory with
// optional values.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "deployment/chart/sourced_chart_deployment.h"
#include "platform/value/value.h"

namespace zarn::deployment {

class SourcedHelmChartDeploymentLocal : public SourcedChartDeployment {
 public:
  // Takes the archive; loads nothing (NewChartDeploymentLocal does).
  explicit SourcedHelmChartDeploymentLocal(std::string chart_bytes)
      : chart_bytes_(std::move(chart_bytes)) {}

  const std::shared_ptr<helm::Chart>& Chart() const override { return chart_loaded; }
  const HelmChartDeployment& Deployment() const override { return chart_deployment; }
  // Loads the held archive again with LoadArchiveChart; its errors unchanged.
  [[nodiscard]] Result<void> LoadChart() override;
  const std::string& ReleaseName() const override { return rel_name; }
  const std::string& ReleaseNamespace() const override { return rel_namespace; }
  const std::string& RepoURL() const override { return chart_deployment.chart_repo_url; }

  // The archive as uploaded.
  const std::string& ChartBytes() const { return chart_bytes_; }

  HelmChartDeployment chart_deployment;  // its chart_repo_url is empty
  std::string rel_name;
  std::string rel_namespace;
  std::shared_ptr<helm::Chart> chart_loaded;
  // Values for the chart (a mapping with text keys) set by the offline-package reader, with
  // their ordering number; absent for charts without a values file.
  std::optional<value::Value> values;
  int64_t values_order = 0;

 private:
  std::string chart_bytes_;
};

// Reads a whole chart archive from `in`, loads and checks it, and reads its deployment metadata.
// Errors: "failed to read a chart archive" around the read error; those of LoadArchiveChart
// unchanged; "failed to load a chart metadata" around NewChartDeployment's error (status 400
// from it) with "chart: name/version" as internal detail.
[[nodiscard]] Result<std::unique_ptr<SourcedHelmChartDeploymentLocal>> NewChartDeploymentLocal(
    std::istream& in);

}  // namespace zarn::deployment

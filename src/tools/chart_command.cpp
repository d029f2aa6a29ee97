#include "tools/chart_command.h"

#include <ostream>

#include "deployment/cluster/chart_deployment_images.h"
#include "platform/helm/chart_file_reader.h"
#include "platform/helm/chart_loader.h"

namespace zarn::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: zarn-chart COMMAND [ARGS...]\n"
    "commands:\n"
    "  metadata CHART   print the deployment metadata of a chart archive (.tgz) or directory\n"
    "  images CHART     print the deployment metadata and the container images of a chart\n"
    "  tpl TEMPLATE_FILE [-f VALUES.yaml]...\n"
    "                   render one template file with Helm's functions and values files\n";

int Fail(std::ostream& err, const Error& e) {
  err << "Error: " << e.Text() << "\n";
  return 1;
}

int RunMetadata(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) {
    err << "usage: zarn-chart metadata CHART\n";
    return 2;
  }
  auto d = LoadChartDeployment(args[0]);
  if (!d) return Fail(err, d.error());
  out << deployment::ToJSON(*d) << "\n";
  out.flush();
  return out ? 0 : 1;
}

// The images a chart runs with its default values, found as the service finds them.
Result<deployment::HelmChartDeploymentImages> ChartImages(const std::string& chart_path) {
  auto chart = helm::Load(chart_path);
  if (!chart) {
    return std::unexpected(
        WithInternal(Wrap(chart.error(), "failed to load the chart"), chart_path));
  }
  ZARN_TRY(deployment::checkLoadedChart(**chart));
  const helm::Metadata& m = (*chart)->metadata;
  ZARN_ASSIGN_OR_RETURN(
      deployment::HelmChartDeployment d,
      deployment::NewChartDeployment(
          {.name = m.name, .version = m.version, .description = m.description}, ""));
  auto rendered = deployment::RenderChartClientOnly(**chart, deployment::GetReleaseName(d),
                                                    deployment::GetReleaseNamespace(d));
  if (!rendered) {
    return std::unexpected(
        WithInternalf(Wrap(rendered.error(), "failed the dry-run of installing a chart"), "{}/{}",
                      d.ChartName, d.ChartVersion));
  }
  return deployment::ImagesOfRenderedChart(d, *rendered, m);
}

int RunImages(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) {
    err << "usage: zarn-chart images CHART\n";
    return 2;
  }
  auto images = ChartImages(args[0]);
  if (!images) return Fail(err, images.error());
  out << deployment::ToJSON(*images) << "\n";
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

Result<deployment::HelmChartDeployment> LoadChartDeployment(const std::string& chart_path) {
  auto text = helm::ReadChartFile(chart_path, "Chart.yaml");
  if (!text) {
    return std::unexpected(
        WithInternal(Wrap(text.error(), "failed to read the chart"), chart_path));
  }
  auto fields = helm::ParseChartYAMLFields(*text);
  if (!fields) {
    return std::unexpected(
        WithInternal(Wrap(fields.error(), "failed to parse Chart.yaml"), chart_path));
  }
  return deployment::NewChartDeployment(
      {.name = fields->name, .version = fields->version, .description = fields->description}, "");
}

int ChartMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "metadata") return RunMetadata(rest, out, err);
  if (args[0] == "images") return RunImages(rest, out, err);
  err << "zarn-chart: unknown command \"" << args[0] << "\"\n" << kUsage;
  return 2;
}

}  // namespace zarn::tools

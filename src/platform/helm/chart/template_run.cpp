/*
 * Carries out one `helm template` run: the options become capabilities, a release name and a chart
 * path, the chart is loaded and checked, and the user's values are coalesced with its defaults,
 * rendered and turned into output text. RunTemplate drives all of it, and the first step that
 * fails ends the run, so the order of the steps decides which of several errors a user sees. The
 * values merged from the command line pass through dependency processing before coalescing, and
 * rendering sees only the coalesced result. ValidateReleaseName and TemplateName hold no state and
 * can also be called alone.
 */
#include "platform/helm/chart/template_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/golang/path.h"
#include "platform/helm/chart/capabilities.h"
#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/chart/dependencies.h"
#include "platform/helm/chart/engine.h"
#include "platform/helm/chart/install_checks.h"
#include "platform/helm/chart/schema.h"
#include "platform/tmpl/funcs/sprig.h"
#include "platform/tmpl/template.h"

namespace zarn::helm {
namespace {

constexpr size_t kMaxReleaseNameLen = 53;
// Used only in the error text; the check itself is done by hand in ValidateReleaseName and
// IsNameLabel, so a change to the rule has to be made in both places.
constexpr std::string_view kReleaseNamePattern =
    R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$)";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One label of kReleaseNamePattern: lower-case letters, digits and inner dashes.
bool IsNameLabel(std::string_view label) {
  // The empty test comes first because front() and back() are undefined on an empty view. It is
  // also what rejects "a..b", ".a" and "a.", which each contain an empty label.
  if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// The result is a view into `s` and must not outlive its text; blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// filepath.Abs.
std::string AbsPath(const std::string& path) {
  // With /work as the current directory, "charts/a" becomes "/work/charts/a". If getcwd fails, the
  // path is taken relative to "/".
  if (path.starts_with("/")) return golang::PathClean(path);
  char buf[PATH_MAX];
  std::string cwd = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
  return golang::PathClean(cwd + "/" + path);
}

// Where the chart is: an existing local path. Charts are never downloaded here; names that Helm
// would look up in repositories fail as they do when none is configured.
Result<std::string> LocateChart(std::string_view arg) {
  std::string name(TrimSpace(arg));
  struct stat st;
  // An existing path wins whatever its form, so a local directory "stable/app" is used rather than
  // read as a repository name. Any stat failure, not just a missing file, falls through to the
  // errors below.
  if (::stat(name.c_str(), &st) == 0) return AbsPath(name);
  if (name.starts_with("/") || name.starts_with(".")) {
    return std::unexpected(Errorf("path \"{}\" not found", name));
  }
  size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return std::unexpected(
        Errorf("non-absolute URLs should be in form of repo_name/path_to_chart, got: {}", name));
  }
  // "stable/app" gives "repo stable not found".
  return std::unexpected(Errorf("repo {} not found", name.substr(0, slash)));
}

struct NameAndChart {
  std::string name;
  std::string chart;
};

Result<NameAndChart> ReleaseNameAndChart(const TemplateRunOptions& o) {
  const auto& args = o.args;
  if (args.size() > 2) {
    std::string extra;
    // The separator starts with the second extra argument: for a, b, c, d the text is "c, d".
    for (size_t i = 2; i < args.size(); ++i) extra += (i > 2 ? ", " : "") + args[i];
    return std::unexpected(
        Errorf("expected at most two arguments, unexpected arguments: {}", extra));
  }
  if (args.size() == 2) {
    if (!o.name_template.empty()) {
      return std::unexpected(PlainError("cannot set --name-template and also specify a name"));
    }
    return NameAndChart{args[0], args[1]};
  }
  if (args.empty()) {
    return std::unexpected(PlainError("\"helm template\" requires at least 1 argument"));
  }
  if (!o.name_template.empty()) {
    // The rendered name is not checked here; RunTemplate validates it after loading the chart, so
    // a template that renders to nothing ends in "no name provided".
    ZARN_ASSIGN_OR_RETURN(std::string name, TemplateName(o.name_template));
    return NameAndChart{name, args[0]};
  }
  return NameAndChart{"release-name", args[0]};
}

Error WithDebugHint(const Error& e) { return PlainError(e.Text() + std::string(kDebugHint), e); }

}  // namespace

Result<void> ValidateReleaseName(std::string_view name) {
  if (name.empty()) return std::unexpected(PlainError("no name provided"));
  bool ok = name.size() <= kMaxReleaseNameLen;
  // Checks one label per round and stops at the first bad one; a name over 53 bytes skips the
  // loop. For "a." the second round starts at the end of the name, where substr gives an empty
  // label, which fails.
  for (size_t start = 0; ok;) {
    size_t dot = name.find('.', start);
    ok = IsNameLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) {
    return std::unexpected(Errorf(
        "invalid release name, must match regex {} and the length must not be longer than 53",
        kReleaseNamePattern));
  }
  return {};
}

Result<std::string> TemplateName(std::string_view name_template) {
  if (name_template.empty()) return std::string();
  tmpl::Template t = tmpl::New("name-template");
  // Functions go in before Parse, the order Go templates need, since parsing rejects function
  // names it does not know.
  ZARN_TRY(t.Funcs(tmpl::SprigFuncs()));
  ZARN_TRY(t.Parse(name_template));
  return t.ExecuteToString(value::Value());
}

Result<std::string> RunTemplate(const TemplateRunOptions& o) {
  ZARN_ASSIGN_OR_RETURN(Capabilities caps,
                        WithOverrides(DefaultCapabilities(), o.kube_version, o.api_versions));
  ZARN_ASSIGN_OR_RETURN(NameAndChart nc, ReleaseNameAndChart(o));
  ZARN_ASSIGN_OR_RETURN(std::string chart_path, LocateChart(nc.chart));
  ZARN_ASSIGN_OR_RETURN(value::Value vals, MergeValues(o.values, o.read_file));
  // helm template never reads the raw file list.
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<Chart> chart, Load(chart_path, {.keep_raw = false}));
  ZARN_TRY(CheckInstallable(*chart));
  // `warn` may be left unset, and calling an empty std::function throws.
  if (chart->metadata.deprecated && o.warn) o.warn("WARNING: This chart is deprecated");
  if (auto r = CheckDependencies(*chart); !r) {
    return std::unexpected(PlainWrap(
        r.error(),
        "An error occurred while checking for chart dependencies. You may need to run `helm "
        "dependency build` to fetch missing dependencies"));
  }

  if (auto r = ValidateReleaseName(nc.name); !r) {
    return std::unexpected(PlainWrap(r.error(), "release name \"" + nc.name + "\""));
  }
  // Has to come before CoalesceValues, which descends into the chart's dependencies and creates a
  // values table for each.
  ZARN_TRY(ProcessDependenciesWithMerge(*chart, vals, o.warn));
  ZARN_ASSIGN_OR_RETURN(value::Value coalesced, CoalesceValues(*chart, vals, o.warn));
  if (!o.skip_schema_validation) ZARN_TRY(ValidateAgainstSchema(*chart, coalesced));

  // Helm has made the release by now; helm template adds the hint to every later error.
  const std::string& kube_constraint = chart->metadata.kube_version;
  if (!kube_constraint.empty() && !IsCompatibleRange(kube_constraint, caps.kube_version.version)) {
    return std::unexpected(WithDebugHint(
        Errorf("chart requires kubeVersion: {} which is incompatible with Kubernetes {}",
               kube_constraint, caps.kube_version.version)));
  }
  RenderValues render_values{coalesced, RenderRelease{nc.name, o.ns}, caps};
  EngineOptions engine_options;
  engine_options.keep_alive = o.keep_alive;
  engine_options.parse_threads = o.parse_threads;
  auto rendered = Render(*chart, render_values, engine_options);
  if (!rendered) return std::unexpected(WithDebugHint(rendered.error()));
  // Must be built before the block below moves `*rendered` away. An error in it is returned too,
  // but only after the hand-over.
  auto output = TemplateOutput(*chart, *rendered, o.output);
  if (o.keep_alive) {
    o.keep_alive->push_back(chart);
    o.keep_alive->push_back(std::make_shared<RenderValues>(std::move(render_values)));
    o.keep_alive->push_back(std::make_shared<value::Value>(std::move(vals)));
    o.keep_alive->push_back(
        std::make_shared<std::map<std::string, std::string>>(std::move(*rendered)));
  }
  return output;
}

}  // namespace zarn::helm

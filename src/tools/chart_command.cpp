/*
 * Runs the subcommands of a chart tool inside the calling process: ChartMain picks a runner by the
 * first argument, hands it the rest and returns its exit status. A runner checks its arguments,
 * works through Result values, sends an error to Fail, and otherwise prints to `out` and derives
 * the status from the stream. The template command has one stage more: ParseTemplateFlags collects
 * flag texts by name, and RunTemplate turns that map into render options and renders on a large
 * stack. Metadata needs just Chart.yaml, while images loads and renders the whole chart.
 */
#include "tools/chart_command.h"

#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "deployment/cluster/chart_deployment_images.h"
#include "platform/golang/strconv.h"
#include "platform/helm/chart/chart_file_reader.h"
#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/chart/template_run.h"
#include "tools/chart_resolve.h"
#include "tools/chart_tpl.h"

namespace zarn::tools {
namespace {

// Helm reads values files without a limit; here they may be as large as a whole chart.
constexpr size_t kMaxValuesFileBytes = 100 * base::kMiB;

constexpr std::string_view kUsage =
    "usage: zarn-chart COMMAND [ARGS...]\n"
    "commands:\n"
    "  metadata CHART   print the deployment metadata of a chart archive (.tgz) or directory\n"
    "  images CHART     print the deployment metadata and the container images of a chart\n"
    "  tpl TEMPLATE_FILE [-f VALUES.yaml]...\n"
    "                   render one template file with Helm's functions and values files\n"
    "  template [NAME] CHART [flags]\n"
    "                   render a chart as helm template does (-f, --set, --set-string,\n"
    "                   --set-file, --set-json, -n, --name-template, --include-crds,\n"
    "                   --skip-tests, --no-hooks, -s/--show-only, --kube-version,\n"
    "                   -a/--api-versions, --skip-schema-validation)\n"
    "  resolve --index INDEX.yaml [--installed CHART/VERSION]... [--skip-dependencies]\n"
    "          [--disable-upgrade] CHART[/VERSION]...\n"
    "                   resolve charts of an index against installed ones, as JSON\n"
    "  upgrades --index INDEX.yaml [--installed CHART/VERSION]...\n"
    "                   the upgrades of the installed charts, as JSON\n";

int RunMetadata(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) {
    err << "usage: zarn-chart metadata CHART\n";
    return 2;
  }
  auto d = LoadChartDeployment(args[0]);
  if (!d) return Fail(err, d.error());
  out << deployment::ToJSON(*d) << "\n";
  // The flush comes before the test of `out`, because a buffered write may fail only on reaching
  // its target; a full disk then gives status 1 instead of a silent success.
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
  // An error returns from here, so the chart passes this check before metadata is built or a
  // template is rendered.
  ZARN_TRY(deployment::checkLoadedChart(**chart));
  const helm::Metadata& m = (*chart)->metadata;
  ZARN_ASSIGN_OR_RETURN(
      deployment::HelmChartDeployment d,
      deployment::NewChartDeployment(
          {.name = m.name, .version = m.version, .description = m.description}, ""));
  return deployment::RenderLoadedChartImages(d, **chart, deployment::GetReleaseName(d),
                                             deployment::GetReleaseNamespace(d));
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

// The flags of `helm template` that zarn-chart knows, read as Helm's flag library reads them:
// "--name value", "--name=value", "-n value", "-nvalue", "-n=value"; bool flags alone or with
// "=true"/"=false"; "--" ends the flags; flags and arguments may be mixed.
enum class FlagKind { kBool, kString, kStringArray, kStringSlice };

struct FlagSpec {
  std::string name;
  // 0 means the flag has no one-letter form; the lookup skips such rows.
  char shorthand;
  FlagKind kind;
};

// Built on first use and kept until the process ends, so the parser may hold pointers to its rows.
// The kind decides how commas are read: `-f a.yaml,b.yaml` names two files, while `--set a=1,b=2`
// stays one text, because there the comma belongs to Helm's own --set syntax. A flag added here
// must also be copied into the options in RunTemplate, or it is accepted without effect.
const std::vector<FlagSpec>& TemplateFlags() {
  static const std::vector<FlagSpec> flags = {
      {"values", 'f', FlagKind::kStringSlice},
      {"set", 0, FlagKind::kStringArray},
      {"set-string", 0, FlagKind::kStringArray},
      {"set-file", 0, FlagKind::kStringArray},
      {"set-json", 0, FlagKind::kStringArray},
      {"namespace", 'n', FlagKind::kString},
      {"name-template", 0, FlagKind::kString},
      {"include-crds", 0, FlagKind::kBool},
      {"skip-tests", 0, FlagKind::kBool},
      {"no-hooks", 0, FlagKind::kBool},
      {"show-only", 's', FlagKind::kStringArray},
      {"kube-version", 0, FlagKind::kString},
      {"api-versions", 'a', FlagKind::kStringSlice},
      {"skip-schema-validation", 0, FlagKind::kBool},
  };
  return flags;
}

struct ParsedFlags {
  std::vector<std::string> args;
  std::map<std::string, std::vector<std::string>> values;  // flag name to values in order
};

// A comma-separated list value (Helm's string slices); an empty text is an empty list.
void AppendSlice(std::string_view text, std::vector<std::string>& out) {
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last item `comma` is npos, which substr reads as "to the end". Empty items are kept:
    // "a,b," gives "a", "b" and "".
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Stores one occurrence of a flag. Bool and string flags overwrite, so the last one on the command
// line wins; array flags add one entry per occurrence, slice flags one per comma-separated item.
Result<void> SetFlag(const FlagSpec& spec, std::string_view text, ParsedFlags& parsed) {
  auto& vals = parsed.values[spec.name];
  switch (spec.kind) {
    case FlagKind::kBool: {
      auto value = golang::ParseBool(text);
      if (!value) {
        return std::unexpected(
            Errorf("invalid argument \"{}\" for \"--{}\" flag: strconv.ParseBool: parsing \"{}\": "
                   "invalid syntax",
                   text, spec.name, text));
      }
      // ParseBool takes several spellings, such as "1" or "T"; storing just "true" or "false" lets
      // RunTemplate compare with one text.
      vals = {*value ? "true" : "false"};
      return {};
    }
    case FlagKind::kString:
      vals = {std::string(text)};
      return {};
    case FlagKind::kStringArray:
      vals.emplace_back(text);
      return {};
    case FlagKind::kStringSlice:
      AppendSlice(text, vals);
      return {};
  }
  return {};
}

// Walks the arguments once, left to right. A flag's text is the part attached to it, "true" for a
// bare bool flag, or else the next argument, which the loop then skips. The first unknown flag,
// missing value or bad bool ends the parse, and nothing collected so far is returned.
Result<ParsedFlags> ParseTemplateFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  const auto& specs = TemplateFlags();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      parsed.args.insert(parsed.args.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      parsed.args.emplace_back(a);
      continue;
    }
    const FlagSpec* spec = nullptr;
    // Optional rather than a plain string, so that `--set=` counts as an empty value that was
    // given and does not swallow the next argument.
    std::optional<std::string> inline_value;
    std::string shown;  // how a missing argument names the flag
    if (a.starts_with("--")) {
      std::string_view body = a.substr(2);
      // Only the first "=" splits: `--set=image.tag=v1` is the flag "set" with the text
      // "image.tag=v1".
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      for (const auto& s : specs) {
        if (s.name == name) spec = &s;
      }
      if (spec == nullptr) return std::unexpected(Errorf("unknown flag: --{}", name));
      shown = "--" + spec->name;
    } else {
      char c = a[1];
      for (const auto& s : specs) {
        if (s.shorthand != 0 && s.shorthand == c) spec = &s;
      }
      if (spec == nullptr) {
        return std::unexpected(Errorf("unknown shorthand flag: '{}' in {}", c, a));
      }
      // For `-nprod` the third character is "p", so the text starts at index 2; for `-n=prod` it
      // is "=", so the text starts at 3. Both give "prod".
      if (a.size() > 2) inline_value = std::string(a.substr(a[2] == '=' ? 3 : 2));
      shown = fmt::format("'{}' in -{}", c, c);
    }
    // This must come before the step that takes the next argument: in `--no-hooks mychart`,
    // "mychart" stays an argument. By the same rule `--no-hooks false` turns the flag on and
    // leaves "false" as an argument.
    if (!inline_value && spec->kind == FlagKind::kBool) inline_value = "true";
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(Errorf("flag needs an argument: {}", shown));
      }
      // The next argument is taken as it stands, even if it looks like a flag: `-n --no-hooks`
      // sets the namespace to "--no-hooks".
      inline_value = args[++i];
    }
    ZARN_TRY(SetFlag(*spec, *inline_value, parsed));
  }
  return parsed;
}

// Values files and --set-file paths: local files, "-" for standard input.
Result<std::string> ReadValuesFile(const std::string& path) {
  size_t first = path.find_first_not_of(" \t\n\r\v\f");
  // White space around the dash is ignored, so " - " means standard input, while "-x" is a file
  // name.
  if (first != std::string::npos && path[first] == '-' &&
      path.find_first_not_of(" \t\n\r\v\f", first + 1) == std::string::npos) {
    std::stringstream ss;
    // This drains standard input, so a second "-" in the same run reads an empty text.
    ss << std::cin.rdbuf();
    return ss.str();
  }
  return base::ReadFile(path, kMaxValuesFileBytes);
}

int RunTemplate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                std::vector<std::shared_ptr<const void>>* keep_alive) {
  auto parsed = ParseTemplateFlags(args);
  if (!parsed) return Fail(err, parsed.error());
  if (parsed->args.empty()) {
    err << "Error: \"helm template\" requires at least 1 argument\n\n"
           "Usage:  helm template [NAME] [CHART] [flags]\n";
    return 1;
  }
  auto& v = parsed->values;
  // The last value of a flag, or the fallback when it has none. A value given as empty still
  // counts, so `--namespace=` yields "" and not "default".
  auto one = [&](const char* name, std::string fallback = "") {
    auto it = v.find(name);
    return it == v.end() || it->second.empty() ? fallback : it->second.back();
  };
  helm::TemplateRunOptions o;
  o.args = parsed->args;
  o.name_template = one("name-template");
  o.ns = one("namespace", "default");
  o.values.value_files = v["values"];
  o.values.values = v["set"];
  o.values.string_values = v["set-string"];
  o.values.file_values = v["set-file"];
  o.values.json_values = v["set-json"];
  o.read_file = ReadValuesFile;
  o.kube_version = one("kube-version");
  o.api_versions = v["api-versions"];
  o.skip_schema_validation = one("skip-schema-validation") == "true";
  o.output.include_crds = one("include-crds") == "true";
  o.output.skip_tests = one("skip-tests") == "true";
  o.output.disable_hooks = one("no-hooks") == "true";
  o.output.show_only = v["show-only"];
  // Warnings go to `err`, so they do not mix with the rendered text on `out`. The callback holds a
  // reference to `err` and must not outlive that stream.
  o.warn = [&err](const std::string& line) { err << line << "\n"; };
  o.keep_alive = keep_alive;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  o.parse_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  Result<std::string> result = std::unexpected(PlainError("not rendered"));
  auto work = [&] { result = helm::RunTemplate(o); };
  // RunOnBigStack returns false only if it has not run the work, so this fallback cannot render
  // twice. On true the thread has been joined, and `result` may be read.
  if (!RunOnBigStack(work)) work();
  if (!result) return Fail(err, result.error());
  out << *result;
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

int Fail(std::ostream& err, const Error& e) {
  err << "Error: " << e.Text() << "\n";
  return 1;
}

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

int ChartMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              std::vector<std::shared_ptr<const void>>* keep_alive) {
  // Help that was asked for is a success and goes to `out`; a call without a command is a usage
  // error, so the same text goes to `err` with status 2.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "metadata") return RunMetadata(rest, out, err);
  if (args[0] == "images") return RunImages(rest, out, err);
  if (args[0] == "template") return RunTemplate(rest, out, err, keep_alive);
  if (args[0] == "resolve") return RunResolve(rest, out, err);
  if (args[0] == "upgrades") return RunUpgrades(rest, out, err);
  err << "zarn-chart: unknown command \"" << args[0] << "\"\n" << kUsage;
  return 2;
}

}  // namespace zarn::tools

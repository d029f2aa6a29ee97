/*
 * Renders one template file by itself, outside a chart, with Helm's functions and merged values
 * files. RunChartTpl parses the arguments and runs Render through RunOnBigStack; Render reads the
 * files, builds the top-level data, then parses and executes the template. Text and errors go to
 * the process's own standard streams. RunOnBigStack is independent of the rest and also serves the
 * command that renders whole charts.
 */
#include "tools/chart_tpl.h"

#include <pthread.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "platform/helm/chart/strvals.h"
#include "platform/tmpl/funcs/helm.h"
#include "platform/tmpl/template.h"
#include "platform/value/value.h"

namespace zarn::tools {
namespace {

// Helm reads values files without a limit; here they may be as large as a whole chart. A
// template is one file of a chart.
constexpr size_t kMaxValuesFileBytes = 100 * base::kMiB;
constexpr size_t kMaxTemplateFileBytes = 5 * base::kMiB;

using value::Value;

constexpr const char* kUsage =
    "usage: zarn-chart tpl TEMPLATE_FILE [-f VALUES.yaml]...\n"
    "Renders one template file with Helm's functions; values files are merged in order.\n";

// Rendering runs on a thread of its own with a large stack, so that deeply nested includes reach
// Helm's own limit (1000 nested includes of one name) rather than the stack's.
constexpr size_t kStackBytes = 256u << 20;

struct Options {
  std::string template_file;
  std::vector<std::string> values_files;
};

// Helm's -f takes a list: repeated flags, and comma-separated names within one.
void AddValuesFiles(std::string_view list, std::vector<std::string>& out) {
  size_t start = 0;
  // An item ending at the end of the list sets `start` past the size, which stops the loop. For
  // "a,,b" `start` goes 0, 2, 3, 5; the empty item at 2 is dropped, so the result is "a" and "b".
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-f" || a == "--values") {
      if (i + 1 >= argc) return std::unexpected(Errorf("flag needs an argument: {}", a));
      AddValuesFiles(argv[++i], o.values_files);
    } else if (a.starts_with("--values=")) {
      AddValuesFiles(a.substr(9), o.values_files);
    } else if (a.starts_with("-f=")) {
      // This form has to be tested before the bare "-f" prefix, or `-f=v.yaml` would name a file
      // "=v.yaml".
      AddValuesFiles(a.substr(3), o.values_files);
    } else if (a.starts_with("-f") && a.size() > 2) {
      AddValuesFiles(a.substr(2), o.values_files);
    } else if (a.starts_with("-") && a != "-") {
      return std::unexpected(Errorf("unknown flag: {}", a));
    } else if (o.template_file.empty()) {
      o.template_file = std::string(a);
    } else {
      return std::unexpected(Errorf("unexpected argument: {}", a));
    }
  }
  if (o.template_file.empty()) return std::unexpected(PlainError("missing TEMPLATE_FILE"));
  return o;
}

// The -f files merged as Helm merges them (values.yaml of the chart does not take part).
Result<Value> ReadValues(const std::vector<std::string>& files) {
  return helm::MergeValues({.value_files = files}, [](const std::string& path) {
    return base::ReadFile(path, kMaxValuesFileBytes);
  });
}

// Builds the data a template sees as its top-level dot: Values, Release and Template, and no other
// keys. The release entries are fixed and describe a first install, since no real release is
// involved.
Value TopLevel(const Options& o, const Value& vals) {
  Value release = Value::NewMap();
  auto& r = release.AsMap()->items;
  r["Name"] = Value("release-name");
  r["Namespace"] = Value("default");
  r["IsInstall"] = Value(true);
  r["IsUpgrade"] = Value(false);
  r["Revision"] = Value::Int(1);
  r["Service"] = Value("Helm");
  Value tpl = Value::NewMap();
  size_t slash = o.template_file.rfind('/');
  tpl.AsMap()->items["Name"] = Value(o.template_file);
  // "templates/a.yaml" gives "templates"; a name without a slash gives ".".
  tpl.AsMap()->items["BasePath"] =
      Value(slash == std::string::npos ? std::string(".") : o.template_file.substr(0, slash));
  Value top = Value::NewMap();
  top.AsMap()->items["Values"] = vals;
  top.AsMap()->items["Release"] = release;
  top.AsMap()->items["Template"] = tpl;
  return top;
}

Result<std::string> Render(const Options& o) {
  ZARN_ASSIGN_OR_RETURN(std::string text, base::ReadFile(o.template_file, kMaxTemplateFileBytes));
  ZARN_ASSIGN_OR_RETURN(Value vals, ReadValues(o.values_files));
  tmpl::Template root = tmpl::New("gotpl");
  tmpl::ExecLimits limits;
  // The limit is 256 - 16 = 240 MiB, so deep nesting meets it before the thread's real stack runs
  // out. Changing kStackBytes moves both together.
  limits.max_stack_bytes = kStackBytes - (16u << 20);
  root.SetLimits(limits);
  ZARN_TRY(root.Option("missingkey=zero"));
  // Functions are registered before Parse, because Go's template language rejects a call to an
  // unknown function while parsing.
  ZARN_TRY(root.Funcs(tmpl::HelmFuncs()));
  tmpl::Template file = root.NewAssociated(o.template_file);
  if (auto r = file.Parse(text); !r) {
    return std::unexpected(tmpl::HelmParseError(o.template_file, r.error()));
  }
  std::string out;
  // The template is looked up by name through `root`, so this must be the same name that
  // NewAssociated was given.
  if (auto r = root.ExecuteTemplate(out, o.template_file, TopLevel(o, vals)); !r) {
    return std::unexpected(tmpl::HelmExecError(o.template_file, r.error()));
  }
  return tmpl::StripNoValue(out);
}

}  // namespace

// Runs `fn` on a new thread and waits for it to end. False means no thread was started and `fn`
// has not run, so the caller must run it itself.
bool RunOnBigStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t th;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // Passing the address of `fn` is enough, because the join below keeps this call waiting until
  // the thread is done with it. The cast only suits the void pointer parameter; the trampoline
  // restores the const.
  bool ok = pthread_create(&th, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(th, nullptr);
  return ok;
}

int RunChartTpl(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts) {
    std::cerr << "zarn-chart tpl: " << opts.error().Text() << "\n" << kUsage;
    return 2;
  }
  Result<std::string> result = std::unexpected(PlainError("not rendered"));
  auto work = [&] { result = Render(*opts); };
  if (!RunOnBigStack(work)) work();
  if (!result) {
    std::cerr << "Error: " << result.error().Text() << "\n";
    return 1;
  }
  std::cout << *result;
  std::cout.flush();
  // After the flush the stream's state tells whether the text was written; a failed write gives 1.
  return std::cout ? 0 : 1;
}

}  // namespace zarn::tools

// Renders bench/tmpl_core/chart.tmpl (a chart-like template set: defines, nested ranges over
// lists and maps, printf, index, comparisons, an include-like function) with
// bench/tmpl_core/values.json N times, and prints renders per second with the size and a
// checksum of the output. bench/tmpl_core/run.sh runs it beside the Go reference doing the same.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/json/unmarshal.h"
#include "platform/tmpl/printer.h"
#include "platform/tmpl/template.h"

namespace {

using zarn::tmpl::CallContext;
using zarn::tmpl::FuncMap;
using zarn::tmpl::Int;
using zarn::tmpl::MakeFunc;
using zarn::value::Value;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This is 32-bit FNV-1a: the XOR comes before the multiply, and swapping the two would give a
// different checksum. The unsigned char loop variable keeps bytes from 0x80 up from being
// sign-extended into the hash. An empty string leaves the start value, printed as 811c9dc5.
uint32_t Fnv32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

FuncMap BenchFuncs() {
  // The default is captured by value because the returned function outlives this call. Only nil
  // gets the default; any other value goes through FormatValue.
  auto or_default = [](std::string def) {
    return MakeFunc([def](Value v) { return v.IsNil() ? def : zarn::tmpl::FormatValue(v); });
  };
  FuncMap f;
  f["default_proto"] = or_default("TCP");
  f["default_type"] = or_default("ClusterIP");
  // The template is looked up by name when the call runs, so the parsed text has to define
  // app.labels.
  f["include_labels"] = MakeFunc([](CallContext& ctx, Value data) {
    return ctx.ExecuteTemplate(ctx.tmpl(), "app.labels", data);
  });
  // The text is the last parameter, so it can arrive through a pipeline. With n = 2, "a\nb"
  // becomes "\n  a\n  b"; a trailing newline is followed by padding too.
  f["nindent"] = MakeFunc([](Int n, std::string s) {
    std::string pad(static_cast<size_t>(n.v), ' ');
    std::string out = "\n" + pad;
    for (char c : s) {
      out.push_back(c);
      if (c == '\n') out += pad;
    }
    return out;
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_tmpl_core TEMPLATE DATA N\n";
    return 2;
  }
  std::string text = Read(argv[1]);
  zarn::json::Decoded decoded = zarn::json::Unmarshal(Read(argv[2]));
  if (decoded.error) {
    std::cerr << argv[2] << ": " << decoded.error.Text() << "\n";
    return 1;
  }
  Value data = std::move(decoded.value);
  int n = std::stoi(argv[3]);
  auto t = zarn::tmpl::New("chart");
  if (auto r = t.Funcs(BenchFuncs()); !r) {
    std::cerr << r.error().Text() << "\n";
    return 1;
  }
  if (auto r = t.Parse(text); !r) {
    std::cerr << r.error().Text() << "\n";
    return 1;
  }
  std::string out;
  auto start = std::chrono::steady_clock::now();
  // Reading and parsing stay outside the timed loop. Clearing the output each time means the
  // printed size and checksum describe the last render alone.
  for (int i = 0; i < n; ++i) {
    out.clear();
    if (auto r = t.Execute(out, data); !r) {
      std::cerr << r.error().Text() << "\n";
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("renders/s %.1f bytes %zu fnv %08x\n", n / secs, out.size(), Fnv32(out));
  return 0;
}

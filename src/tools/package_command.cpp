/*
 * Turns a zarn-package command line into work on an offline package and an exit status.
 * PackageMain picks the command by the first argument, and ParseArgs sorts the rest into options
 * and plain arguments. create checks its options, signer and charts, then streams images and
 * charts as inner tars through one writer that has to be closed at the end. verify and load share
 * PackageArgs and Unpack, which unpacks into a scratch folder that lives until the command
 * returns; load then hands the image folders to LoadImages. inspect lists the package without
 * unpacking it here.
 */
#include "tools/package_command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "deployment/package/chart_archive_metadata.h"
#include "deployment/package/inner_tar_writer.h"
#include "deployment/package/offline_package.h"
#include "deployment/package/offline_package_writer.h"
#include "deployment/package/package_listing.h"
#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/chart/metadata.h"
#include "platform/oci/reference.h"
#include "platform/pki/certificate.h"
#include "platform/pki/key.h"
#include "platform/pki/pem.h"
#include "tools/package_load.h"

namespace zarn::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: zarn-package COMMAND [ARGS...]\n"
    "commands:\n"
    "  create --cert CERT.pem --key KEY.pem --bundle BUNDLE.crt [--chart CHART.tgz]...\n"
    "         [--values CHART_NAME=VALUES.yaml]... [--values-order CHART_NAME=N]...\n"
    "         [--image OCI_LAYOUT_DIR=TAG]... -o PACKAGE.tar\n"
    "                   write a signed offline package\n"
    "  verify PACKAGE.tar [--roots ROOTS.pem]\n"
    "                   check a package as the service does and list what it holds\n"
    "  inspect PACKAGE.tar\n"
    "                   list what a package holds, without checking it\n"
    "  load PACKAGE.tar [--roots ROOTS.pem]\n"
    "                   verify a package, then load its images into the container runtime\n"
    "                   named by ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME\n"
    "The trusted roots default to the service's setting (ZARN_DEPLOYMENT_ROOT_CERT).\n";

constexpr char kRootCertEnv[] = "ZARN_DEPLOYMENT_ROOT_CERT";

int Fail(std::ostream& err, const Error& e) {
  err << "Error: " << e.Text() << "\n";
  return 1;
}

int Usage(std::ostream& err, std::string_view problem) {
  err << "Error: " << problem << "\n" << kUsage;
  return 2;
}

// Options that take a value ("--name value" or "--name=value"), each possibly repeated, and the
// plain arguments.
struct Args {
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> plain;

  // nullopt means the option was not given. back() needs a non-empty list, which holds because
  // ParseArgs either stores a value in the list it makes or returns an error.
  std::optional<std::string> One(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second.back();
  }
  // Returns a reference, so the empty answer is a static list rather than a temporary; otherwise
  // it points into this Args, which has to outlive its use.
  const std::vector<std::string>& All(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = options.find(name);
    return it == options.end() ? none : it->second;
  }
};

// Parsing starts at `from`, past the command name. Options and plain arguments may mix, and
// repeated values keep their order. `known` holds the accepted names, `single` those that may
// appear once.
Result<Args> ParseArgs(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& known, const std::set<std::string>& single) {
  Args out;
  for (size_t i = from; i < args.size(); ++i) {
    std::string a = args[i];
    // Renamed before the lookup, so the option sets need to name just "--output". Where it is not
    // accepted, "-o" is therefore reported as "--output".
    if (a == "-o") a = "--output";
    if (a.size() < 2 || a[0] != '-') {
      out.plain.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    // Cuts at the first '=', so "--image=out/app=reg/app:1.0" gives the name "--image" and the
    // value "out/app=reg/app:1.0", which SplitPair divides later. Short options have no such form:
    // "-o=x" stays whole and is an unknown option.
    if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (!known.contains(name)) return std::unexpected(Errorf("unknown option {}", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(Errorf("option {} needs a value", name));
      // Takes the next argument whatever it looks like, so a value may begin with '-'; ++i keeps
      // it from being read again as an option.
      value = args[++i];
    }
    if (value.empty()) return std::unexpected(Errorf("option {} needs a value", name));
    auto& values = out.options[name];
    if (single.contains(name) && !values.empty()) {
      return std::unexpected(Errorf("option {} is given twice", name));
    }
    values.push_back(value);
  }
  return out;
}

// A small file whole (certificates, keys, values): at most the size the reader accepts.
Result<std::string> ReadSmallFile(const std::string& path) {
  return base::ReadFile(path, deployment::kOfflinePackageMaxSmallEntry);
}

// "LEFT=RIGHT" split at the first (or last) '='; both sides non-empty.
Result<std::pair<std::string, std::string>> SplitPair(const std::string& option,
                                                      const std::string& text, bool at_last) {
  // The side matters when the text holds several '=': "app=a=b.yaml" split at the first gives
  // "app" and "a=b.yaml", while "a=b=reg/app:1.0" split at the last gives "a=b" and "reg/app:1.0".
  size_t eq = at_last ? text.rfind('=') : text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    return std::unexpected(Errorf("{} {}: expected the form LEFT=RIGHT", option, text));
  }
  return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

struct ImageInput {
  std::string layout_dir;
  std::string tag;
  std::string entry;  // the folder name under "images"
};

// A --chart option once checked. `entry` must be unique among the charts, `name` need not be: it
// comes from the chart's metadata and links the chart to its --values.
struct ChartInput {
  std::string path;
  std::string entry;  // the file name under "charts"
  std::string name;
};

// The files of an OCI layout folder, relative to it and sorted; folders end with '/'. Anything
// but files and folders is refused, and so is the image metadata file, which create writes.
Result<std::vector<std::string>> LayoutFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(Errorf("read {}: {}", dir, base::ErrnoText(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Errorf("read {}: {}", dir, base::ErrnoText(ec)));
    std::string rel = fs::relative(it->path(), dir).generic_string();
    // symlink_status does not follow links, so a link inside the layout, even one to a regular
    // file, ends in the refusal below.
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(Errorf("stat {}: {}", it->path().string(), base::ErrnoText(ec)));
    if (fs::is_directory(st)) {
      files.push_back(rel + "/");
    } else if (fs::is_regular_file(st)) {
      if (rel != deployment::kOfflineImageMetadataFile) files.push_back(rel);
    } else {
      return std::unexpected(Errorf("{} is neither a file nor a folder", it->path().string()));
    }
  }
  // Plain string order also puts a folder before what is in it, since "blobs/" is a prefix of
  // "blobs/sha256/"; create writes the tar entries in this order.
  std::sort(files.begin(), files.end());
  return files;
}

// Lets create refuse a certificate, key and bundle that cannot be used together before it has
// written anything.
Result<void> CheckSigner(const std::string& cert_pem, const std::string& key_pem,
                         const std::string& bundle_pem) {
  auto block = pki::DecodeFirstPem(cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(PlainError("--cert: the first PEM block is not a CERTIFICATE"));
  }
  auto cert = pki::Certificate::ParseDer(block->bytes);
  if (!cert) return std::unexpected(PlainWrap(cert.error(), "--cert"));
  auto key = pki::Key::ParseRsaPrivateKeyPem(key_pem);
  if (!key) return std::unexpected(PlainWrap(key.error(), "--key"));
  ZARN_ASSIGN_OR_RETURN(pki::Key cert_key, cert->PublicKey());
  // Both sides are public keys as PEM text, one from the certificate and one from the private key,
  // so equal text means the two belong together.
  if (cert_key.PublicPem() != key->PublicPem()) {
    return std::unexpected(PlainError("--key does not belong to the certificate of --cert"));
  }
  bool any = false;
  for (const auto& b : pki::DecodeAllPem(bundle_pem)) {
    if (b.type == "CERTIFICATE" && pki::Certificate::ParseDer(b.bytes)) any = true;
  }
  if (!any) return std::unexpected(PlainError("--bundle holds no certificate"));
  return {};
}

// Checks the command line first, then writes the package, images before charts. Charts are handled
// before --values and --values before --values-order, because each step looks names up in the
// result of the one before; the order on the command line does not matter.
int RunCreate(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(argv, 1,
                          {"--cert", "--key", "--bundle", "--chart", "--values", "--values-order",
                           "--image", "--output"},
                          {"--cert", "--key", "--bundle", "--output"});
  if (!parsed) return Usage(err, parsed.error().Text());
  const Args& args = *parsed;
  if (!args.plain.empty()) return Usage(err, "unexpected argument " + args.plain.front());
  // Once this loop passes, the One calls below can be dereferenced. The message says "-o" because
  // that is the form the usage text shows.
  for (const char* required : {"--cert", "--key", "--bundle", "--output"}) {
    if (!args.One(required)) {
      return Usage(
          err, std::string(required == std::string("--output") ? "-o" : required) + " is required");
    }
  }
  const std::string out_path = *args.One("--output");

  deployment::OfflinePackageInput input;
  auto cert = ReadSmallFile(*args.One("--cert"));
  if (!cert) return Fail(err, cert.error());
  auto key_pem = ReadSmallFile(*args.One("--key"));
  if (!key_pem) return Fail(err, key_pem.error());
  auto bundle = ReadSmallFile(*args.One("--bundle"));
  if (!bundle) return Fail(err, bundle.error());
  if (auto ok = CheckSigner(*cert, *key_pem, *bundle); !ok) return Fail(err, ok.error());
  input.cert_pem = std::move(*cert);
  input.cert_bundle_pem = std::move(*bundle);
  input.key_pem = std::move(*key_pem);

  // Charts: each must have a valid Chart.yaml; its name keys its values.
  std::vector<ChartInput> charts;
  std::set<std::string> entries, chart_names;
  for (const std::string& path : args.All("--chart")) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      return Fail(err, Errorf("--chart {}: not a chart archive file", path));
    }
    auto md = deployment::ChartArchiveMetadata(path);
    if (!md) return Fail(err, PlainWrap(md.error(), "--chart " + path));
    ChartInput c{.path = path, .entry = fs::path(path).filename().string(), .name = md->name};
    // Charts are stored by file name alone, so a/app.tgz and b/app.tgz would both become
    // charts/app.tgz.
    if (!entries.insert(c.entry).second) {
      return Fail(err, Errorf("--chart {}: another chart file has the name {}", path, c.entry));
    }
    chart_names.insert(c.name);
    charts.push_back(std::move(c));
  }
  std::map<std::string, std::string> values, orders;
  for (const std::string& v : args.All("--values")) {
    auto pair = SplitPair("--values", v, false);
    if (!pair) return Usage(err, pair.error().Text());
    auto& [name, path] = *pair;
    if (!chart_names.contains(name)) {
      return Usage(err, "--values " + v + ": no --chart is named " + name);
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Fail(err, Errorf("--values {}: no such file", v));
    if (!values.emplace(name, path).second) {
      return Usage(err, "--values: chart " + name + " has values twice");
    }
  }
  for (const std::string& v : args.All("--values-order")) {
    auto pair = SplitPair("--values-order", v, false);
    if (!pair) return Usage(err, pair.error().Text());
    auto& [name, order] = *pair;
    int n = 0;
    // The whole text must be one int: "3x" stops before the x, and a number too large for int sets
    // ec. "-1" passes. n serves just for the check; the text is stored as typed, so "007" stays
    // "007".
    auto [end, ec] = std::from_chars(order.data(), order.data() + order.size(), n);
    if (ec != std::errc() || end != order.data() + order.size()) {
      return Usage(err, "--values-order " + v + ": the order is not an integer");
    }
    if (!values.contains(name)) {
      return Usage(err, "--values-order " + v + ": chart " + name + " has no --values");
    }
    if (!orders.emplace(name, order).second) {
      return Usage(err, "--values-order: chart " + name + " has an order twice");
    }
  }
  std::vector<ImageInput> images;
  std::set<std::string> image_entries;
  for (const std::string& v : args.All("--image")) {
    auto pair = SplitPair("--image", v, true);
    if (!pair) return Usage(err, pair.error().Text());
    auto& [dir, tag] = *pair;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(dir) / "oci-layout", ec) ||
        !fs::is_regular_file(fs::path(dir) / "index.json", ec)) {
      return Fail(err, Errorf("--image {}: {} is not an OCI image layout", v, dir));
    }
    auto ref = oci::ParseNormalizedNamed(tag);
    if (!ref) return Fail(err, PlainWrap(ref.error(), "--image " + v));
    if (ref->tag.empty() || !ref->digest.empty()) {
      return Usage(err, "--image " + v + ": the tag must name a tag and no digest");
    }
    // "out/app" gives "app". A path ending in a slash has an empty file name and becomes "image",
    // as do "." and "..", which would not name a folder of their own in the archive.
    std::string base = fs::path(dir).lexically_normal().filename().string();
    if (base.empty() || base == "." || base == "..") base = "image";
    std::string entry = base;
    // Three layouts ending in "app" become "app", "app-2" and "app-3"; the loop moves on if a name
    // such as "app-2" is already taken by an earlier layout.
    for (int i = 2; image_entries.contains(entry); ++i) entry = base + "-" + std::to_string(i);
    image_entries.insert(entry);
    images.push_back({.layout_dir = dir, .tag = tag, .entry = entry});
  }

  // Nothing has been written so far; from here on the package grows beside the output path
  // and goes away again unless it is complete.
  auto writer = deployment::OfflinePackageStreamWriter::Create(input, out_path);
  if (!writer) return Fail(err, writer.error());
  auto& w = **writer;
  if (!images.empty()) {
    // The lambda gives ZARN_TRY a function returning Result to leave from, as RunCreate itself
    // returns an int. The error then gets its "images" prefix in one place.
    auto write = [&]() -> Result<void> {
      // The order matters: the inner tar writes through w, so it is opened after BeginArchive and
      // finished before EndArchive, which takes the name of the signature entry.
      ZARN_TRY(w.BeginArchive("images.tar"));
      deployment::InnerTarWriter tar(w);
      ZARN_TRY(tar.Open());
      ZARN_TRY(tar.AddDir("images/"));
      for (const ImageInput& image : images) {
        ZARN_ASSIGN_OR_RETURN(auto files, LayoutFiles(image.layout_dir));
        const std::string prefix = "images/" + image.entry + "/";
        ZARN_TRY(tar.AddDir(prefix));
        for (const std::string& f : files) {
          if (f.ends_with('/')) {
            ZARN_TRY(tar.AddDir(prefix + f));
          } else {
            ZARN_TRY(tar.AddFile(prefix + f, image.layout_dir + "/" + f));
          }
        }
        // The content is one line such as {"tag":"reg/app:1.0"}. load gets the tag back with
        // GetOfflineImageMetadataTag.
        ZARN_TRY(tar.AddBytes(prefix + deployment::kOfflineImageMetadataFile,
                              nlohmann::json{{"tag", image.tag}}.dump() + "\n"));
      }
      ZARN_TRY(tar.Finish());
      return w.EndArchive("images.sign");
    };
    if (auto ok = write(); !ok) return Fail(err, PlainWrap(ok.error(), "images"));
  }
  if (!charts.empty()) {
    auto write = [&]() -> Result<void> {
      ZARN_TRY(w.BeginArchive("charts.tar"));
      deployment::InnerTarWriter tar(w);
      ZARN_TRY(tar.Open());
      ZARN_TRY(tar.AddDir("charts/"));
      for (const ChartInput& c : charts) ZARN_TRY(tar.AddFile("charts/" + c.entry, c.path));
      // The two values folders are written just when they have something to hold. Their files are
      // named after the chart: values/app holds its values file, and values-order/app a line such
      // as "3".
      if (!values.empty()) {
        ZARN_TRY(tar.AddDir("values/"));
        for (const auto& [name, path] : values) ZARN_TRY(tar.AddFile("values/" + name, path));
      }
      if (!orders.empty()) {
        ZARN_TRY(tar.AddDir("values-order/"));
        for (const auto& [name, order] : orders) {
          ZARN_TRY(tar.AddBytes("values-order/" + name, order + "\n"));
        }
      }
      ZARN_TRY(tar.Finish());
      return w.EndArchive("charts.sign");
    };
    if (auto ok = write(); !ok) return Fail(err, PlainWrap(ok.error(), "charts"));
  }
  // Reached also without images or charts, when both blocks above are skipped. Success is reported
  // after it, since an error here means the package is not complete.
  if (auto ok = w.Close(); !ok) return Fail(err, ok.error());
  out << "created " << out_path << ": " << charts.size() << " charts, " << values.size()
      << " values, " << images.size() << " images\n";
  return 0;
}

void PrintListing(deployment::OfflinePackageListing l, std::ostream& out) {
  std::sort(l.charts.begin(), l.charts.end(),
            [](const auto& a, const auto& b) { return a.file < b.file; });
  out << "charts:" << (l.charts.empty() ? " none\n" : "\n");
  for (const auto& c : l.charts) {
    out << "  " << c.file << ": ";
    if (c.problem.empty()) {
      out << c.name << " " << c.version << "\n";
    } else {
      out << "not a chart (" << c.problem << ")\n";
    }
  }
  out << "values:" << (l.values.empty() ? " none\n" : "\n");
  for (const auto& [name, order] : l.values) {
    out << "  " << name << (order.empty() ? "" : " (order " + order + ")") << "\n";
  }
  for (const auto& name : l.stray_orders) out << "  " << name << ": order without values\n";
  out << "images:" << (l.images.empty() ? " none\n" : "\n");
  for (const auto& [dir, tag] : l.images) {
    out << "  " << dir << ": " << (tag.empty() ? "(no tag)" : tag) << "\n";
  }
}

// A private folder under the temporary directory, removed with the object.
class ScratchDir {
 public:
  static Result<ScratchDir> Create() {
    // mkdtemp fills in the X's in place, so it needs a writable buffer, and tmpl is the real path
    // afterwards. The folder is open to its owner alone.
    std::string tmpl = (fs::temp_directory_path() / "zarn-package-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(Errorf("create a temporary folder: {}", base::ErrnoText(errno)));
    }
    return ScratchDir(tmpl);
  }
  // Empties the source, so its destructor removes nothing; without this the folder would vanish as
  // soon as the object moved into a Result or a Verified.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Keeps the folder together with the content found in it: the files under dir.path() are there as
// long as this object lives.
struct Verified {
  ScratchDir dir;
  deployment::offlinePackageContent content;
};

// Unpacks the package as the service does, with `roots` (if given) as the trusted roots.
Result<Verified> Unpack(const std::string& package, const std::optional<std::string>& roots) {
  // The roots reach unpackOfflinePackage through the environment, so this has to come before that
  // call. It overwrites a value already set and lasts for the rest of the process.
  if (roots) setenv(kRootCertEnv, roots->c_str(), 1);
  std::ifstream in(package, std::ios::binary);
  if (!in) return std::unexpected(base::PathError("open", package, errno));
  // If unpacking fails, `dir` is destroyed on return and takes the partly unpacked files with it.
  ZARN_ASSIGN_OR_RETURN(ScratchDir dir, ScratchDir::Create());
  ZARN_ASSIGN_OR_RETURN(auto content, deployment::unpackOfflinePackage(in, dir.path()));
  return Verified{std::move(dir), std::move(content)};
}

Result<std::pair<std::string, std::optional<std::string>>> PackageArgs(
    const std::vector<std::string>& argv) {
  ZARN_ASSIGN_OR_RETURN(Args args, ParseArgs(argv, 1, {"--roots"}, {"--roots"}));
  if (args.plain.size() != 1) return std::unexpected(PlainError("expected one PACKAGE.tar"));
  return std::pair{args.plain.front(), args.One("--roots")};
}

int RunVerify(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto args = PackageArgs(argv);
  if (!args) return Usage(err, args.error().Text());
  auto v = Unpack(args->first, args->second);
  if (!v) return Fail(err, v.error());
  auto l = deployment::ListOfflinePackageUnpacked(v->dir.path(), v->content);
  if (!l) return Fail(err, l.error());
  out << "verified " << args->first << "\n";
  PrintListing(*l, out);
  return 0;
}

int RunInspect(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(argv, 1, {}, {});
  if (!parsed) return Usage(err, parsed.error().Text());
  if (parsed->plain.size() != 1) return Usage(err, "expected one PACKAGE.tar");
  const std::string& package = parsed->plain.front();
  auto listed = deployment::ListOfflinePackageUnverified(package);
  if (!listed) return Fail(err, listed.error());
  out << "package " << package << " (not verified)\n";
  out << "package version: " << (listed->version.empty() ? "(missing)" : listed->version) << "\n";
  out << "entries:\n";
  // A fixed list, so absent entries show as "missing". That is normal for images.tar and
  // images.sign when create had no --image, and for charts.tar and charts.sign when it had no
  // --chart.
  for (const char* entry : {deployment::kOfflinePackageMetadataFile, "cert.pem", "cert-bundle.crt",
                            "images.tar", "images.sign", "charts.tar", "charts.sign"}) {
    auto it = listed->entry_sizes.find(entry);
    out << "  " << entry << ": "
        << (it == listed->entry_sizes.end() ? std::string("missing")
                                            : std::to_string(it->second) + " bytes")
        << "\n";
  }
  PrintListing(listed->listing, out);
  return 0;
}

int RunLoad(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto args = PackageArgs(argv);
  if (!args) return Usage(err, args.error().Text());
  auto v = Unpack(args->first, args->second);
  if (!v) return Fail(err, v.error());
  out << "verified " << args->first << "\n";
  // `v` owns the folder these paths point into, so it must live until LoadImages returns.
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& e : v->content.images) {
    // A folder under "images" is one image; plain files beside them are passed over. An empty tag
    // is not refused here but in LoadImages, when its turn comes.
    if (!e.is_dir) continue;
    std::string dir = v->dir.path() + "/images/" + e.name;
    images.emplace_back(dir, deployment::GetOfflineImageMetadataTag(dir));
  }
  return LoadImages(images, out, err);
}

}  // namespace

int PackageMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command");
  const std::string& cmd = args.front();
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out << kUsage;
    return 0;
  }
  int status;
  if (cmd == "create") {
    status = RunCreate(args, out, err);
  } else if (cmd == "verify") {
    status = RunVerify(args, out, err);
  } else if (cmd == "inspect") {
    status = RunInspect(args, out, err);
  } else if (cmd == "load") {
    status = RunLoad(args, out, err);
  } else {
    return Usage(err, "unknown command " + cmd);
  }
  out.flush();
  // A full disk or a closed pipe shows in the stream's state after the flush; a command that
  // otherwise succeeded then ends with 1. A failure keeps its own status.
  return status == 0 && !out ? 1 : status;
}

}  // namespace zarn::tools

#include "tools/package_command.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/cstr.h"
#include "deployment/staging/offline_package.h"
#include "deployment/staging/offline_package_writer.h"
#include "platform/helm/chart_loader.h"
#include "platform/helm/metadata.h"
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

constexpr size_t kChunk = size_t{1} << 20;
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

  std::optional<std::string> One(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second.back();
  }
  const std::vector<std::string>& All(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = options.find(name);
    return it == options.end() ? none : it->second;
  }
};

Result<Args> ParseArgs(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& known, const std::set<std::string>& single) {
  Args out;
  for (size_t i = from; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-o") a = "--output";
    if (a.size() < 2 || a[0] != '-') {
      out.plain.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (!known.contains(name)) return std::unexpected(Errorf("unknown option {}", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(Errorf("option {} needs a value", name));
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

// The entries of a tar archive, read as a stream.
using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// libarchive's message for the last failure; a failure it recorded no message for (a read
// callback that gave up, an archive cut short) still reads as one.
std::string_view ArchiveErrorText(struct archive* a) {
  return base::CStrOr(archive_error_string(a), "malformed archive");
}

Result<std::string> ReadEntry(struct archive* a, size_t cap, const std::string& name) {
  std::string data;
  char buf[65536];
  la_ssize_t n;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > cap) return std::unexpected(Errorf("{} is larger than {} bytes", name, cap));
  }
  if (n < 0) return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a)));
  return data;
}

// The metadata of a chart archive from its Chart.yaml alone, checked as Helm checks it on every
// load; the rest of the archive is not read when Chart.yaml comes first, as Helm packs it.
Result<helm::Metadata> ChartArchiveMetadata(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(Errorf("open {}: {}", path, ArchiveErrorText(a.get())));
  }
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string name(base::CStrOr(archive_entry_pathname(e), ""));
    auto slash = name.find('/');
    if (slash == std::string::npos || name.substr(slash + 1) != "Chart.yaml") continue;
    ZARN_ASSIGN_OR_RETURN(std::string text, ReadEntry(a.get(), size_t{1} << 20, name));
    helm::Metadata md;
    helm::MetadataNulls nulls;
    if (auto ok = helm::DecodeMetadata(text, &md, &nulls); !ok) {
      return std::unexpected(PlainWrap(ok.error(), "cannot load Chart.yaml"));
    }
    if (md.api_version.empty()) md.api_version = helm::kAPIVersionV1;
    ZARN_TRY(helm::ValidateMetadata(&md, nulls));
    return md;
  }
  if (r != ARCHIVE_EOF) {
    return std::unexpected(Errorf("read {}: {}", path, ArchiveErrorText(a.get())));
  }
  return std::unexpected(PlainError("Chart.yaml file is missing"));
}

// A small file whole (certificates, keys, values): at most the size the reader accepts.
Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > deployment::kOfflinePackageMaxSmallEntry) {
      return std::unexpected(
          Errorf("{} is larger than {} bytes", path, deployment::kOfflinePackageMaxSmallEntry));
    }
  }
  if (in.bad()) return std::unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
  return data;
}

// "LEFT=RIGHT" split at the first (or last) '='; both sides non-empty.
Result<std::pair<std::string, std::string>> SplitPair(const std::string& option,
                                                      const std::string& text, bool at_last) {
  size_t eq = at_last ? text.rfind('=') : text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    return std::unexpected(Errorf("{} {}: expected the form LEFT=RIGHT", option, text));
  }
  return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

// An uncompressed pax tar written straight into the package's current inner archive.
class InnerTar {
 public:
  explicit InnerTar(deployment::OfflinePackageStreamWriter& out) : out_(out) {}
  ~InnerTar() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  InnerTar(const InnerTar&) = delete;
  InnerTar& operator=(const InnerTar&) = delete;

  Result<void> Open() {
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_per_block(a_, static_cast<int>(kChunk));
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &InnerTar::Write, nullptr) != ARCHIVE_OK) {
      return std::unexpected(Failure("open"));
    }
    buf_.resize(kChunk);
    mtime_ = time(nullptr);
    return {};
  }

  Result<void> AddDir(const std::string& name) { return Header(name, AE_IFDIR, 0755, 0); }

  Result<void> AddBytes(const std::string& name, std::string_view data) {
    ZARN_TRY(Header(name, AE_IFREG, 0644, static_cast<la_int64_t>(data.size())));
    if (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0) {
      return std::unexpected(Failure(name));
    }
    return {};
  }

  // Copies a regular file a piece at a time.
  Result<void> AddFile(const std::string& name, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      return std::unexpected(Errorf("stat {}: {}", path, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("{} is not a regular file", path));
    ZARN_TRY(Header(name, AE_IFREG, 0644, st.st_size));
    off_t total = 0;
    while (true) {
      ssize_t n = ::read(fd, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
      if (n == 0 || total + n > st.st_size) break;
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) < 0) {
        return std::unexpected(Failure(name));
      }
      total += n;
    }
    if (total != st.st_size) return std::unexpected(Errorf("{} changed while it was read", path));
    return {};
  }

  // Ends the archive (its last bytes reach the package).
  Result<void> Finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) return std::unexpected(Failure("close"));
    return {};
  }

 private:
  static la_ssize_t Write(struct archive*, void* self, const void* data, size_t size) {
    auto* t = static_cast<InnerTar*>(self);
    if (auto ok = t->out_.Write({static_cast<const char*>(data), size}); !ok) {
      t->write_error_ = ok.error();
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }

  Result<void> Header(const std::string& name, unsigned type, int perm, la_int64_t size) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                             archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), mtime_, 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return std::unexpected(Failure(name));
    return {};
  }

  Error Failure(const std::string& what) {
    if (write_error_) return write_error_;
    const char* text = archive_error_string(a_);
    return Errorf("{}: {}", what, text != nullptr ? text : "failed");
  }

  deployment::OfflinePackageStreamWriter& out_;
  struct archive* a_ = nullptr;
  Error write_error_;
  std::vector<char> buf_;
  time_t mtime_ = 0;
};

struct ImageInput {
  std::string layout_dir;
  std::string tag;
  std::string entry;  // the folder name under "images"
};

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
  if (ec) return std::unexpected(Errorf("read {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Errorf("read {}: {}", dir, ec.message()));
    std::string rel = fs::relative(it->path(), dir).generic_string();
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(Errorf("stat {}: {}", it->path().string(), ec.message()));
    if (fs::is_directory(st)) {
      files.push_back(rel + "/");
    } else if (fs::is_regular_file(st)) {
      if (rel != deployment::kOfflineImageMetadataFile) files.push_back(rel);
    } else {
      return std::unexpected(Errorf("{} is neither a file nor a folder", it->path().string()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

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

int RunCreate(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(argv, 1,
                          {"--cert", "--key", "--bundle", "--chart", "--values", "--values-order",
                           "--image", "--output"},
                          {"--cert", "--key", "--bundle", "--output"});
  if (!parsed) return Usage(err, parsed.error().Text());
  const Args& args = *parsed;
  if (!args.plain.empty()) return Usage(err, "unexpected argument " + args.plain.front());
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
    auto md = ChartArchiveMetadata(path);
    if (!md) return Fail(err, PlainWrap(md.error(), "--chart " + path));
    ChartInput c{.path = path, .entry = fs::path(path).filename().string(), .name = md->name};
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
    std::string base = fs::path(dir).lexically_normal().filename().string();
    if (base.empty() || base == "." || base == "..") base = "image";
    std::string entry = base;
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
    auto write = [&]() -> Result<void> {
      ZARN_TRY(w.BeginArchive("images.tar"));
      InnerTar tar(w);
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
      InnerTar tar(w);
      ZARN_TRY(tar.Open());
      ZARN_TRY(tar.AddDir("charts/"));
      for (const ChartInput& c : charts) ZARN_TRY(tar.AddFile("charts/" + c.entry, c.path));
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
  if (auto ok = w.Close(); !ok) return Fail(err, ok.error());
  out << "created " << out_path << ": " << charts.size() << " charts, " << values.size()
      << " values, " << images.size() << " images\n";
  return 0;
}

// What a package holds, as verify and inspect print it.
struct Listing {
  struct Chart {
    std::string file, name, version, problem;
  };
  std::vector<Chart> charts;
  std::map<std::string, std::string> values;  // chart name → values-order text ("" none)
  std::map<std::string, std::string> images;  // folder → tag
  std::vector<std::string> stray_orders;      // an order without values (ignored by the service)
};

void PrintListing(Listing l, std::ostream& out) {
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

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The chart in `file`: its name and version, or why it did not load.
void AddChart(Listing& l, std::string file, const Result<std::shared_ptr<helm::Chart>>& chart) {
  Listing::Chart c{.file = std::move(file)};
  if (chart) {
    c.name = (*chart)->Name();
    c.version = (*chart)->metadata.version;
  } else {
    c.problem = chart.error().Text();
  }
  l.charts.push_back(std::move(c));
}

void AddValues(Listing& l, const std::map<std::string, std::string>& values,
               const std::map<std::string, std::string>& orders) {
  for (const auto& [name, text] : values) l.values[name] = "";
  for (const auto& [name, order] : orders) {
    if (l.values.contains(name)) {
      l.values[name] = Trim(order);
    } else {
      l.stray_orders.push_back(name);
    }
  }
}

// A private folder under the temporary directory, removed with the object.
class ScratchDir {
 public:
  static Result<ScratchDir> Create() {
    std::string tmpl = (fs::temp_directory_path() / "zarn-package-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(Errorf("create a temporary folder: {}", std::strerror(errno)));
    }
    return ScratchDir(tmpl);
  }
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

struct Verified {
  ScratchDir dir;
  deployment::offlinePackageContent content;
};

// Unpacks the package as the service does, with `roots` (if given) as the trusted roots.
Result<Verified> Unpack(const std::string& package, const std::optional<std::string>& roots) {
  if (roots) setenv(kRootCertEnv, roots->c_str(), 1);
  std::ifstream in(package, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: {}", package, std::strerror(errno)));
  ZARN_ASSIGN_OR_RETURN(ScratchDir dir, ScratchDir::Create());
  ZARN_ASSIGN_OR_RETURN(auto content, deployment::unpackOfflinePackage(in, dir.path()));
  return Verified{std::move(dir), std::move(content)};
}

Result<Listing> ListUnpacked(const Verified& v) {
  Listing l;
  const std::string& root = v.dir.path();
  for (const auto& e : v.content.charts) {
    if (e.IsDir) continue;
    AddChart(l, e.Name, helm::Load(root + "/charts/" + e.Name));
  }
  ZARN_ASSIGN_OR_RETURN(auto values,
                        deployment::offlinePackageFilesToMap(root + "/values", v.content.values));
  ZARN_ASSIGN_OR_RETURN(auto orders, deployment::offlinePackageFilesToMap(root + "/values-order",
                                                                          v.content.valuesOrder));
  AddValues(l, values, orders);
  for (const auto& e : v.content.images) {
    if (e.IsDir) {
      l.images[e.Name] = deployment::GetOfflineImageMetadataTag(root + "/images/" + e.Name);
    }
  }
  return l;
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
  auto l = ListUnpacked(*v);
  if (!l) return Fail(err, l.error());
  out << "verified " << args->first << "\n";
  PrintListing(*l, out);
  return 0;
}

// Lists an inner archive read straight out of the outer one.
Result<void> ListInner(struct archive* outer, const std::string& name, Listing& l,
                       std::map<std::string, std::string>& values,
                       std::map<std::string, std::string>& orders) {
  struct Source {
    struct archive* outer;
    std::vector<char> buf = std::vector<char>(kChunk);
  } src{outer};
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  auto read = [](struct archive* inner, void* d, const void** out) -> la_ssize_t {
    auto* s = static_cast<Source*>(d);
    *out = s->buf.data();
    la_ssize_t n = archive_read_data(s->outer, s->buf.data(), s->buf.size());
    // The inner reader reports the outer archive's failure as its own.
    if (n < 0) archive_set_error(inner, EIO, "%s", std::string(ArchiveErrorText(s->outer)).c_str());
    return n;
  };
  if (archive_read_open(a.get(), &src, nullptr, read, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a.get())));
  }
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string path(base::CStrOr(archive_entry_pathname(e), ""));
    while (path.starts_with("./")) path.erase(0, 2);
    bool file = archive_entry_filetype(e) == AE_IFREG;
    auto slash = path.find('/');
    std::string dir = path.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (rest.ends_with('/')) rest.pop_back();
    if (rest.empty()) continue;
    bool top = rest.find('/') == std::string::npos;
    if (dir == "charts" && top && file) {
      auto bytes = ReadEntry(a.get(), size_t{256} << 20, path);
      if (!bytes) return std::unexpected(bytes.error());
      AddChart(l, rest, helm::LoadArchive(*bytes));
    } else if ((dir == "values" || dir == "values-order") && top && file) {
      ZARN_ASSIGN_OR_RETURN(std::string text, ReadEntry(a.get(), size_t{64} << 20, path));
      (dir == "values" ? values : orders)[rest] = text;
    } else if (dir == "images") {
      std::string image = rest.substr(0, rest.find('/'));
      if (top && !file) {
        l.images.try_emplace(image);
      } else if (rest == image + "/" + deployment::kOfflineImageMetadataFile && file) {
        l.images.try_emplace(image);
        ZARN_ASSIGN_OR_RETURN(std::string text, ReadEntry(a.get(), size_t{1} << 20, path));
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("tag") && j["tag"].is_string()) {
          l.images[image] = j["tag"].get<std::string>();
        }
      } else if (!top) {
        l.images.try_emplace(image);
      }
    }
  }
  if (r != ARCHIVE_EOF) {
    return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a.get())));
  }
  return {};
}

int RunInspect(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(argv, 1, {}, {});
  if (!parsed) return Usage(err, parsed.error().Text());
  if (parsed->plain.size() != 1) return Usage(err, "expected one PACKAGE.tar");
  const std::string& package = parsed->plain.front();
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), kChunk) != ARCHIVE_OK) {
    return Fail(err, Errorf("open {}: {}", package, ArchiveErrorText(a.get())));
  }
  Listing l;
  std::map<std::string, std::string> values, orders;
  std::map<std::string, la_int64_t> seen;
  std::string version;
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string name(base::CStrOr(archive_entry_pathname(e), ""));
    seen[name] = archive_entry_size(e);
    if (name == deployment::kOfflinePackageMetadataFile) {
      auto text = ReadEntry(a.get(), deployment::kOfflinePackageMaxSmallEntry, name);
      if (!text) return Fail(err, text.error());
      auto j = nlohmann::json::parse(*text, nullptr, false);
      version = j.is_object() && j.contains("packageVersion") && j["packageVersion"].is_string()
                    ? j["packageVersion"].get<std::string>()
                    : "(unreadable)";
    } else if (name == "images.tar" || name == "charts.tar") {
      if (auto ok = ListInner(a.get(), name, l, values, orders); !ok) return Fail(err, ok.error());
    }
  }
  if (r != ARCHIVE_EOF) {
    return Fail(err, Errorf("read {}: {}", package, ArchiveErrorText(a.get())));
  }
  AddValues(l, values, orders);
  out << "package " << package << " (not verified)\n";
  out << "package version: " << (version.empty() ? "(missing)" : version) << "\n";
  out << "entries:\n";
  for (const char* entry : {deployment::kOfflinePackageMetadataFile, "cert.pem", "cert-bundle.crt",
                            "images.tar", "images.sign", "charts.tar", "charts.sign"}) {
    auto it = seen.find(entry);
    out << "  " << entry << ": "
        << (it == seen.end() ? std::string("missing") : std::to_string(it->second) + " bytes")
        << "\n";
  }
  PrintListing(l, out);
  return 0;
}

int RunLoad(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto args = PackageArgs(argv);
  if (!args) return Usage(err, args.error().Text());
  auto v = Unpack(args->first, args->second);
  if (!v) return Fail(err, v.error());
  out << "verified " << args->first << "\n";
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& e : v->content.images) {
    if (!e.IsDir) continue;
    std::string dir = v->dir.path() + "/images/" + e.Name;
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
  return status == 0 && !out ? 1 : status;
}

}  // namespace zarn::tools

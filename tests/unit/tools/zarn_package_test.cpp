/*
 * Tests the built zarn-package program from outside: `create` makes a signed package from charts,
 * values and image layouts, `verify` checks it against root certificates, and `inspect` lists it.
 * PackageFixture writes good and bad inputs and runs the program with its own output and temporary
 * folders, so a test can also check that nothing is left in them. Packages are then unpacked with
 * tar and checked with openssl, altered, or cut short. Inputs the program must refuse are listed
 * in tables with their exit status and a part of the message.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/source.h"

namespace zarn::tools {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::SharedTestPki;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteTgz;

// A package's inputs on disk: the signer's files, two charts, values, and a small OCI layout
// whose files the tool must carry byte for byte.
class PackageFixture {
 public:
  PackageFixture() {
    // The signer's certificate is issued through the intermediate, so bundle.crt is needed to link
    // it to root.pem. The `other` root and key are there to be the wrong ones.
    const auto& pki = SharedTestPki();
    WriteFile(dir / "root.pem", pki.root.cert_pem);
    WriteFile(dir / "other-root.pem", pki.other_root.cert_pem);
    WriteFile(dir / "cert.pem", pki.signer.cert_pem);
    WriteFile(dir / "key.pem", pki.signer.key_pem);
    WriteFile(dir / "other-key.pem", pki.other_signer.key_pem);
    WriteFile(dir / "bundle.crt", pki.intermediate.cert_pem);
    WriteFile(dir / "empty-bundle.crt", "no certificates here\n");
    // File names and chart names differ on purpose: the package stores charts by file name, while
    // --values refers to them by chart name.
    WriteTgz(dir / "shop-2.1.0.tgz",
             {{"shop/Chart.yaml", "apiVersion: v2\nname: shop\nversion: 2.1.0\n"},
              {"shop/values.yaml", "replicas: 1\n"}});
    WriteTgz(dir / "db.tgz", {{"db/Chart.yaml", "apiVersion: v2\nname: db\nversion: 0.3.0\n"}});
    WriteFile(dir / "shop-values.yaml", "replicas: 3\n");
    // From here on come charts that must be refused, each for its own reason: not an archive, no
    // version, no Chart.yaml.
    WriteFile(dir / "not-a-chart.tgz", "plain text");
    WriteTgz(dir / "no-version.tgz", {{"nv/Chart.yaml", "apiVersion: v2\nname: nv\n"}});
    WriteTgz(dir / "no-chart-yaml.tgz", {{"x/values.yaml", "a: 1\n"}});
    WriteFile(dir / "app/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    WriteFile(dir / "app/index.json", R"({"schemaVersion":2,"manifests":[]})");
    // Large enough to need many tar blocks, and filled with varying bytes so that a lost or
    // shifted part is noticed. A byte is the low eight bits of i * 7919 / 8: for i = 1 that is
    // 989, stored as 221.
    std::string blob(300000, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 3);
    WriteFile(dir / "app/blobs/sha256/aaaa", blob);
    WriteFile(dir / "app/blobs/sha256/bbbb", "{}");
    // Both start out empty, so whatever Names finds in them later was put there by the program.
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tmp");
  }

  // The smallest complete `create` command, with no charts or images. Tests append further
  // options, which is why an option already in here counts as given twice when it is appended
  // again.
  std::vector<std::string> SignerArgs(const std::string& out_name = "pkg.tar") const {
    return {"create",
            "--cert",
            dir / "cert.pem",
            "--key",
            dir / "key.pem",
            "--bundle",
            dir / "bundle.crt",
            "-o",
            dir / ("out/" + out_name)};
  }

  // Adds two charts, values with an order for one of them, and one image. The division binds
  // before the plus, so `=registry...` is attached to the finished path of the layout folder.
  std::vector<std::string> FullArgs() const {
    auto args = SignerArgs();
    for (const std::string& a : std::vector<std::string>{
             "--chart", dir / "shop-2.1.0.tgz", "--chart", dir / "db.tgz", "--values",
             "shop=" + (dir / "shop-values.yaml"), "--values-order", "shop=3", "--image",
             dir / "app" + "=registry.example:5000/team/app:1.0"}) {
      args.push_back(a);
    }
    return args;
  }

  // Runs the program with its temporary files sent to the fixture's `tmp`. The root certificate
  // setting of the surrounding environment is removed, so a test that means to have no roots does
  // not pick some up by chance; a value passed in `env` still reaches the program.
  testing::ProcessResult Run(std::vector<std::string> args,
                             std::vector<std::string> env = {}) const {
    std::string program = testing::BinaryPath("bin/zarn-package");
    if (!fs::exists(program)) {
      // Returning an empty result lets the test carry on, and its later checks fail beside this
      // message.
      ADD_FAILURE() << program << " is missing: build the zarn-package target first";
      return {};
    }
    args.insert(args.begin(), program);
    env.push_back("TMPDIR=" + (dir / "tmp"));
    return testing::RunProcess(args, {.env = env, .unset_env = {"ZARN_DEPLOYMENT_ROOT_CERT"}});
  }

  // The names in a folder (nothing may be left behind in the output and temporary folders).
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // A folder is read in no fixed order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
};

std::string ReadAll(const std::string& path) { return testing::ReadFile(path); }

TEST(ZarnPackage, CreateVerifyInspectRoundTrip) {
  PackageFixture f;
  auto created = f.Run(f.FullArgs());
  ASSERT_EQ(created.exit_status, 0) << created.err;
  // pkg.tar must be alone: a working file left beside the package would show up here.
  EXPECT_EQ(PackageFixture::Names(f.dir / "out"), std::vector<std::string>{"pkg.tar"});
  EXPECT_TRUE(PackageFixture::Names(f.dir / "tmp").empty());

  // Charts are listed by file name, so db.tgz comes before the shop chart although it was given
  // second. The image is listed under its layout folder's name, `app`.
  const std::string listing =
      "charts:\n"
      "  db.tgz: db 0.3.0\n"
      "  shop-2.1.0.tgz: shop 2.1.0\n"
      "values:\n"
      "  shop (order 3)\n"
      "images:\n"
      "  app: registry.example:5000/team/app:1.0\n";
  // Just the root is given; the intermediate certificate has to come from the bundle stored in the
  // package.
  auto verified = f.Run({"verify", f.dir / "out/pkg.tar", "--roots", f.dir / "root.pem"});
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified " + (f.dir / "out/pkg.tar") + "\n" + listing);
  EXPECT_TRUE(PackageFixture::Names(f.dir / "tmp").empty());

  // Without --roots, the service's setting names the roots.
  auto by_env = f.Run({"verify", f.dir / "out/pkg.tar"},
                      {"ZARN_DEPLOYMENT_ROOT_CERT=" + (f.dir / "root.pem")});
  EXPECT_EQ(by_env.exit_status, 0) << by_env.err;
  auto untrusted = f.Run({"verify", f.dir / "out/pkg.tar"},
                         {"ZARN_DEPLOYMENT_ROOT_CERT=" + (f.dir / "other-root.pem")});
  // The package is intact and its signer unchanged, so the refusal comes from the root alone.
  EXPECT_EQ(untrusted.exit_status, 1);
  EXPECT_NE(untrusted.err.find("package certificate is not trusted"), std::string::npos)
      << untrusted.err;

  auto inspected = f.Run({"inspect", f.dir / "out/pkg.tar"});
  ASSERT_EQ(inspected.exit_status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("package version: 1.0.0\n"), std::string::npos) << inspected.out;
  // An RSA signature is as long as the key's modulus, so 256 bytes fits the 2048-bit key of the
  // test signer.
  EXPECT_NE(inspected.out.find("  charts.sign: 256 bytes\n"), std::string::npos) << inspected.out;
  EXPECT_TRUE(inspected.out.ends_with(listing)) << inspected.out;
}

TEST(ZarnPackage, EmptyPackageAndMissingEntries) {
  PackageFixture f;
  auto created = f.Run(f.SignerArgs());
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto verified = f.Run({"verify", f.dir / "out/pkg.tar", "--roots", f.dir / "root.pem"});
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  // A package without any content is still complete and signed, so it verifies; each empty section
  // says `none`.
  EXPECT_TRUE(verified.out.ends_with("charts: none\nvalues: none\nimages: none\n")) << verified.out;

  // inspect lists what is there without judging it.
  WriteTgz(f.dir / "bare.tar", {{"cert.pem", "x"}}, false);
  auto inspected = f.Run({"inspect", f.dir / "bare.tar"});
  ASSERT_EQ(inspected.exit_status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("package version: (missing)\n"), std::string::npos);
  // Entries that a package ought to have are listed even when absent, and `inspect` still ends
  // with status 0. The one-byte cert.pem is no certificate, which does not trouble it either.
  EXPECT_NE(inspected.out.find("  cert.pem: 1 bytes\n  cert-bundle.crt: missing\n"),
            std::string::npos)
      << inspected.out;
  auto rejected = f.Run({"verify", f.dir / "bare.tar", "--roots", f.dir / "root.pem"});
  EXPECT_EQ(rejected.exit_status, 1);
  EXPECT_NE(rejected.err.find("missing package metadata file"), std::string::npos) << rejected.err;
}

// The package is checked with OpenSSL alone: the chain, both signatures, and the inner
// archives' content against the inputs.
TEST(ZarnPackage, OpenSslAgreesWithThePackage) {
  PackageFixture f;
  ASSERT_EQ(f.Run(f.FullArgs()).exit_status, 0);
  const std::string x = f.dir / "x";
  fs::create_directories(x);
  // Runs a tool that must succeed and returns its output. The failure message reads `argv[1]`, so
  // a command needs at least one argument.
  auto run = [](std::vector<std::string> argv) {
    auto r = testing::RunProcess(argv);
    EXPECT_EQ(r.exit_status, 0) << argv[0] << " " << argv[1] << ": " << r.out << r.err;
    return r;
  };
  run({"tar", "-xf", f.dir / "out/pkg.tar", "-C", x});
  // The intermediate is passed as untrusted: it may complete the chain but not anchor it, so the
  // result rests on root.pem.
  auto chain = run({"openssl", "verify", "-CAfile", f.dir / "root.pem", "-untrusted",
                    x + "/cert-bundle.crt", x + "/cert.pem"});
  EXPECT_NE(chain.out.find(": OK"), std::string::npos);
  run({"openssl", "x509", "-in", x + "/cert.pem", "-pubkey", "-noout", "-out", x + "/pub.pem"});
  for (const std::string& inner : std::vector<std::string>{"images", "charts"}) {
    // The padding has to be named because openssl assumes another one for RSA keys. A salt length
    // of -2 lets it find the length from the signature itself, so the test does not fix that
    // value.
    auto sig = run({"openssl", "dgst", "-sha512", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                    "rsa_pss_saltlen:-2", "-verify", x + "/pub.pem", "-signature",
                    x + "/" + inner + ".sign", x + "/" + inner + ".tar"});
    EXPECT_NE(sig.out.find("Verified OK"), std::string::npos) << inner;
    // Both inner archives can be unpacked into one folder, since their contents lie in separate
    // top folders: `images` here, `charts`, `values` and `values-order` there.
    run({"tar", "-xf", x + "/" + inner + ".tar", "-C", x});
  }
  for (const std::string& file : std::vector<std::string>{
           "oci-layout", "index.json", "blobs/sha256/aaaa", "blobs/sha256/bbbb"}) {
    EXPECT_EQ(ReadAll(x + "/images/app/" + file), ReadAll(f.dir / ("app/" + file))) << file;
  }
  // This file is not part of the input layout. `create` adds it so that the tag given after the =
  // on the command line travels with the image.
  EXPECT_EQ(ReadAll(x + "/images/app/zarn-deployment-image-metadata.json"),
            "{\"tag\":\"registry.example:5000/team/app:1.0\"}\n");
  EXPECT_EQ(ReadAll(x + "/charts/shop-2.1.0.tgz"), ReadAll(f.dir / "shop-2.1.0.tgz"));
  // Values are stored under the chart's name without an extension, and the order lies as text in a
  // parallel folder under the same name.
  EXPECT_EQ(ReadAll(x + "/values/shop"), "replicas: 3\n");
  EXPECT_EQ(ReadAll(x + "/values-order/shop"), "3\n");
}

TEST(ZarnPackage, TamperedInnerArchiveFailsVerifyOnly) {
  PackageFixture f;
  ASSERT_EQ(f.Run(f.FullArgs()).exit_status, 0);
  std::string pkg = ReadAll(f.dir / "out/pkg.tar");
  // A byte inside the stored values file, which only charts.tar holds.
  size_t at = pkg.find("replicas: 3");
  // The text can be found because the tar layers are not compressed. The chart's own `replicas: 1`
  // sits inside a gzip file and is not matched.
  ASSERT_NE(at, std::string::npos);
  // `replicas: ` is 10 characters long, so this turns the 3 into a 4. The length stays the same
  // and tar checksums cover headers, not contents, so the archive still reads well and just the
  // signature can tell.
  pkg[at + 10] = '4';
  WriteFile(f.dir / "out/pkg.tar", pkg);
  auto verified = f.Run({"verify", f.dir / "out/pkg.tar", "--roots", f.dir / "root.pem"});
  EXPECT_EQ(verified.exit_status, 1);
  EXPECT_NE(verified.err.find("failed signature checking"), std::string::npos) << verified.err;
  EXPECT_TRUE(PackageFixture::Names(f.dir / "tmp").empty());
  auto inspected = f.Run({"inspect", f.dir / "out/pkg.tar"});
  // `inspect` does not check signatures, so it must still list the altered package.
  EXPECT_EQ(inspected.exit_status, 0) << inspected.err;
}

// A package cut short anywhere (a partial download) is an error and exit status 1 for every
// command that reads it, never an abort; inspect once died in a format call on the null message
// libarchive gives for an inner archive whose outer one ended early.
TEST(ZarnPackage, TruncatedPackageIsAClearError) {
  PackageFixture f;
  ASSERT_EQ(f.Run(f.FullArgs()).exit_status, 0);
  const std::string pkg = ReadAll(f.dir / "out/pkg.tar");
  // Finds an entry name of the packed image layout, which puts the cuts made from it inside an
  // inner archive and not just in the outer one.
  size_t images = pkg.find("oci-layout");
  ASSERT_NE(images, std::string::npos);
  // Tar works in blocks of 512 bytes: 100 ends within the very first header, 700 in the block
  // after it. The others end in or shortly after the layout's entry, in the middle of the package,
  // and near its end.
  for (size_t cut :
       {size_t{100}, size_t{700}, images, images + 2000, pkg.size() / 2, pkg.size() - 3000}) {
    SCOPED_TRACE(cut);
    WriteFile(f.dir / "cut.tar", pkg.substr(0, cut));
    for (const std::string& command : {"inspect", "verify"}) {
      std::vector<std::string> args = {command, f.dir / "cut.tar"};
      // `inspect` does not know --roots and would stop with a usage error instead of reading the
      // package.
      if (command == "verify") args.insert(args.end(), {"--roots", f.dir / "root.pem"});
      auto r = f.Run(args);
      EXPECT_EQ(r.exit_status, 1) << command << ": " << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with("Error: ")) << command << ": " << r.err;
      // This is what the C++ runtime prints when an exception is not caught, so finding it would
      // mean the program aborted.
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(PackageFixture::Names(f.dir / "tmp").empty());
}

TEST(ZarnPackage, BadArgumentsLeaveNothingBehind) {
  PackageFixture f;
  const std::string d = f.dir.path();
  // The extra arguments are appended to the command, and the message is looked for anywhere in the
  // error output.
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string message;
    std::vector<std::string> base = {};  // replaces SignerArgs when set
  };
  // Status 2 means the command line itself is wrong, 1 that it is well formed but an input cannot
  // be used. So `db=x1` as an order is 2, while a values file that does not exist is 1.
  const std::vector<Case> cases = {
      {{},
       2,
       "-o is required",
       {"create", "--cert", d + "/cert.pem", "--key", d + "/key.pem", "--bundle",
        d + "/bundle.crt"}},
      {{"--key", d + "/other-key.pem"}, 2, "option --key is given twice"},
      {{"--colour", "red"}, 2, "unknown option --colour"},
      {{"--chart"}, 2, "option --chart needs a value"},
      {{"stray"}, 2, "unexpected argument stray"},
      {{"--chart", d + "/not-a-chart.tgz"}, 1, "--chart " + d + "/not-a-chart.tgz"},
      {{"--chart", d + "/missing.tgz"}, 1, "not a chart archive file"},
      {{"--chart", d + "/no-version.tgz"}, 1, "chart.metadata.version is required"},
      {{"--chart", d + "/no-chart-yaml.tgz"}, 1, "Chart.yaml file is missing"},
      {{"--chart", d + "/db.tgz", "--chart", d + "/db.tgz"},
       1,
       "another chart file has the name db.tgz"},
      {{"--chart", d + "/db.tgz", "--values", "shop=" + d + "/shop-values.yaml"},
       2,
       "no --chart is named shop"},
      {{"--chart", d + "/db.tgz", "--values", "db"}, 2, "expected the form LEFT=RIGHT"},
      {{"--chart", d + "/db.tgz", "--values", "db=" + d + "/none.yaml"}, 1, "no such file"},
      {{"--chart", d + "/db.tgz", "--values", "db=" + d + "/shop-values.yaml", "--values-order",
        "db=x1"},
       2,
       "the order is not an integer"},
      {{"--chart", d + "/db.tgz", "--values-order", "db=1"}, 2, "chart db has no --values"},
      {{"--image", d + "/db.tgz=app:1"}, 1, "is not an OCI image layout"},
      {{"--image", d + "/app=App:1"}, 1, "repository name must be lowercase"},
      {{"--image", d + "/app=registry.example/app"}, 2, "must name a tag and no digest"},
  };
  for (const Case& c : cases) {
    // `base` is needed where an option must be absent, as in the first row, which lacks -o;
    // appending can add an option but not take one away.
    std::vector<std::string> args = c.base.empty() ? f.SignerArgs() : c.base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = f.Run(args);
    EXPECT_EQ(r.exit_status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    // All rows share one fixture, so this also makes sure that the next row starts with an empty
    // output folder.
    EXPECT_TRUE(PackageFixture::Names(f.dir / "out").empty()) << c.message;
  }
  // The signer's files.
  const std::vector<std::pair<std::vector<std::string>, std::string>> signer_cases = {
      {{"--cert", d + "/cert.pem", "--key", d + "/other-key.pem", "--bundle", d + "/bundle.crt"},
       "--key does not belong to the certificate of --cert"},
      {{"--cert", d + "/key.pem", "--key", d + "/key.pem", "--bundle", d + "/bundle.crt"},
       "--cert: the first PEM block is not a CERTIFICATE"},
      {{"--cert", d + "/cert.pem", "--key", d + "/key.pem", "--bundle", d + "/empty-bundle.crt"},
       "--bundle holds no certificate"},
      {{"--cert", d + "/nowhere.pem", "--key", d + "/key.pem", "--bundle", d + "/bundle.crt"},
       "open " + d + "/nowhere.pem"},
  };
  // These commands are built from nothing because a second --key or --cert on top of SignerArgs
  // would be refused as given twice, before the files are compared. Status 1 is expected
  // throughout, as the options are well formed.
  for (const auto& [signer, message] : signer_cases) {
    std::vector<std::string> args = {"create", "-o", d + "/out/pkg.tar"};
    args.insert(args.end(), signer.begin(), signer.end());
    auto r = f.Run(args);
    EXPECT_EQ(r.exit_status, 1) << message << "\n" << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
  }
  // An output folder that does not exist.
  auto r = f.Run({"create", "--cert", d + "/cert.pem", "--key", d + "/key.pem", "--bundle",
                  d + "/bundle.crt", "--chart", d + "/db.tgz", "-o", d + "/none/pkg.tar"});
  // The message speaks of a file beside the package: the program makes its working file in the
  // output folder, so a missing folder stops it there.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("create a file beside " + d + "/none/pkg.tar"), std::string::npos) << r.err;
  // A failure halfway through the images (a link in a layout) leaves no partial package.
  fs::create_symlink("index.json", d + "/app/link.json");
  auto half = f.Run({"create", "--cert", d + "/cert.pem", "--key", d + "/key.pem", "--bundle",
                     d + "/bundle.crt", "--image", d + "/app=app:1", "-o", d + "/out/pkg.tar"});
  // The link points to index.json in the same folder, so its target exists; it is refused for
  // being a link. The layout stays unusable from here on, so a later --image test in this function
  // would need another one.
  EXPECT_EQ(half.exit_status, 1);
  EXPECT_NE(half.err.find(d + "/app/link.json is neither a file nor a folder"), std::string::npos)
      << half.err;
  // The signer's files and the layout's other entries were fine, so this failure comes late, when
  // working files may already exist in either folder.
  EXPECT_TRUE(PackageFixture::Names(f.dir / "out").empty());
  EXPECT_TRUE(PackageFixture::Names(f.dir / "tmp").empty());

  // The file names given here do not exist. Getting status 2 and a usage message shows that the
  // arguments are checked before any file is opened.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "no command"},
           {{"unpack"}, "unknown command unpack"},
           {{"verify"}, "expected one PACKAGE.tar"},
           {{"verify", "a.tar", "b.tar"}, "expected one PACKAGE.tar"},
           {{"inspect", "a.tar", "--roots", "r.pem"}, "unknown option --roots"}}) {
    auto u = f.Run(args);
    EXPECT_EQ(u.exit_status, 2) << message;
    EXPECT_NE(u.err.find(message), std::string::npos) << message << "\n" << u.err;
  }
}

}  // namespace
}  // namespace zarn::tools

/*
 * Builds signed offline packages and checks what unpackOfflinePackage accepts, rejects and leaves
 * on disk. A package is an outer tar with metadata, a certificate, a bundle, and optional inner
 * archives for images and charts, each with a signature. Package() assembles the entries, the
 * tests alter them, Tar() turns them into bytes, and the fixture's Unpack() feeds these to the
 * code under test in a new folder. Dump() and Tree() render results as text, so a case can state
 * its outcome in one string. The package writers are tested by unpacking their output.
 */
#include "deployment/package/offline_package.h"
#include "deployment/package/offline_package_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/pki/key.h"
#include "platform/pki/rsa_pss.h"
#include "support/fixture.h"
#include "support/pki.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::SharedTestPki;
using testing::TestCert;

// This is 8,589,934,592 bytes, one more than eleven octal digits can hold. The operand is widened
// first because shifting a 32-bit int by 33 is undefined.
constexpr la_int64_t kSparseSize = la_int64_t{1} << 33;

// An uncompressed tar archive in memory. The entry named `sparse` is an 8 GiB sparse file whose
// data lies at its end.
std::string Tar(const std::vector<ArchiveEntry>& entries,
                int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, const std::string& sparse = "") {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format(a, format);
  // The callback gets out through the client-data pointer and reports all n bytes as written; a
  // smaller count would tell libarchive that the rest is still to be delivered.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    // For a symlink, data holds the target instead of content, and the size below stays 0 because
    // no content follows the header.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    if (e.name == sparse) {
      archive_entry_set_size(entry, kSparseSize);
      // Declares one data region at the end and leaves everything before it as a hole: with 1,000
      // bytes of data the region starts at 8,589,933,592. The entry claims 8 GiB while the archive
      // stores little more than the data.
      archive_entry_sparse_add_entry(entry, kSparseSize - static_cast<la_int64_t>(e.data.size()),
                                     static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing sends what is still buffered and the end-of-archive blocks through the callback, so it
  // has to happen before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The signature covers the SHA-512 digest of the bytes, so it fits exactly this archive; a change
// of a single bit calls for a new one.
std::string Sign(const TestCert& signer, const std::string& bytes) {
  auto key = pki::Key::ParseRsaPrivateKeyPem(signer.key_pem);
  EXPECT_TRUE(key.has_value());
  return pki::SignPssSha512(*key, pki::Sha512Of(bytes)).value();
}

std::string Meta(const std::string& version) {
  return R"({"packageVersion":")" + version + R"("})";
}

// The entries of a package signed by `signer` with the given inner archives (left out when
// they have no entries).
std::vector<ArchiveEntry> Package(const TestCert& signer, const std::vector<ArchiveEntry>& images,
                                  const std::vector<ArchiveEntry>& charts) {
  const auto& pki = SharedTestPki();
  // The metadata has to stay the first entry, because AcceptedPackages replaces its text through
  // p[0]. The bundle holds the intermediate whoever the signer is, even one that does not need it.
  std::vector<ArchiveEntry> p = {
      {"zarn-deployment-package-metadata.json", Meta("1.0.0")},
      {"cert.pem", signer.cert_pem},
      {"cert-bundle.crt", pki.intermediate.cert_pem},
  };
  if (!images.empty()) {
    // The archive is built once, and the same bytes are packed and signed, so the signature
    // matches unless a test swaps one of the two.
    std::string tar = Tar(images);
    p.push_back({"images.tar", tar});
    p.push_back({"images.sign", Sign(signer, tar)});
  }
  if (!charts.empty()) {
    std::string tar = Tar(charts);
    p.push_back({"charts.tar", tar});
    p.push_back({"charts.sign", Sign(signer, tar)});
  }
  return p;
}

std::string Dump(const DirListing& l) {
  std::string out;
  for (const DirEntry& e : l) out += (out.empty() ? "" : " ") + e.name + (e.is_dir ? "/" : "");
  return out;
}

std::string Dump(const offlinePackageContent& c) {
  return "images[" + Dump(c.images) + "] charts[" + Dump(c.charts) + "] values[" + Dump(c.values) +
         "] values-order[" + Dump(c.values_order) + "]";
}

// Every entry below `dir` (symlinks not followed), relative, sorted; folders end in "/",
// symlinks in "@".
std::string Tree(const std::string& dir, bool recursive = true) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // symlink_status looks at the link itself; status would follow it and show a link to a folder
    // as a directory.
    auto type = it->symlink_status().type();
    names.push_back(it->path().lexically_relative(dir).string() +
                    (type == fs::file_type::directory ? "/"
                     : type == fs::file_type::symlink ? "@"
                                                      : ""));
    // This has to be set before the iterator moves on, otherwise it would already have stepped
    // into the folder.
    if (!recursive) it.disable_recursion_pending();
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Points the process-wide TMPDIR, root certificate variable and log sink at this test's own
// folders and buffer, and undoes that in TearDown. dir_ holds roots.pem and the unpack folders;
// tmp_ is kept apart so that whatever is found in it was left there as a temporary file.
class OfflinePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) old_tmpdir_ = tmp;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    testing::WriteFile(dir_ / "roots.pem", SharedTestPki().root.cert_pem);
    setenv("ZARN_DEPLOYMENT_ROOT_CERT", (dir_ / "roots.pem").c_str(), 1);
    log::SetSink([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    // The sink captures this, so it is removed before log_ goes away with the fixture.
    log::SetSink({});
    unsetenv("ZARN_DEPLOYMENT_ROOT_CERT");
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  // Unpacks into a fresh folder "<dir>/n/unpack"; afterwards the temporary directory must be
  // empty again.
  Result<offlinePackageContent> Unpack(const std::string& bytes) {
    // The first call unpacks into p1/unpack, the second into p2/unpack. The extra level gives each
    // package a parent folder of its own, where a file written one level too high would show up.
    unpack_ = dir_ / ("p" + std::to_string(++count_)) + "/unpack";
    fs::create_directories(unpack_);
    std::istringstream in(bytes);
    auto r = unpackOfflinePackage(in, unpack_);
    // This runs after failures as well as successes, so a rejected package also has to clean up
    // its temporary files.
    EXPECT_EQ(Tree(tmp_.path()), "") << "temporary files left behind";
    return r;
  }

  testing::TempDir dir_;
  testing::TempDir tmp_;
  std::string unpack_;
  std::string log_;
  int count_ = 0;
  std::string old_tmpdir_;
};

TEST_F(OfflinePackageTest, UnpacksBothArchivesAndListsTheirFolders) {
  const auto& pki = SharedTestPki();
  std::vector<ArchiveEntry> images = {
      {"images/", "", AE_IFDIR},
      {"images/web/", "", AE_IFDIR},
      {"images/web/zarn-deployment-image-metadata.json", R"({"tag":"reg.local/web:1.2"})"},
      {"images/web/index.json", "{}"},
      {"images/db/", "", AE_IFDIR},
      {"images/README", "plain files are listed too"},
  };
  // The charts archive also carries the values and values-order folders. These two have no entry
  // of their own, so extraction has to create them from the paths of their members.
  std::vector<ArchiveEntry> charts = {
      {"charts/", "", AE_IFDIR},
      {"charts/web-1.2.0.tgz", "chart bytes"},
      {"charts/db-0.1.0.tgz", "chart bytes"},
      {"charts/sub/", "", AE_IFDIR},
      {"values/web", "  replicas: 2\n\n"},
      {"values/sub/", "", AE_IFDIR},
      {"values-order/web", " 7\n"},
  };
  auto r = Unpack(Tar(Package(pki.signer, images, charts)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Dump(*r),
            "images[README db/ web/] charts[db-0.1.0.tgz sub/ web-1.2.0.tgz] values[sub/ web] "
            "values-order[web]");
  EXPECT_EQ(GetOfflineImageMetadataTag(unpack_ + "/images/web"), "reg.local/web:1.2");

  auto values = offlinePackageFilesToMap(unpack_ + "/values", r->values);
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  // The folder values/sub is listed but does not become a map entry, and white space around a
  // file's text is trimmed.
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("web"), "replicas: 2");
  auto order = offlinePackageFilesToMap(unpack_ + "/values-order", r->values_order);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->at("web"), "7");
}

TEST_F(OfflinePackageTest, AcceptedPackages) {
  const auto& pki = SharedTestPki();
  std::vector<ArchiveEntry> charts_only = {{"charts/a.tgz", "a"}};
  auto with_meta = [&](std::string meta) {
    auto p = Package(pki.signer, {}, {});
    p[0].data = std::move(meta);
    return Tar(p);
  };
  // The entry read last wins: this package starts with a certificate from another root, which
  // would be rejected if it were the one checked.
  auto untrusted_cert_first = Package(pki.signer, {}, charts_only);
  untrusted_cert_first.insert(untrusted_cert_first.begin(),
                              {"cert.pem", pki.other_signer.cert_pem});
  // The first images.tar has other bytes than the signature covers, so unpacking succeeds only if
  // the second one takes its place before the check.
  auto broken_images_first = Package(pki.signer, {}, {});
  std::string images = Tar({{"images/x/", "", AE_IFDIR}});
  broken_images_first.push_back({"images.tar", "not the signed one"});
  broken_images_first.push_back({"images.tar", images});
  broken_images_first.push_back({"images.sign", Sign(pki.signer, images)});
  auto other_names = Package(pki.signer, {}, {});
  other_names.insert(other_names.begin(), {{"README", "skipped"}, {"dir/", "", AE_IFDIR}});

  struct Case {
    std::string name;
    std::string package;
    std::string want;
  };
  const std::string none = "images[] charts[] values[] values-order[]";
  // Versions 0.9.0, 1 and v1.2 pass alongside 1.0.0, so a leading v and left-out parts are
  // allowed, and the metadata key matches regardless of case. Missing folders are listed as empty
  // instead of failing the package.
  std::vector<Case> cases = {
      {"version 1.0.0", with_meta(Meta("1.0.0")), none},
      {"version 1", with_meta(Meta("1")), none},
      {"version v1.2", with_meta(Meta("v1.2")), none},
      {"version 0.9.0", with_meta(Meta("0.9.0")), none},
      {"key in another case", with_meta(R"({"PackageVersion":"1.0.0","other":1})"), none},
      {"server-auth signer", Tar(Package(pki.server_signer, {}, {})), none},
      {"signer issued by the root, intermediate unused",
       Tar(Package(pki.root_signed_signer, {}, {})), none},
      {"charts without values folders", Tar(Package(pki.signer, {}, charts_only)),
       "images[] charts[a.tgz] values[] values-order[]"},
      {"later cert.pem replaces the earlier", Tar(untrusted_cert_first),
       "images[] charts[a.tgz] values[] values-order[]"},
      {"later images.tar replaces the earlier", Tar(broken_images_first),
       "images[x/] charts[] values[] values-order[]"},
      {"other entries skipped", Tar(other_names), none},
      {"GNU format", Tar(Package(pki.signer, {}, charts_only), ARCHIVE_FORMAT_TAR_GNUTAR),
       "images[] charts[a.tgz] values[] values-order[]"},
      {"ustar format", Tar(Package(pki.signer, {}, charts_only), ARCHIVE_FORMAT_TAR_USTAR),
       "images[] charts[a.tgz] values[] values-order[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unpack(c.package);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Dump(*r), c.want);
  }
}

TEST_F(OfflinePackageTest, RejectedPackages) {
  const auto& pki = SharedTestPki();
  std::vector<ArchiveEntry> charts = {{"charts/a.tgz", "a"}};
  auto without = [&](std::vector<ArchiveEntry> p, std::vector<std::string> names) {
    std::erase_if(p, [&](const ArchiveEntry& e) {
      return std::find(names.begin(), names.end(), e.name) != names.end();
    });
    return p;
  };
  auto replaced = [&](std::vector<ArchiveEntry> p, const std::string& name, std::string data) {
    for (auto& e : p) {
      if (e.name == name) e.data = std::move(data);
    }
    return p;
  };
  auto renamed = [&](std::vector<ArchiveEntry> p, const std::string& name, std::string to) {
    for (auto& e : p) {
      if (e.name == name) e.name = std::move(to);
    }
    return p;
  };
  auto plain = Package(pki.signer, {}, {});
  // Holds both inner archives with their signatures, so taking away one signature leaves the other
  // pair complete and the message has to name the right file.
  auto full = Package(pki.signer, {{"images/i/", "", AE_IFDIR}}, charts);
  std::string charts_tar = Tar(charts);
  std::string flipped = charts_tar;
  // The header takes bytes 0 to 511 and the one-byte content sits at 512, so byte 600 lies in the
  // padding behind it. The archive would still unpack to the same file; only the signature shows
  // the change.
  flipped[600] ^= 1;  // inside the first member's data block
  const std::string untrusted = "package certificate is not trusted";

  // The messages are compared as a whole list, the general one before its cause. Status 0 is
  // expected where the error carries no HTTP status, as for an unsupported version or a stream
  // that is not a tar.
  struct Case {
    std::string name;
    std::string package;
    int status;
    std::vector<std::string> messages;
  };
  // With several entries missing, the metadata is reported before the bundle. Names must match
  // exactly, so ./cert.pem and x/cert.pem do not count as cert.pem. The 1,024 zero bytes are the
  // two blocks that end a tar, hence a readable archive without entries, unlike 2,048 letters. A
  // cert.pem of 2 << 20 bytes, 2 MiB, is already refused while it is read.
  std::vector<Case> cases = {
      {"empty stream", "", 400, {"missing package metadata file"}},
      {"only the end-of-archive blocks",
       std::string(1024, '\0'),
       400,
       {"missing package metadata file"}},
      {"no metadata and no bundle",
       Tar(without(plain, {"zarn-deployment-package-metadata.json", "cert-bundle.crt"})),
       400,
       {"missing package metadata file"}},
      {"no bundle",
       Tar(without(plain, {"cert-bundle.crt"})),
       400,
       {"missing package cert-bundle.crt file"}},
      {"no cert.pem", Tar(without(plain, {"cert.pem"})), 400, {"missing package cert.pem file"}},
      {"./cert.pem",
       Tar(renamed(plain, "cert.pem", "./cert.pem")),
       400,
       {"missing package cert.pem file"}},
      {"cert.pem in a folder",
       Tar(renamed(plain, "cert.pem", "x/cert.pem")),
       400,
       {"missing package cert.pem file"}},
      {"name that is not UTF-8",
       Tar(renamed(plain, "cert.pem", "cert\xff.pem"), ARCHIVE_FORMAT_TAR_USTAR),
       400,
       {"missing package cert.pem file"}},
      {"version 2.0.0",
       Tar(replaced(plain, "zarn-deployment-package-metadata.json", Meta("2.0.0"))),
       0,
       {"unsupported package metadata version"}},
      {"version abc",
       Tar(replaced(plain, "zarn-deployment-package-metadata.json", Meta("abc"))),
       400,
       {"invalid package metadata version"}},
      {"version missing",
       Tar(replaced(plain, "zarn-deployment-package-metadata.json", "{}")),
       400,
       {"invalid package metadata version"}},
      {"version a number",
       Tar(replaced(plain, "zarn-deployment-package-metadata.json", R"({"packageVersion":1})")),
       400,
       {"failed to parse the package metadata"}},
      {"metadata not JSON",
       Tar(replaced(plain, "zarn-deployment-package-metadata.json", "1.0.0:")),
       400,
       {"failed to parse the package metadata"}},
      {"bundle without certificates",
       Tar(replaced(Package(pki.root_signed_signer, {}, {}), "cert-bundle.crt", "no pem\n")),
       400,
       {untrusted, "failed to parse the intermediaries certificate-bundle"}},
      {"code-signing signer",
       Tar(Package(pki.code_signer, {}, {})),
       400,
       {untrusted, "failed to verify the certificate"}},
      {"expired signer",
       Tar(Package(pki.expired_signer, {}, {})),
       400,
       {untrusted, "failed to verify the certificate"}},
      {"signer of another root",
       Tar(Package(pki.other_signer, {}, {})),
       400,
       {untrusted, "failed to verify the certificate"}},
      {"cert.pem holds a key first",
       Tar(replaced(plain, "cert.pem", pki.signer.key_pem + pki.signer.cert_pem)),
       400,
       {untrusted, "failed to decode the PEM block containing the certificate"}},
      {"images.tar without images.sign",
       Tar(without(full, {"images.sign"})),
       400,
       {"missing package images.sign file"}},
      {"charts.tar without charts.sign",
       Tar(without(full, {"charts.sign"})),
       400,
       {"missing package charts.sign file"}},
      {"flipped byte in charts.tar",
       Tar(replaced(Package(pki.signer, {}, charts), "charts.tar", flipped)),
       400,
       {"failed signature checking", "verification failed"}},
      {"charts signed by another key",
       Tar(replaced(Package(pki.signer, {}, charts), "charts.sign",
                    Sign(pki.other_signer, charts_tar))),
       400,
       {"failed signature checking", "verification failed"}},
      {"huge cert.pem",
       Tar(replaced(plain, "cert.pem", std::string(2 << 20, 'x'))),
       400,
       {"failed to read a package"}},
      {"sparse 8 GiB cert.pem",
       Tar(plain, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, "cert.pem"),
       400,
       {"failed to read a package"}},
      // An inner archive's holes would be written out as zeros before its signature is
      // checked: 8 GiB from a package of a few kilobytes.
      {"sparse 8 GiB images.tar",
       Tar(full, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, "images.tar"),
       400,
       {"failed to read a package"}},
      {"not a tar archive", std::string(2048, 'z'), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unpack(c.package);
    ASSERT_FALSE(r.has_value()) << Dump(*r);
    EXPECT_EQ(GetHTTPStatus(r.error()), c.status) << r.error().Text();
    EXPECT_EQ(GetMessages(r.error()), c.messages) << r.error().Text();
    // This also holds for a bad signature, so extraction must not start before the signature has
    // been checked.
    EXPECT_EQ(Tree(unpack_), "") << "nothing is extracted";
  }
}

TEST_F(OfflinePackageTest, MetadataIsCheckedAsSoonAsItIsRead) {
  const auto& pki = SharedTestPki();
  // An unsupported version fails before the broken rest of the stream is reached.
  std::string tar =
      Tar({{"zarn-deployment-package-metadata.json", Meta("2.0.0")}, {"cert.pem", "x"}});
  // The first 1,536 bytes are the metadata header, its one data block and the cert.pem header, 512
  // each. Of the 700 bytes after them, 512 stand in for cert.pem's data block and 188 are left,
  // too few for another header.
  auto r = Unpack(tar.substr(0, 1536) + std::string(700, '\x7f'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(GetMessages(r.error()),
            std::vector<std::string>{"unsupported package metadata version"});
  EXPECT_NE(r.error().Text().find("2.0.0"), std::string::npos) << r.error().Text();
  EXPECT_EQ(GetHTTPStatus(r.error()), 0);

  // The same tail after a supported version is a read error of the archive itself.
  tar = Tar({{"zarn-deployment-package-metadata.json", Meta("1.0.0")}, {"cert.pem", "x"}});
  r = Unpack(tar.substr(0, 1536) + std::string(700, '\x7f'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(GetHTTPStatus(r.error()), 0);
  EXPECT_EQ(GetMessage(r.error()), "") << r.error().Text();
  (void)pki;
}

TEST_F(OfflinePackageTest, TruncatedPackages) {
  const auto& pki = SharedTestPki();
  std::string tar = Tar(Package(pki.signer, {}, {{"charts/big.tgz", std::string(100000, 'c')}}));
  // A tar header begins with the entry's name, so the first match is the offset of the charts.tar
  // header.
  size_t charts_at = tar.find("charts.tar");
  ASSERT_NE(charts_at, std::string::npos);
  struct Case {
    std::string name;
    size_t length;
    std::string message;  // the user message; the reader's own error has none
  };
  // 100 bytes on is still within the 512-byte header; 5,000 is 4,488 bytes into the content, which
  // is over 100,000 long. Both give status 0, whereas an oversized entry gives the second message
  // with status 400.
  std::vector<Case> cases = {
      {"inside a header", charts_at + 100, ""},
      {"inside the charts archive", charts_at + 5000, "failed to read a package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unpack(tar.substr(0, c.length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(GetHTTPStatus(r.error()), 0) << r.error().Text();
    EXPECT_EQ(GetMessage(r.error()), c.message) << r.error().Text();
    EXPECT_EQ(Tree(unpack_), "");
  }
}

TEST_F(OfflinePackageTest, RootsBundleUnreadable) {
  // Replaces the path set in SetUp; TearDown removes the variable. The package itself would be
  // accepted, so this error carries no 400.
  setenv("ZARN_DEPLOYMENT_ROOT_CERT", (dir_ / "missing.pem").c_str(), 1);
  auto r = Unpack(Tar(Package(SharedTestPki().signer, {}, {})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(GetMessage(r.error()), "error reading the roots certificate-bundle file");
  EXPECT_EQ(GetHTTPStatus(r.error()), 0);
}

TEST_F(OfflinePackageTest, HostileInnerArchivesStayInsideTheUnpackFolder) {
  const auto& pki = SharedTestPki();
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> charts;
    bool ok;
    std::string tree;  // of the unpack folder
  };
  // The archives are signed correctly, so it is up to the extraction to keep members inside the
  // folder. What came before a refused member stays: a.tgz in the first case, the link in the
  // third. A leading slash is dropped, which puts the absolute member inside the folder, and
  // missing parent folders are created.
  std::vector<Case> cases = {
      {"parent folder member",
       {{"charts/a.tgz", "a"}, {"../escaped.txt", "x"}},
       false,
       "charts/ charts/a.tgz"},
      {"absolute member", {{"/tmp-abs-escaped.txt", "x"}}, true, "tmp-abs-escaped.txt"},
      {"through a symlink out",
       {{"charts/", "", AE_IFDIR},
        {"charts/out", "../..", AE_IFLNK},
        {"charts/out/escaped.txt", "x"}},
       false,
       "charts/ charts/out@"},
      {"members everywhere",
       {{"a.txt", "1"}, {"deep/er/b.txt", "2"}, {"charts/c.tgz", "3"}},
       true,
       "a.txt charts/ charts/c.tgz deep/ deep/er/ deep/er/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto r = Unpack(Tar(Package(pki.signer, {}, c.charts)));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? Dump(*r) : r.error().Text());
    if (!r) {
      EXPECT_EQ(
          GetMessages(r.error()),
          (std::vector<std::string>{"failed to unpack", "failed to execute a system command"}));
      EXPECT_NE(log_.find("[tar -xf "), std::string::npos) << log_;
    }
    EXPECT_EQ(Tree(unpack_), c.tree);
    // Beside the unpack folder and one level up there is nothing new.
    std::string package_dir = fs::path(unpack_).parent_path().string();
    // Both ../escaped.txt and the link charts/out, which points to ../.., lead to this folder, so
    // a file that got out would be listed beside unpack/.
    EXPECT_EQ(Tree(package_dir, false), "unpack/");
    std::string expected_top;
    // Each Unpack() call has added one folder, so in the third case the expected listing is "p1/
    // p2/ p3/ roots.pem". Tree() sorts by text, which agrees with counting as long as there are
    // fewer than ten.
    for (int i = 1; i <= count_; ++i) expected_top += "p" + std::to_string(i) + "/ ";
    EXPECT_EQ(Tree(dir_.path(), false), expected_top + "roots.pem");
  }
  EXPECT_FALSE(fs::exists("/tmp-abs-escaped.txt"));
}

TEST_F(OfflinePackageTest, WrittenPackageUnpacks) {
  const auto& pki = SharedTestPki();
  testing::WriteFile(dir_ / "images.tar",
                     Tar({{"images/app/", "", AE_IFDIR}, {"images/app/index.json", "{}"}}));
  testing::WriteFile(dir_ / "charts.tar", Tar({{"charts/app-1.0.0.tgz", std::string(70000, 'c')},
                                               {"values/app", "a: 1"}}));
  OfflinePackageInput input{.cert_pem = pki.signer.cert_pem,
                            .cert_bundle_pem = pki.intermediate.cert_pem,
                            .key_pem = pki.signer.key_pem,
                            .images_tar_path = dir_ / "images.tar",
                            .charts_tar_path = dir_ / "charts.tar"};
  // The input names the inner archives but no signatures; the writer makes them with key_pem, and
  // the Unpack() below confirms them against the certificate.
  auto written = WriteOfflinePackage(input, dir_ / "out.tar");
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  auto r = Unpack(testing::ReadFile(dir_ / "out.tar"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Dump(*r), "images[app/] charts[app-1.0.0.tgz] values[app] values-order[]");

  input.images_tar_path.clear();
  // The certificate stays the same, so the key no longer belongs to it, and the failed call must
  // leave no file at the target path.
  input.key_pem = pki.other_signer.key_pem;
  written = WriteOfflinePackage(input, dir_ / "mismatch.tar");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "the key does not belong to the certificate");
  EXPECT_FALSE(fs::exists(dir_ / "mismatch.tar"));
}

TEST_F(OfflinePackageTest, StreamWrittenPackageUnpacks) {
  const auto& pki = SharedTestPki();
  // No archive paths are given, because the content arrives through Write() between BeginArchive()
  // and EndArchive(), which names the signature entry.
  OfflinePackageInput input{.cert_pem = pki.signer.cert_pem,
                            .cert_bundle_pem = pki.intermediate.cert_pem,
                            .key_pem = pki.signer.key_pem};
  const std::string charts =
      Tar({{"charts/app-1.0.0.tgz", std::string(70001, 'c')}, {"values-order/app", "2"}});
  {
    auto w = OfflinePackageStreamWriter::Create(input, dir_ / "out.tar");
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_TRUE((*w)->BeginArchive("charts.tar"));
    // Pieces that end off the block boundaries.
    for (size_t at = 0; at < charts.size(); at += 777) {
      ASSERT_TRUE((*w)->Write(std::string_view(charts).substr(at, 777)));
    }
    ASSERT_TRUE((*w)->EndArchive("charts.sign"));
    // The target appears only with Close(), so a half-written package does not show up under its
    // final name.
    EXPECT_FALSE(fs::exists(dir_ / "out.tar"));
    ASSERT_TRUE((*w)->Close());
  }
  auto r = Unpack(testing::ReadFile(dir_ / "out.tar"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Dump(*r), "images[] charts[app-1.0.0.tgz] values[] values-order[app]");

  // Abandoned before Close: nothing is left in the folder.
  fs::create_directories(dir_ / "abandoned");
  {
    // The writer is destroyed at the end of this block with an archive still open, and has to
    // remove whatever it had written by then.
    auto w = OfflinePackageStreamWriter::Create(input, dir_ / "abandoned/pkg.tar");
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_TRUE((*w)->BeginArchive("images.tar"));
    ASSERT_TRUE((*w)->Write("partial"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "abandoned"));

  input.key_pem = pki.other_signer.key_pem;
  auto mismatch = OfflinePackageStreamWriter::Create(input, dir_ / "abandoned/pkg.tar");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "the key does not belong to the certificate");
  EXPECT_TRUE(fs::is_empty(dir_ / "abandoned"));
}

// Entry sizes on both sides of the largest octal size field are read back as written.
TEST(OfflinePackageHelpersTest, UstarFileHeaderSizes) {
  // 2^33 - 1 is the largest size that fits in eleven octal digits. From 2^33 on the header needs
  // another encoding that libarchive can still read, and 2^34 + 5 also checks that the low bits
  // survive.
  for (uint64_t size : {uint64_t{0}, uint64_t{511}, (uint64_t{1} << 33) - 1, uint64_t{1} << 33,
                        (uint64_t{1} << 34) + 5}) {
    std::string header = UstarFileHeader("images.tar", size, 1700000000);
    ASSERT_EQ(header.size(), 512u);
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(archive_read_open_memory(a, header.data(), header.size()), ARCHIVE_OK);
    struct archive_entry* e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << size << archive_error_string(a);
    EXPECT_EQ(static_cast<uint64_t>(archive_entry_size(e)), size);
    EXPECT_STREQ(archive_entry_pathname(e), "images.tar");
    EXPECT_EQ(archive_entry_mtime(e), 1700000000);
    archive_read_free(a);
  }
}

TEST(OfflinePackageHelpersTest, ReadOptionalDir) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  // A missing folder counts as an empty one, while a path that exists but is not a folder is an
  // error.
  auto missing = readOptionalDir(dir / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  auto file = readOptionalDir(dir / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "readdirent " + dir / "file" + ": not a directory");
}

TEST(OfflinePackageHelpersTest, ImageMetadataTag) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // "-": none
    std::string tag;
  };
  // Whatever goes wrong here, the result is an empty tag and not an error, so a caller cannot tell
  // a missing file from broken JSON or a tag of the wrong type.
  std::vector<Case> cases = {
      {"tag", R"({"tag":"r/x:1","other":2})", "r/x:1"},
      {"tag in another case", R"({"Tag":"r/x:2"})", "r/x:2"},
      {"no file", "-", ""},
      {"not JSON", "tag: r/x:1", ""},
      {"no tag", "{}", ""},
      {"tag not a string", R"({"tag":5})", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = dir / std::to_string(++i);
    fs::create_directories(image);
    if (c.file != "-") testing::WriteFile(image + "/zarn-deployment-image-metadata.json", c.file);
    EXPECT_EQ(GetOfflineImageMetadataTag(image), c.tag);
  }
}

}  // namespace
}  // namespace zarn::deployment

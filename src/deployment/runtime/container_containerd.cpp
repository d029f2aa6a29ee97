/*
 * Drives containerd by running one ctr process per step and turning its exit result and output
 * into values or errors. An OCI layout takes a detour: it is first copied into a temporary
 * docker-archive, which then goes through the ordinary archive import. Nothing is kept between
 * calls, so each operation builds its full argument vector anew.
 */
#include "deployment/runtime/container_containerd.h"

#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "deployment/runtime/container_image_copy.h"
#include "deployment/runtime/exec.h"
#include "platform/golang/strings.h"
#include "platform/http/multipart_form.h"
#include "platform/oci/docker_archive.h"

namespace zarn::deployment {
namespace {

// A global option of ctr, so it stands before the subcommand. Each command that touches images
// needs it; without it ctr would work in its own default namespace, apart from the images
// Kubernetes uses.
constexpr char kNamespace[] = "--namespace=k8s.io";

// Only the exact text "true" turns verification off; an unset variable, "1" or "TRUE" leaves it
// on. The null test must come first, as a string_view can't be built from a null pointer.
bool SkipVerify() {
  const char* v = std::getenv(kContainerdSkipVerifyEnv);
  return v != nullptr && std::string_view(v) == "true";
}

// Takes the command that ran because a pull carries credentials in its arguments, and stderr must
// pass through the masking before it becomes error detail.
Error Failure(const Command& cmd, const CommandOutput& run, const char* message) {
  return WithInternalf(Wrap(run.error, message), "stderr: {}",
                       MaskCommandSecrets(cmd.argv, run.stderr_text));
}

}  // namespace

Result<std::unique_ptr<ContainerDaemonContainerd>> NewContainerDaemonContainerd() {
  // This prints the client's version without contacting containerd, so a stopped daemon shows only
  // when an operation runs.
  auto checked = RunCommand({{"ctr", "--version"}});
  if (!checked) {
    return std::unexpected(Wrap(checked.error(), "failed to connect to the containerd daemon"));
  }
  return std::make_unique<ContainerDaemonContainerd>();
}

Result<std::vector<ContainerImageDaemon>> ContainerDaemonContainerd::GetImages() {
  Command cmd{{"ctr", kNamespace, "images", "list", "-q"}};
  CommandOutput run = RunCommandOutput(cmd);
  if (run.error)
    return std::unexpected(Failure(cmd, run, "failed to get the container image list"));
  std::vector<ContainerImageDaemon> images;
  // The output "a\nb\n" splits into "a", "b" and an empty piece after the last line feed, which
  // the test below drops.
  for (const auto& line : golang::SplitN(run.stdout_text, "\n", -1)) {
    std::string_view name = golang::TrimSpace(line);
    if (!name.empty()) images.push_back({std::string(name)});
  }
  return images;
}

Result<std::string> ContainerDaemonContainerd::ImportDockerArchiveImage(
    const std::string& image_file) {
  Command cmd{{"ctr", kNamespace, "images", "import", image_file}};
  CommandOutput run = RunCommandOutput(cmd);
  if (run.error) return std::unexpected(Failure(cmd, run, "failed to import an image file"));
  return run.stdout_text;
}

Result<std::string> ContainerDaemonContainerd::ImportOciImage(const std::string& image_dir,
                                                              const std::string& tag) {
  if (image_dir.empty()) {
    return std::unexpected(
        WithInternal(Wrap(PlainError("empty layout path"), "invalid OCI image"), image_dir));
  }
  auto temp = http::TempFile::Create("import_oci_image");
  if (!temp) return std::unexpected(Wrap(temp.error(), "failed to creat a temp file"));
  // Only the path is needed from here on: the copy writes to the file by name. The temp object
  // must stay alive until the import has read the archive, since it owns the file.
  if (auto closed = (*temp)->Close(); !closed) {
    return std::unexpected(Wrap(closed.error(), "failed to creat a temp file"));
  }
  const std::string& path = (*temp)->path();
  // Only the validity of the tag matters here; checking it first makes a bad tag fail before any
  // image data is copied.
  if (auto ref = oci::DockerArchiveRepoTag(tag); !ref) {
    return std::unexpected(
        WithInternal(Wrap(ref.error(), "invalid destination docker archive"), path + ":" + tag));
  }
  auto report = CopyContainerImage(image_dir, tag, {.archive_path = path});
  if (!report) return std::unexpected(Wrap(report.error(), "failed to copy to a docker archive"));
  ZARN_ASSIGN_OR_RETURN(std::string output, ImportDockerArchiveImage(path));
  return *report + "\n" + output;
}

std::vector<std::string> ContainerDaemonContainerd::PullArgs(
    const std::string& image, const std::optional<RegistryAuth>& auth, bool skip_verify) {
  std::vector<std::string> argv = {"ctr",    kNamespace,
                                   "images", "pull",
                                   image,    auth ? "--user=" + auth->user + ":" + auth->key : ""};
  if (skip_verify) argv.push_back("--skip-verify");
  return argv;
}

Result<std::string> ContainerDaemonContainerd::PullImage(const std::string& image,
                                                         const std::optional<RegistryAuth>& auth) {
  // The command is kept in a variable so that Failure can mask its credentials.
  Command cmd{PullArgs(image, auth, SkipVerify())};
  CommandOutput run = RunCommandOutput(cmd);
  if (run.error) return std::unexpected(Failure(cmd, run, "failed to import an image"));
  return run.stdout_text;
}

Result<void> ContainerDaemonContainerd::TagImage(const std::string& source,
                                                 const std::string& target) {
  // Must come before the removal, which would otherwise delete the source image's own name.
  if (source == target) return {};
  CommandOutput removed = RunCommandOutput({{"ctr", kNamespace, "images", "remove", target}});
  // A failed removal does not end the call. ctr refuses to tag over an existing name, so if target
  // is still there, the tag command below reports the error.
  if (removed.error) {
    log::Printf("Failed to remove tag. Error: {}. Stderr: {}", removed.error.String(),
                removed.stderr_text);
  }
  Command cmd{{"ctr", kNamespace, "images", "tag", source, target}};
  CommandOutput run = RunCommandOutput(cmd);
  if (run.error) return std::unexpected(Failure(cmd, run, "failed to tag an image"));
  return {};
}

}  // namespace zarn::deployment

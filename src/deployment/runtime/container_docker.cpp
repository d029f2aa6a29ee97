/*
 * Backs the container daemon interface with Docker Engine requests sent through one DockerClient.
 * Both archive imports meet in LoadImageStream, fed either from a file or from a socket pair that
 * a second thread fills while the upload reads it. A load or a pull can be answered with a success
 * status and still carry a failure in its body, so ImportOciImage and PullImage pass the body
 * through detectErrorMessage, while ImportDockerArchiveImage returns it uninspected. Each failing
 * step wraps its error in its own fixed phrase.
 */
#include "deployment/runtime/container_docker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "deployment/runtime/container_image_copy.h"
#include "platform/golang/base64.h"
#include "platform/golang/strings.h"

namespace zarn::deployment {
namespace {

std::string Trimmed(std::string_view s) { return std::string(golang::TrimSpace(s)); }

// name and tag-or-digest of a reference; "latest" when it names neither. A port in the
// registry host is not a tag: the tag follows the last "/".
std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  // A digest is looked for before a tag, so "app:1@sha256:ab" gives the name "app:1" and
  // "sha256:ab".
  size_t at = ref.find('@');
  if (at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  size_t colon = ref.rfind(':');
  size_t slash = ref.rfind('/');
  // In "host:5000/app" the last colon is at 4 and the last slash at 9, so the colon belongs to a
  // port and the result is "latest". In "host:5000/app:2" the last colon is at 13 and the split
  // happens there.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

}  // namespace

Result<std::unique_ptr<ContainerDaemonDocker>> NewContainerDaemonDocker() {
  auto config = DockerClientConfigFromEnv();
  if (!config) return std::unexpected(Wrap(config.error(), "to connect to the Docker daemon"));
  return std::make_unique<ContainerDaemonDocker>(std::move(*config));
}

Error detectErrorMessage(std::string_view stream) {
  std::istringstream in{std::string(stream)};
  // The stream holds JSON values one after another, and each pass parses one. Whitespace is
  // skipped before the end test, so a trailing newline ends the scan with a null Error instead of
  // a parse error; an empty stream ends the same way.
  while (true) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) return {};
    nlohmann::json message;
    try {
      in >> message;
    } catch (const nlohmann::json::exception& e) {
      return Errorf("invalid progress message: {}", e.what());
    }
    if (!message.is_object()) {
      return Errorf("invalid progress message: {} where an object belongs", message.type_name());
    }
    // This lookup comes before "error", so a message that has both yields the text inside
    // "errorDetail". An "errorDetail" object without a string "message" still ends the scan, with
    // an empty text.
    auto detail = message.find("errorDetail");
    if (detail != message.end() && detail->is_object()) {
      auto text = detail->find("message");
      return PlainError(text != detail->end() && text->is_string() ? text->get<std::string>()
                                                                   : std::string());
    }
    auto error = message.find("error");
    // An "error" that is empty or not a string counts as progress, and the scan goes on.
    if (error != message.end() && error->is_string() && !error->get<std::string>().empty()) {
      return PlainError(error->get<std::string>());
    }
  }
}

std::string EncodeRegistryAuth(const RegistryAuth& auth) {
  nlohmann::ordered_json j;
  j["password"] = auth.key;
  j["username"] = auth.user;
  // The replace handler turns invalid UTF-8 in a credential into U+FFFD; with the default strict
  // handler dump would throw.
  return golang::Base64Encode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              golang::Base64Encoding::kURL);
}

Result<std::vector<ContainerImageDaemon>> ContainerDaemonDocker::GetImages() {
  auto response = client.Do({.method = "GET", .path = "/images/json"});
  if (!response)
    return std::unexpected(Wrap(response.error(), "failed to get the container image list"));
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Wrap(Errorf("invalid image list: {}", e.what()), "failed to get the container image list"));
  }
  std::vector<ContainerImageDaemon> images;
  // A body that parses but is no array, such as null, means no images rather than an error.
  if (!list.is_array()) return images;
  for (const auto& image : list) {
    if (!image.is_object()) continue;
    auto tags = image.find("RepoTags");
    // An image whose "RepoTags" is null or absent has no name to list and is passed over. An image
    // with two tags gives two entries.
    if (tags == image.end() || !tags->is_array()) continue;
    for (const auto& tag : *tags) {
      if (!tag.is_string() || tag.get<std::string>() == "<none>:<none>") continue;
      images.push_back({tag.get<std::string>()});
    }
  }
  return images;
}

Result<std::string> ContainerDaemonDocker::LoadImageStream(const DockerBodyReader& read) {
  DockerRequest request{.method = "POST",
                        .path = "/images/load",
                        .query = {{"quiet", "1"}},
                        .content_type = "application/x-tar",
                        .reader = read};
  // Because the request has a reader, Do sends it at most once: bytes already taken from the
  // reader cannot be produced again.
  auto response = client.Do(request);
  if (!response)
    return std::unexpected(Wrap(response.error(), "failed to initiate an image file load"));
  return Trimmed(response->body);
}

Result<std::string> ContainerDaemonDocker::ImportDockerArchiveImage(const std::string& image_file) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(image_file.c_str(), "rb"), std::fclose);
  if (!file) {
    return std::unexpected(
        Wrap(base::PathError("open", image_file, errno), "failed to open an image file"));
  }
  // The lambda borrows both the FILE pointer and image_file. They outlive the load, since the
  // unique_ptr closes the file only after the return expression has been evaluated.
  FILE* f = file.get();
  return LoadImageStream([f, &image_file](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::fread(buf, 1, size, f);
    // fread gives 0 at the end of the file and on failure alike, and ferror tells them apart.
    // Bytes read before a failure are handed over first.
    if (n == 0 && std::ferror(f)) return std::unexpected(Errorf("read {}: read error", image_file));
    return n;
  });
}

namespace {

// Hands the archive's bytes to the other end of a socket pair; a reader that has gone makes
// the write fail (EPIPE, no signal).
class SocketSink : public oci::Sink {
 public:
  // The sink borrows the descriptor; ImportOciImage closes it after the thread has ended.
  explicit SocketSink(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override {
    // send may accept only part of the data, say 4096 of 10000 bytes, so the loop goes on with the
    // remaining 5904 until nothing is left.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(Errorf("send the image archive: {}", base::ErrnoText(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ContainerDaemonDocker::ImportOciImage(const std::string& image_dir,
                                                          const std::string& tag) {
  if (image_dir.empty()) {
    return std::unexpected(
        WithInternal(Wrap(PlainError("empty layout path"), "invalid OCI image"), image_dir));
  }
  // Checked before a descriptor or thread exists, so a bad tag needs no cleanup. The parsed value
  // is dropped, because CopyContainerImage takes the tag as text.
  if (auto ref = oci::DockerArchiveRepoTag(tag); !ref) {
    return std::unexpected(WithInternal(Wrap(ref.error(), "invalid destination docker tag"), tag));
  }
  int fds[2];
  // The sink's send with MSG_NOSIGNAL works on sockets only, so a pipe would not do here.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(
        Wrap(Errorf("socketpair: {}", base::ErrnoText(errno)), "failed to copy a container image"));
  }
  // The archive is made on a thread of its own while the load reads it from the pair.
  Result<std::string> copied = std::unexpected(PlainError("the copy did not run"));
  std::thread producer([&] {
    SocketSink sink(fds[1]);
    // The result is stored before the shutdown gives the reader its end of file, and it is read
    // only after join(), so it needs no lock.
    copied = CopyContainerImage(image_dir, tag, {.sink = &sink});
    ::shutdown(fds[1], SHUT_WR);
  });
  // The thread must be joined exactly once, either in read at end of file or after the load. A
  // second join would throw, and destroying a joinable thread ends the process.
  bool joined = false, copy_failed_first = false;
  auto read = [&](char* buf, size_t size) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fds[0], buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(Errorf("read the image archive: {}", base::ErrnoText(errno)));
      if (n == 0 && !joined) {
        producer.join();
        joined = true;
        // A failed copy must not reach the daemon as a short archive that it might take.
        if (!copied) {
          copy_failed_first = true;
          return std::unexpected(copied.error());
        }
      }
      return static_cast<size_t>(n);
    }
  };
  auto answer = LoadImageStream(read);
  ::shutdown(fds[0], SHUT_RDWR);  // a load that stopped early unblocks the producer
  // The join has to follow the shutdown: a producer blocked in send on a full buffer that nobody
  // reads would never finish. It has to precede the closes, because the thread still uses fds[1].
  if (!joined) producer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  // A daemon that stops the load early breaks the producer's pipe: its own error tells more.
  if (!copied && (copy_failed_first || answer)) return std::unexpected(copied.error());
  // Reached with a failed copy only when the load failed before the reader saw the copy's error,
  // so the load's error is the cause to report.
  if (!answer) return std::unexpected(answer.error());
  if (!copied) return std::unexpected(copied.error());
  if (Error refused = detectErrorMessage(*answer)) {
    return std::unexpected(
        WithInternalf(Wrap(refused, "failed to copy a container image"), "report: {}", *copied));
  }
  return *copied + *answer;
}

Result<std::string> ContainerDaemonDocker::PullImage(const std::string& image,
                                                     const std::optional<RegistryAuth>& auth) {
  // A digest travels in the "tag" parameter too: "app" is sent as fromImage=app and tag=latest,
  // "app@sha256:ab" as fromImage=app and tag=sha256:ab.
  auto [name, tag] = SplitReference(image);
  DockerRequest request{
      .method = "POST", .path = "/images/create", .query = {{"fromImage", name}, {"tag", tag}}};
  if (auth) request.headers.push_back("X-Registry-Auth: " + EncodeRegistryAuth(*auth));
  auto response = client.Do(request);
  if (!response) return std::unexpected(Wrap(response.error(), "failed to initiate an image pull"));
  // The daemon sends its status before the download is over, so a later failure can show up only
  // in the body.
  if (Error err = detectErrorMessage(response->body)) {
    return std::unexpected(Wrap(err, "failed to pull an image"));
  }
  return Trimmed(response->body);
}

Result<void> ContainerDaemonDocker::TagImage(const std::string& source, const std::string& target) {
  // SplitReference would otherwise pass the digest on as if it were a tag.
  if (target.find('@') != std::string::npos) {
    return std::unexpected(Wrap(PlainError("refusing to create a tag with a digest reference"),
                                "failed to tag an image"));
  }
  auto [repo, tag] = SplitReference(target);
  auto response = client.Do({.method = "POST",
                             .path = "/images/" + source + "/tag",
                             .query = {{"repo", repo}, {"tag", tag}}});
  if (!response) return std::unexpected(Wrap(response.error(), "failed to tag an image"));
  return {};
}

}  // namespace zarn::deployment

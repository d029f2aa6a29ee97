#include "deployment/runtime/container_docker.h"

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/golang/base64.h"
#include "platform/golang/strings.h"

namespace zarn::deployment {
namespace {

std::string Trimmed(std::string_view s) { return std::string(golang::TrimSpace(s)); }

// name and tag-or-digest of a reference; "latest" when it names neither. A port in the
// registry host is not a tag: the tag follows the last "/".
std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  size_t at = ref.find('@');
  if (at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  size_t colon = ref.rfind(':');
  size_t slash = ref.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

}  // namespace

Result<std::unique_ptr<ContainerDaemonDocker>> NewContainerDeamonDocker() {
  auto config = DockerClientConfigFromEnv();
  if (!config) return std::unexpected(Wrap(config.error(), "to connect to the Docker daemon"));
  return std::make_unique<ContainerDaemonDocker>(std::move(*config));
}

Error detectErrorMessage(std::string_view stream) {
  std::istringstream in{std::string(stream)};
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
    auto detail = message.find("errorDetail");
    if (detail != message.end() && detail->is_object()) {
      auto text = detail->find("message");
      return PlainError(text != detail->end() && text->is_string() ? text->get<std::string>()
                                                                   : std::string());
    }
    auto error = message.find("error");
    if (error != message.end() && error->is_string() && !error->get<std::string>().empty()) {
      return PlainError(error->get<std::string>());
    }
  }
}

std::string EncodeRegistryAuth(const RegistryAuth& auth) {
  nlohmann::ordered_json j;
  j["password"] = auth.Key;
  j["username"] = auth.User;
  return golang::Base64Encode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              golang::Base64Encoding::kURL);
}

Result<std::vector<ContainerImageDaemon>> ContainerDaemonDocker::GetImages() {
  auto response = Client.Do({.method = "GET", .path = "/images/json"});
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
  if (!list.is_array()) return images;
  for (const auto& image : list) {
    if (!image.is_object()) continue;
    auto tags = image.find("RepoTags");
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
  auto response = Client.Do(request);
  if (!response)
    return std::unexpected(Wrap(response.error(), "failed to initiate an image file load"));
  return Trimmed(response->body);
}

Result<std::string> ContainerDaemonDocker::ImportDockerArchiveImage(const std::string& image_file) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(image_file.c_str(), "rb"), std::fclose);
  if (!file) {
    return std::unexpected(Wrap(Errorf("open {}: {}", image_file, std::strerror(errno)),
                                "failed to open an image file"));
  }
  FILE* f = file.get();
  return LoadImageStream([f, &image_file](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::fread(buf, 1, size, f);
    if (n == 0 && std::ferror(f)) return std::unexpected(Errorf("read {}: read error", image_file));
    return n;
  });
}

Result<std::string> ContainerDaemonDocker::PullImage(const std::string& image,
                                                     const std::optional<RegistryAuth>& auth) {
  auto [name, tag] = SplitReference(image);
  DockerRequest request{
      .method = "POST", .path = "/images/create", .query = {{"fromImage", name}, {"tag", tag}}};
  if (auth) request.headers.push_back("X-Registry-Auth: " + EncodeRegistryAuth(*auth));
  auto response = Client.Do(request);
  if (!response) return std::unexpected(Wrap(response.error(), "failed to initiate an image pull"));
  if (Error err = detectErrorMessage(response->body)) {
    return std::unexpected(Wrap(err, "failed to pull an image"));
  }
  return Trimmed(response->body);
}

Result<void> ContainerDaemonDocker::TagImage(const std::string& source, const std::string& target) {
  if (target.find('@') != std::string::npos) {
    return std::unexpected(Wrap(PlainError("refusing to create a tag with a digest reference"),
                                "failed to tag an image"));
  }
  auto [repo, tag] = SplitReference(target);
  auto response = Client.Do({.method = "POST",
                             .path = "/images/" + source + "/tag",
                             .query = {{"repo", repo}, {"tag", tag}}});
  if (!response) return std::unexpected(Wrap(response.error(), "failed to tag an image"));
  return {};
}

}  // namespace zarn::deployment

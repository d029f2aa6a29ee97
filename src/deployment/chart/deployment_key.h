#pragma once

// The prefix of the keys this service writes into charts and cluster objects, and the keys
// formed from it. The prefix is spelled once; the keys are joined from it at compile time.

#include <array>
#include <cstddef>
#include <string_view>

namespace zarn::deployment {

inline constexpr std::string_view kDeploymentKeyPrefix = "deployment.zarn.io";

namespace key_internal {

template <const std::string_view& kPrefix, const std::string_view& kSuffix>
struct Join {
  static constexpr auto kChars = [] {
    std::array<char, kPrefix.size() + kSuffix.size()> chars{};
    size_t i = 0;
    for (char c : kPrefix) chars[i++] = c;
    for (char c : kSuffix) chars[i++] = c;
    return chars;
  }();
  static constexpr std::string_view kValue{kChars.data(), kChars.size()};
};

inline constexpr std::string_view kMetadata = "/metadata";
inline constexpr std::string_view kValues = "/values";
inline constexpr std::string_view kNamespace = "/namespace";

}  // namespace key_internal

// The key of the deployment metadata block in a chart's description.
inline constexpr std::string_view kDeploymentMetadataKey =
    key_internal::Join<kDeploymentKeyPrefix, key_internal::kMetadata>::kValue;
// The label of the ConfigMaps that hold the values of a chart.
inline constexpr std::string_view kDeploymentValuesLabel =
    key_internal::Join<kDeploymentKeyPrefix, key_internal::kValues>::kValue;
// The label of the namespaces the service creates.
inline constexpr std::string_view kDeploymentNamespaceLabel =
    key_internal::Join<kDeploymentKeyPrefix, key_internal::kNamespace>::kValue;

}  // namespace zarn::deployment

#pragma once

// The containers signature policy (policy.json) and its verdict on images read from OCI layout
// directories.
//
// The file is read strictly: unknown or repeated keys, empty requirement lists, unknown
// requirement types and incomplete signature requirements are errors, each reported as
//   invalid policy in "<file>": <reason>
// The verdict for a layout directory takes the requirement list of the most specific scope of the
// "oci" transport (the directory with symlinks resolved, then each parent directory, then ""),
// else "default"; every requirement in the list must accept. insecureAcceptAnything accepts,
// reject rejects, and signature requirements (signedBy, sigstoreSigned, signedBaseLayer) reject,
// since a layout directory carries no signatures.
//
// A SignaturePolicy is immutable once loaded and may be shared between threads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::oci {

// "Source image rejected" (the rejection errors wrap it; their text carries the reason).
const Error& ErrImageRejected();
// "no policy.json file found" (wrapped with the places looked at).
const Error& ErrNoPolicyFile();

class SignaturePolicy {
 public:
  // Parses a policy document; `file` only names it in errors.
  [[nodiscard]] static Result<SignaturePolicy> Parse(std::string_view json, std::string_view file);
  // Reads and parses a file of at most 4 MiB. Errors: base::ReadFile's, or Parse's.
  [[nodiscard]] static Result<SignaturePolicy> LoadFile(const std::string& path);

  // Accepts or rejects the image of the OCI layout at `layout_dir` (as the caller wrote it; it
  // appears so in the message). Rejections:
  //   Source image rejected: Running image oci:<layout_dir>: is rejected by policy.
  //   Source image rejected: A signature was required, but no signature exists
  //   Source image rejected: signedBaseLayer not implemented yet!
  [[nodiscard]] Result<void> CheckOciLayout(const std::string& layout_dir) const;

  // The scope whose requirements apply to `layout_dir`: the matching scope key of the "oci"
  // transport, or "default". For logs and tests.
  std::string ScopeForOciLayout(const std::string& layout_dir) const;

 private:
  using Requirements = std::vector<std::string>;  // requirement types, validated
  const Requirements& RequirementsFor(const std::string& layout_dir, std::string* scope) const;

  Requirements default_;
  std::map<std::string, std::map<std::string, Requirements>> transports_;
};

// The places the system's policy is looked for, in order: $HOME/.config/containers/policy.json
// (when HOME is set), then /etc/containers/policy.json.
std::vector<std::string> DefaultPolicyPaths();

// Loads the first of `paths` that exists. Errors: ErrNoPolicyFile wrapped with the list when none
// exists, else LoadFile's. There is deliberately no built-in fallback policy.
[[nodiscard]] Result<SignaturePolicy> LoadPolicyFromPaths(const std::vector<std::string>& paths);

// LoadPolicyFromPaths(DefaultPolicyPaths()).
[[nodiscard]] Result<SignaturePolicy> LoadDefaultPolicy();

}  // namespace zarn::oci

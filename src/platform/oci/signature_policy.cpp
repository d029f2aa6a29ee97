/*
 * Turns policy text into plain lists of requirement type names and later walks such a list to
 * accept or refuse an image directory. Parsing runs from ParseStrict through ParseInto to
 * CheckRequirements, CheckRequirement and CheckIdentity, and the first failure ends it. The key
 * material and identities are checked for shape and then dropped, so a verdict rests on the type
 * names alone. The lookup in RequirementsFor serves both the verdict and ScopeForOciLayout, which
 * keeps the reported scope in step with the one applied.
 */
#include "platform/oci/signature_policy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace zarn::oci {
namespace {

using Json = nlohmann::json;

// A policy is a few rules; this is far more than any needs.
constexpr size_t kMaxPolicyFileBytes = 4 * base::kMiB;

// Reasons are bare texts here; Parse puts the file name in front.
Result<void> Invalid(std::string reason) { return std::unexpected(PlainError(std::move(reason))); }

// Shortens the offending value for the message in ExpectObject: an array shows only its opening
// bracket, so a long list does not flood the error, while a string keeps its JSON quotes.
std::string Got(const Json& j) {
  if (j.is_array()) return "[";
  if (j.is_null()) return "null";
  return j.dump();
}

Result<void> ExpectObject(const Json& j) {
  if (!j.is_object()) return Invalid(fmt::format("JSON object expected, got \"{}\"", Got(j)));
  return {};
}

// Items come in the sorted order of the JSON object's map, so with several unknown keys the
// alphabetically first is reported, not the first one written.
Result<void> OnlyKeys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return Invalid(fmt::format("Unknown key \"{}\"", key));
  }
  return {};
}

// An optional key that is absent yields "", the same as one written as "". Callers that read
// "type" this way therefore refuse both cases through their unknown-type branch.
Result<std::string> StringKey(const Json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) {
      return std::unexpected(PlainError(fmt::format("Key \"{}\" missing in a JSON object", key)));
    }
    return std::string();
  }
  if (!it->is_string()) {
    return std::unexpected(PlainError(fmt::format("key \"{}\": a string expected", key)));
  }
  return it->get<std::string>();
}

// Each match type has its own closed set of keys, so a field belonging to another type is refused:
// "matchExact" with a "dockerReference" fails as an unknown key. The results of StringKey are
// discarded, as only presence and string type matter here.
Result<void> CheckIdentity(const Json& j) {
  ZARN_TRY(ExpectObject(j));
  ZARN_ASSIGN_OR_RETURN(std::string type, StringKey(j, "type", false));
  if (type == "matchExact" || type == "matchRepoDigestOrExact" || type == "matchRepository") {
    return OnlyKeys(j, {"type"});
  }
  if (type == "exactReference") {
    ZARN_TRY(OnlyKeys(j, {"type", "dockerReference"}));
    ZARN_TRY(StringKey(j, "dockerReference", true));
    return {};
  }
  if (type == "exactRepository") {
    ZARN_TRY(OnlyKeys(j, {"type", "dockerRepository"}));
    ZARN_TRY(StringKey(j, "dockerRepository", true));
    return {};
  }
  if (type == "remapIdentity") {
    ZARN_TRY(OnlyKeys(j, {"type", "prefix", "signedPrefix"}));
    ZARN_TRY(StringKey(j, "prefix", true));
    ZARN_TRY(StringKey(j, "signedPrefix", true));
    return {};
  }
  return Invalid(fmt::format("Unknown policy reference match type \"{}\"", type));
}

// Validates one requirement and returns its type.
Result<std::string> CheckRequirement(const Json& j) {
  ZARN_TRY(ExpectObject(j));
  ZARN_ASSIGN_OR_RETURN(std::string type, StringKey(j, "type", false));
  if (type == "insecureAcceptAnything" || type == "reject") {
    ZARN_TRY(OnlyKeys(j, {"type"}));
  } else if (type == "signedBy") {
    ZARN_TRY(OnlyKeys(j, {"type", "keyType", "keyPath", "keyPaths", "keyData", "signedIdentity"}));
    ZARN_ASSIGN_OR_RETURN(std::string key_type, StringKey(j, "keyType", false));
    // Tested before the list of known values so that a missing keyType, which StringKey returns as
    // "", gets its own message.
    if (key_type.empty()) return std::unexpected(PlainError("invalid keyType \"\""));
    if (key_type != "GPGKeys" && key_type != "signedByGPGKeys" && key_type != "X509Certificates" &&
        key_type != "signedByX509CAs") {
      return std::unexpected(
          PlainError(fmt::format("Unrecognized keyType value \"{}\"", key_type)));
    }
    // Counts how many of the three key sources are present, whatever their values. With keyPath
    // and keyData the sum is 2 and the message says "more than one present"; with none it is 0.
    int keys = static_cast<int>(j.contains("keyPath")) + static_cast<int>(j.contains("keyPaths")) +
               static_cast<int>(j.contains("keyData"));
    if (keys != 1) {
      return std::unexpected(PlainError(
          fmt::format("Exactly one of keyPath, keyPaths and keyData must be specified, {}",
                      keys == 0 ? "none of them present" : "more than one present")));
    }
    // The contains test must come first, because operator[] on a const JSON object requires the
    // key to exist. Without signedIdentity the requirement is still valid.
    if (j.contains("signedIdentity")) ZARN_TRY(CheckIdentity(j["signedIdentity"]));
  } else if (type == "sigstoreSigned") {
    ZARN_TRY(OnlyKeys(j, {"type", "keyPath", "keyData", "signedIdentity"}));
    bool path = j.contains("keyPath");
    bool data = j.contains("keyData");
    if (!path && !data) {
      return std::unexpected(PlainError("At least one of keyPath and keyData must be specified"));
    }
    if (path && data) {
      return std::unexpected(PlainError("keyPath and keyData cannot be used simultaneously"));
    }
    if (j.contains("signedIdentity")) ZARN_TRY(CheckIdentity(j["signedIdentity"]));
  } else if (type == "signedBaseLayer") {
    ZARN_TRY(OnlyKeys(j, {"type", "baseLayerIdentity"}));
    // Unlike signedIdentity above, the identity is mandatory here, so its absence is an error
    // rather than a skipped check.
    if (!j.contains("baseLayerIdentity")) {
      return std::unexpected(PlainError("Key \"baseLayerIdentity\" missing in a JSON object"));
    }
    ZARN_TRY(CheckIdentity(j["baseLayerIdentity"]));
  } else {
    return std::unexpected(PlainError(fmt::format("Unknown policy requirement type \"{}\"", type)));
  }
  return type;
}

// Returns the types in file order, which CheckOciLayout relies on to report the first requirement
// that refuses. The result is never empty, so a list that was parsed cannot accept an image merely
// by having nothing to check.
Result<std::vector<std::string>> CheckRequirements(const Json& j) {
  if (!j.is_array()) {
    return std::unexpected(PlainError("a list of policy requirements expected"));
  }
  if (j.empty()) {
    return std::unexpected(
        PlainError("List of verification policy requirements must not be empty"));
  }
  std::vector<std::string> types;
  for (const Json& r : j) {
    ZARN_ASSIGN_OR_RETURN(std::string type, CheckRequirement(r));
    types.push_back(std::move(type));
  }
  return types;
}

// Scope keys of the "oci" transport: "" or an absolute, clean path other than "/". Anything else
// is refused as an unknown key, as the reference tools do.
bool ValidOciScope(const std::string& scope) {
  if (scope.empty()) return true;
  if (scope[0] != '/' || scope == "/") return false;
  // Normalizing must leave the text unchanged, so "/a/../b" and "/a//b" are refused. "/a/"
  // survives normalization with its slash, hence the separate test of the last character.
  // RequirementsFor looks up keys by exact text without a trailing slash, so other spellings would
  // never match.
  return std::filesystem::path(scope).lexically_normal().string() == scope && scope.back() != '/';
}

// Parses JSON and reports the first repeated key of any object.
Result<Json> ParseStrict(std::string_view text) {
  // Blank text is caught before the parser so that it gets this short message instead of the
  // library's own.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(PlainError("unexpected end of JSON input"));
  }
  // A stack with one key set per object still open, so a name may recur at another level:
  // {"a":{"a":1}} passes, while {"a":1,"a":2} reports "a". The check has to happen during parsing,
  // since the finished object holds each key only once.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open.pop_back();
    } else if (event == Json::parse_event_t::key && !open.empty()) {
      std::string key = parsed.get<std::string>();
      // Only the first repeat is remembered and parsing goes on, so a syntax error later in the
      // text is reported in preference to the duplicate.
      if (!open.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    // Returning true keeps the parsed value; false would make the parser drop it from the result.
    return true;
  };
  try {
    Json j = Json::parse(text, callback);
    if (!duplicate.empty()) {
      return std::unexpected(PlainError(fmt::format("Duplicate key \"{}\"", duplicate)));
    }
    return j;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    size_t end = what.find("] ");
    return std::unexpected(PlainError(end == std::string::npos ? what : what.substr(end + 2)));
  }
}

// Fills the outputs as it goes, so after an error they may hold part of the policy. Parse then
// discards the whole object.
Result<void> ParseInto(
    std::string_view text, std::vector<std::string>& default_reqs,
    std::map<std::string, std::map<std::string, std::vector<std::string>>>& transports) {
  ZARN_ASSIGN_OR_RETURN(Json j, ParseStrict(text));
  ZARN_TRY(ExpectObject(j));
  ZARN_TRY(OnlyKeys(j, {"default", "transports"}));
  if (!j.contains("default")) return Invalid("Default policy is missing");
  ZARN_ASSIGN_OR_RETURN(default_reqs, CheckRequirements(j["default"]));
  if (!j.contains("transports")) return {};
  const Json& ts = j["transports"];
  ZARN_TRY(ExpectObject(ts));
  for (const auto& [transport, scopes] : ts.items()) {
    ZARN_TRY(ExpectObject(scopes));
    // Creates the transport's entry even when it has no scopes. For "oci" that leaves an empty
    // map, and RequirementsFor falls through to the default.
    auto& out = transports[transport];
    for (const auto& [scope, reqs] : scopes.items()) {
      // Only the scopes of the transport read here are checked; others are kept as written.
      if (transport == "oci" && !ValidOciScope(scope)) {
        return Invalid(fmt::format("Unknown key \"{}\"", scope));
      }
      ZARN_ASSIGN_OR_RETURN(out[scope], CheckRequirements(reqs));
    }
  }
  return {};
}

// The directory with symlinks resolved; a path that does not resolve is made absolute as written.
std::string ResolvedDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  // This fallback lets a directory that does not exist yet still match a scope. Normalizing may
  // leave a trailing slash, which is stripped below so that the text compares equal to a scope
  // key.
  if (ec) resolved = std::filesystem::absolute(dir, ec).lexically_normal();
  std::string s = resolved.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const Error& ErrImageRejected() {
  // A function-local static is built once, on first use, and every caller gets a reference to that
  // same object.
  static const Error err = PlainError("Source image rejected");
  return err;
}

const Error& ErrNoPolicyFile() {
  static const Error err = PlainError("no policy.json file found");
  return err;
}

Result<SignaturePolicy> SignaturePolicy::Parse(std::string_view json, std::string_view file) {
  SignaturePolicy policy;
  if (auto ok = ParseInto(json, policy.default_, policy.transports_); !ok) {
    // The file name is added at this single point, so the checks above need not carry it along.
    return std::unexpected(PlainWrap(ok.error(), fmt::format("invalid policy in \"{}\"", file)));
  }
  return policy;
}

Result<SignaturePolicy> SignaturePolicy::LoadFile(const std::string& path) {
  // A read error leaves here as it is, without the "invalid policy" prefix that Parse gives to
  // errors in the contents.
  ZARN_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path, kMaxPolicyFileBytes));
  return Parse(text, path);
}

// Returns a reference into this object, valid as long as the policy lives, and writes the matching
// scope to `scope`, which must not be null.
const SignaturePolicy::Requirements& SignaturePolicy::RequirementsFor(const std::string& layout_dir,
                                                                      std::string* scope) const {
  auto oci = transports_.find("oci");
  if (oci != transports_.end()) {
    const auto& scopes = oci->second;
    // The directory itself, then each parent short of "/", then the transport's "" scope.
    std::string key = ResolvedDir(layout_dir);
    // For "/srv/img/a" the keys tried are "/srv/img/a", "/srv/img" and "/srv". The longest match
    // wins outright; requirements of outer scopes are not merged in.
    while (!key.empty() && key != "/") {
      if (auto it = scopes.find(key); it != scopes.end()) {
        *scope = key;
        return it->second;
      }
      size_t slash = key.rfind('/');
      // In "/srv" the last slash is at index 0, where substr would give an empty key, so "/" is
      // set instead and ends the loop.
      key = slash == 0 ? "/" : key.substr(0, slash);
    }
    if (auto it = scopes.find(""); it != scopes.end()) {
      *scope = "";
      return it->second;
    }
  }
  *scope = "default";
  return default_;
}

std::string SignaturePolicy::ScopeForOciLayout(const std::string& layout_dir) const {
  std::string scope;
  RequirementsFor(layout_dir, &scope);
  return scope;
}

Result<void> SignaturePolicy::CheckOciLayout(const std::string& layout_dir) const {
  std::string scope;
  // Stops at the first requirement that refuses. With insecureAcceptAnything followed by signedBy,
  // the first is passed over and the second rejects; success needs the loop to run to its end.
  for (const std::string& type : RequirementsFor(layout_dir, &scope)) {
    std::string reason;
    if (type == "insecureAcceptAnything") continue;
    if (type == "reject") {
      reason = fmt::format("Running image oci:{}: is rejected by policy.", layout_dir);
    } else if (type == "signedBaseLayer") {
      // signedBaseLayer rejects as well, just with its own text; signedBy and sigstoreSigned fall
      // to the last branch.
      reason = "signedBaseLayer not implemented yet!";
    } else {
      reason = "A signature was required, but no signature exists";
    }
    return std::unexpected(
        PlainError(fmt::format("Source image rejected: {}", reason), ErrImageRejected()));
  }
  return {};
}

std::vector<std::string> DefaultPolicyPaths() {
  std::vector<std::string> paths;
  // An empty HOME counts as unset; otherwise the path would begin at the root directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    paths.push_back(std::string(home) + "/.config/containers/policy.json");
  }
  paths.push_back("/etc/containers/policy.json");
  return paths;
}

Result<SignaturePolicy> LoadPolicyFromPaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st {};
    // The first path that exists decides alone: if it cannot be read or parsed, its error is
    // returned and later paths are not tried.
    if (stat(path.c_str(), &st) == 0) return SignaturePolicy::LoadFile(path);
  }
  std::string list;
  for (const std::string& path : paths) {
    list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", path);
  }
  return std::unexpected(
      PlainError(fmt::format("no policy.json file found at any of the following: {}", list),
                 ErrNoPolicyFile()));
}

Result<SignaturePolicy> LoadDefaultPolicy() { return LoadPolicyFromPaths(DefaultPolicyPaths()); }

}  // namespace zarn::oci

#pragma once

// The check of the service against its API description, docs/openapi.yaml: the routes a router
// registers, and answers recorded from real requests, handed to tests/openapi/check_openapi.py.
// Header only; the checker's findings go to the test's output.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/source.h"

namespace zarn::testing {

// Runs the checker's `command` ("routes" or "answers") over `lines` written to a temporary file;
// 0 when everything matches.
inline int CheckApiDescription(const std::string& command, const std::string& lines) {
  static int serial = 0;
  std::string file =
      (std::filesystem::temp_directory_path() /
       ("api-" + command + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
          .string();
  std::ofstream(file) << lines;
  std::string cmd = "/usr/bin/python3 " + SourcePath("tests/openapi/check_openapi.py") + " " +
                    command + " " + SourcePath("docs/openapi.yaml") + " " + file;
  int rc = std::system(cmd.c_str());
  std::filesystem::remove(file);
  return rc;
}

// Answers recorded for the check: one JSON line each of method, path, status and body (a body
// that is not JSON is recorded as null).
class ApiAnswers {
 public:
  void Record(const std::string& method, const std::string& path, int status,
              const std::string& body) {
    text_ += nlohmann::json{{"method", method},
                            {"path", path},
                            {"status", status},
                            {"body", body.empty() ? nlohmann::json()
                                                  : nlohmann::json::parse(body, nullptr, false)}}
                 .dump() +
             "\n";
  }
  void Clear() { text_.clear(); }
  const std::string& text() const { return text_; }
  // 0 when every recorded answer is what the description says.
  int Check() const { return CheckApiDescription("answers", text_); }

 private:
  std::string text_;
};

}  // namespace zarn::testing

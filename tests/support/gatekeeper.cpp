/*
 * Runs a Python server as a child process and works with it through files in the test's folder:
 * Start writes the config and polls for the port file, Url needs the port read there, and Requests
 * parses the log whose path the config names.
 */
#include "support/gatekeeper.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/source.h"

namespace zarn::testing {

std::string Gatekeeper::Start(nlohmann::json config) {
  std::string log = dir_ / "gatekeeper-requests.jsonl";
  std::string port_file = dir_ / "gatekeeper.port";
  config["log"] = log;
  // Created empty, so Requests finds no rows, not even those of an earlier run, until the server
  // logs one.
  WriteFile(log, "");
  WriteFile(dir_ / "gatekeeper.json", config.dump());
  if (!child_.Start({"/usr/bin/python3", SourcePath("tests/support/gatekeeper.py"),
                     dir_ / "gatekeeper.json", port_file})) {
    return "cannot start the gatekeeper: " + child_.error();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(port_file)) {
      std::ifstream in(port_file);
      in >> port_;
      return port_ > 0 ? "" : "gatekeeper wrote no port";
    }
    // Waits up to 20 ms for the child to end, which both paces the loop and reports an early exit
    // without waiting out the 20 s.
    if (auto status = child_.Wait(std::chrono::milliseconds(20))) {
      return "gatekeeper ended with status " + std::to_string(*status) + ": " + child_.Stderr();
    }
  }
  return "gatekeeper did not start within 20 s: " + child_.Stderr();
}

std::string Gatekeeper::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> Gatekeeper::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "gatekeeper-requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zarn::testing

#pragma once

// Polling waits as Helm 3 runs them: every poll interval each object not yet ready is re-read;
// answers that may pass (429, 5xx but 501, no answer) are retried up to 30 times in a row per
// object, other errors end the wait. Progress goes to the log function, one line per reason an
// object is not ready.
//
// Errors: ErrWaitTimeout() itself when the time-out passes first (so callers can tell it apart),
// else the error that ended the wait.

#include <chrono>
#include <vector>

#include "base/error.h"
#include "platform/kube/client.h"
#include "platform/kube/ready.h"

namespace zarn::kube {

struct WaitOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  std::chrono::milliseconds poll_interval = std::chrono::seconds(2);
  bool wait_for_jobs = false;
  LogFunc log;
};

[[nodiscard]] Result<void> WaitForReady(Client& client, const std::vector<ObjectRef>& objects,
                                        const WaitOptions& options = {});
// Until every object reads as NotFound.
[[nodiscard]] Result<void> WaitForDeleted(Client& client, const std::vector<ObjectRef>& objects,
                                          const WaitOptions& options = {});

}  // namespace zarn::kube

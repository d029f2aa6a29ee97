/*
 * Blocks the calling thread until a set of cluster objects is ready or gone. Both entry points log
 * an opening line and hand Poll a check for a single object; Poll owns the deadline, the retry
 * counts and the sleeping. A check answers true, false or an error, and Poll decides whether that
 * error is worth another try.
 */
#include "platform/kube/wait.h"

#include <thread>

namespace zarn::kube {

namespace {

constexpr int kMaxRetries = 30;

// Polls `check` for each object until all answer true. `check` answers ready or an error.
Result<void> Poll(const std::vector<ObjectRef>& objects, const WaitOptions& options,
                  const std::function<Result<bool>(const ObjectRef&)>& check) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // An object that has once answered true is not read again, even if its state changes later in
  // the wait.
  std::vector<bool> done(objects.size(), false);
  std::vector<int> retries(objects.size(), 0);
  while (true) {
    bool all = true;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (done[i]) continue;
      auto ready = check(objects[i]);
      if (!ready) {
        // Only retryable errors reach the counter: 30 failures in a row are tolerated and the 31st
        // ends the wait with its own error.
        if (!IsRetryable(ready.error()) || ++retries[i] > kMaxRetries) {
          return std::unexpected(ready.error());
        }
        if (options.log) {
          options.log(
              fmt::format("Retrying as current number of retries {} less than max "
                          "number of retries {}: {}",
                          retries[i], kMaxRetries, ready.error().Text()));
        }
        all = false;
        continue;
      }
      retries[i] = 0;
      done[i] = *ready;
      all = all && *ready;
    }
    if (all) return {};
    auto now = std::chrono::steady_clock::now();
    // Tested after a full pass, so even a zero time-out gets one. The sleep is cut to the time
    // left (500 ms rather than 2 s, say), which puts a last pass at the deadline.
    if (now >= deadline) return std::unexpected(ErrWaitTimeout());
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options.poll_interval, deadline - now));
  }
}

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

Result<void> WaitForReady(Client& client, const std::vector<ObjectRef>& objects,
                          const WaitOptions& options) {
  if (options.log) {
    options.log(fmt::format("beginning wait for {} resources with timeout of {}", objects.size(),
                            Seconds(options.timeout)));
  }
  ReadyChecker checker(client, {.wait_for_jobs = options.wait_for_jobs, .log = options.log});
  return Poll(objects, options, [&](const ObjectRef& ref) { return checker.IsReady(ref); });
}

Result<void> WaitForDeleted(Client& client, const std::vector<ObjectRef>& objects,
                            const WaitOptions& options) {
  if (options.log) {
    options.log(fmt::format("beginning wait for {} resources to be deleted with timeout of {}",
                            objects.size(), Seconds(options.timeout)));
  }
  return Poll(objects, options, [&](const ObjectRef& ref) -> Result<bool> {
    auto got = client.Get(ref);
    if (got) return false;
    // Here NotFound is the success; other errors go back to Poll for its retry rule.
    if (IsStatus(got.error(), StatusReason::kNotFound)) return true;
    return std::unexpected(got.error());
  });
}

}  // namespace zarn::kube

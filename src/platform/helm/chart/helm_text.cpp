#include "platform/helm/chart/helm_text.h"

#include "base/log.h"

namespace zarn::helm::internal {

void Warn(const std::function<void(const std::string&)>& warn, const std::string& line) {
  if (warn) {
    warn(line);
  } else {
    log::Print(line);
  }
}

}  // namespace zarn::helm::internal

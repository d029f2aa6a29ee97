// The JSON forms of the query results.

#include "deployment/service/helm_api_service.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

void WriteJSON(json::Writer& w, const HelmGetUpgradesResult& r) {
  w.BeginObject();
  // With no upgrades the answer is a bare {}, so a reader must take a missing key as an empty
  // list.
  if (!r.charts.empty()) {
    w.Key("charts");
    w.BeginArray();
    for (const HelmChartDeployment& d : r.charts) WriteJSON(w, d);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const HelmGetDeploymentResult& r) {
  // Writes the key and the array even for an empty list, so clients get [] and can iterate without
  // a check.
  auto images = [&](std::string_view key, const std::vector<HelmChartDeploymentImages>& list) {
    w.Key(key);
    w.BeginArray();
    for (const HelmChartDeploymentImages& i : list) WriteJSON(w, i);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("isResolved");
  w.Bool(r.is_resolved);
  images("charts", r.charts);
  images("dependencyCharts", r.dependency_charts);
  w.Key("missingRequires");
  w.BeginArray();
  for (const HelmDeploymentLabel& l : r.missing_requires) WriteJSON(w, l);
  w.EndArray();
  w.Key("brokenReleases");
  w.StringList(r.broken_releases);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const HelmReleasePtr& r) {
  // A null pointer becomes a JSON null, which also keeps the dereference below from running on it.
  if (!r) {
    w.Null();
    return;
  }
  WriteJSON(w, *r);
}

// Writes the name alone; a field added to the struct reaches clients only when it is written here
// too.
void WriteJSON(json::Writer& w, const ContainerImageDaemon& image) {
  w.BeginObject();
  w.Key("name");
  w.String(image.name);
  w.EndObject();
}

}  // namespace zarn::deployment

/*
 * Turns Helm HTTP requests into calls on the service object. Each handler in the route table reads
 * its input from path variables, a JSON body or a multipart form, stops at the first reading
 * error, and otherwise makes one service call. Fail and Ok write the response in both cases and
 * return the status together with the error, if there was one.
 */
#include "deployment/api/api_helm.h"

#include "deployment/api/form.h"
#include "deployment/api/json_body.h"
#include "deployment/api/response.h"

namespace zarn::deployment {

namespace {

using Answer = std::pair<int, Error>;

// The error is written to the client and also returned in the pair, so the caller of the handler
// sees it too.
Answer Fail(http::ResponseWriter& w, const Error& err) { return EncodeJSONResponseError(w, err); }

// Folds a service result into an answer: an error takes the Fail path with the status it carries,
// a value is encoded as JSON and paired with an empty error.
template <class T>
Answer Ok(http::ResponseWriter& w, const Result<T>& result) {
  if (!result) return Fail(w, result.error());
  return {EncodeJSONResponse(w, *result), {}};
}

}  // namespace

bool HelmApiController::EnableLogger(std::string_view name) const {
  // The names are compared exactly, so renaming either route means changing it here too, or its
  // polling would be logged.
  return name != "HelmClusterStagingDeployGetStatus" &&
         name != "HelmClusterStagingDeployDisplayMessagesGet";
}

deployment::Routes HelmApiController::Routes() const {
  // Capturing s by reference binds the handlers to the service object, not to this local name, so
  // they stay usable after Routes returns for as long as the service lives.
  HelmApiService& s = service_;
  // In the order of the route table. The staging and deploy routes arrive with their operations.
  return {
      NewRoute("HelmClusterGetUpgrades", "POST",
               [&s](http::ResponseWriter& w, http::Request& r) -> Answer {
                 HelmGetUpgradesOptions options;
                 // The type holds the address of options.null, so decoding writes straight into
                 // options; keep options alive until the read is done.
                 json::StructType type{"deployment.HelmGetUpgradesOptions",
                                       {json::Bool("null", &options.null)}};
                 // Under kDefaults a request without a body, or with the literal null, goes on
                 // with the options as they were constructed.
                 if (auto read = ReadJSONBody(r, type, EmptyBody::kDefaults); !read) {
                   return Fail(w, read.error());
                 }
                 return Ok(w, s.HelmClusterGetUpgrades(options));
               }),
      NewRoute("HelmClusterReleaseDelete", "POST",
               [&s](http::ResponseWriter& w, http::Request& r) {
                 return Ok(w, s.HelmClusterReleaseDelete(r.Var("releaseName")));
               }),
      NewRoute("HelmClusterReleaseDeleteDryRun", "POST",
               [&s](http::ResponseWriter& w, http::Request& r) {
                 return Ok(w, s.HelmClusterReleaseDeleteDryRun(r.Var("releaseName")));
               }),
      NewRoute("HelmClusterReleaseDeleteWithDependents", "POST",
               [&s](http::ResponseWriter& w, http::Request& r) {
                 return Ok(w, s.HelmClusterReleaseDeleteWithDependents(r.Var("releaseName")));
               }),
      NewRoute("HelmClusterReleasesGet", "GET",
               [&s](http::ResponseWriter& w, http::Request&) {
                 return Ok(w, s.HelmClusterReleasesGet());
               }),
      NewRoute("HelmContainerDaemonImagesGet", "GET",
               [&s](http::ResponseWriter& w, http::Request&) {
                 return Ok(w, s.HelmContainerDaemonImagesGet());
               }),
      NewRoute("HelmRepoChartGetDeployment", "GET",
               [&s](http::ResponseWriter& w, http::Request& r) {
                 return Ok(w, s.HelmRepoChartGetDeployment(r.Var("chartName")));
               }),
      NewRoute("HelmRepoChartGetDeploymentVersion", "GET",
               [&s](http::ResponseWriter& w, http::Request& r) {
                 return Ok(w, s.HelmRepoChartGetDeploymentVersion(r.Var("chartName"),
                                                                  r.Var("chartVersion")));
               }),
      NewRoute("HelmRepoChartsGetDeployment", "POST",
               [&s](http::ResponseWriter& w, http::Request& r) -> Answer {
                 // Files first, then the values, then the options. The form's temporary files
                 // belong to the request and go with it, on every path.
                 HelmGetDeploymentRequestForm form;
                 // This first form helper parses the body; the two reads below reuse the parsed
                 // form. A malformed body is therefore reported from here.
                 auto files = ReadFormFiles(r, "localCharts");
                 if (!files) return Fail(w, files.error());
                 // These are pointers to headers the request owns, so the service must be done
                 // with them before the request ends.
                 form.local_charts = std::move(*files);
                 auto charts = ReadFormValues(r, "charts");
                 if (!charts) return Fail(w, charts.error());
                 form.charts = std::move(*charts);
                 json::StructType options{
                     "deployment.HelmGetDeploymentOptions",
                     {json::Bool("errorNotResolved", &form.options.error_not_resolved)}};
                 // The test is on the Result, not on the bool inside it: an absent options field
                 // gives a successful false, and the call goes on with the default options.
                 if (auto found = ReadFormValueJSON(r, "options", options); !found) {
                   return Fail(w, found.error());
                 }
                 return Ok(w, s.HelmRepoChartsGetDeployment(form));
               }),
  };
}

std::unique_ptr<HelmApiController> NewHelmApiController(HelmApiService& service) {
  return std::make_unique<HelmApiController>(service);
}

}  // namespace zarn::deployment

/*
 * Writes the JSON answers of the API. Both failure writers share FailureBody, which picks up the
 * trace id from the Context, so the logger has to run before them.
 */
#include "web/response.hpp"

namespace tuv::web {

nlohmann::json FailureBody(const Context& c, const Error& err) {
  nlohmann::json body = nlohmann::json::object();  // sorted keys
  if (auto trace = c.GetString(kTraceIDKey); !trace.empty()) body["trace_id"] = trace;
  if (err.HasReason()) {
    body["reason"] = err.GetReason();
    body["msg"] = err.GetMessage();
    if (!err.GetDetails().empty()) body["details"] = err.GetDetails();
  }
  return body;
}

namespace {
int failure_status(const Error& err) { return err.HasReason() ? err.GetHTTPCode() : 400; }
}  // namespace

void Success(Context& c, const nlohmann::ordered_json& value) { c.JSON(200, value); }

void Fail(Context& c, const Error& err) {
  c.Data(failure_status(err), "application/json; charset=utf-8", DumpJSON(FailureBody(c, err)));
  // AbortWithStatusJSON does not store this text, so the request log shows an err only for
  // failures written here.
  c.Set(kResponseErrKey, err.Text());
}

void AbortWithStatusJSON(Context& c, const Error& err) {
  c.Data(failure_status(err), "application/json; charset=utf-8", DumpJSON(FailureBody(c, err)));
  c.Abort();
}

}  // namespace tuv::web

#pragma once
// The two answer shapes of the JSON API: the handler's value with status 200, or the
// failure body of a reason error:
//   {"details":[...],"msg":"...","reason":"...","trace_id":"..."}
// (keys in this order; details only when there are any; a plain error gives a body
// with trace_id alone and status 400).

#include <expected>

#include <nlohmann/json.hpp>

#include "web/context.hpp"
#include "domain/reason.hpp"

namespace tuv::web {

// Writes the value as JSON with status 200.
void Success(Context& c, const nlohmann::ordered_json& value);
// Writes the failure body with the error's status and keeps the error's text under
// "responseErr" for the request log. The chain goes on; the handler returns after it.
void Fail(Context& c, const Error& err);
// The same answer, and the rest of the chain is skipped (for middleware).
void AbortWithStatusJSON(Context& c, const Error& err);

// The failure body on its own (used by the writers above).
nlohmann::json FailureBody(const Context& c, const Error& err);

}  // namespace tuv::web

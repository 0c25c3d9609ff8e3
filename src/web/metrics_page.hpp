#pragma once
// GET /metrics: the process's metrics registry in the Prometheus text format, and the
// counts of the API's own requests.
//
// Access: with a token configured (Settings.MetricsToken), a scrape carries
// "Authorization: Bearer <token>"; without one, only a caller on a loopback address may
// scrape. Anything else is answered 401.

#include <string>
#include <string_view>

#include "base/metrics.hpp"
#include "web/router.hpp"

namespace tuv::web {

// Whether a scrape is let in (see above). client_ip is the connection's peer address as
// text; authorization is the request's Authorization header, empty when absent.
bool ScrapeAllowed(std::string_view token, std::string_view authorization, std::string_view client_ip);

// Counts every request by the pattern of the route it matched (never the raw path, so the
// series stay as few as the routes), its method (a method other than the common ones as
// "other") and its status, and times it by pattern. A request no route matched counts
// under "unmatched".
HandlerFunc RequestMetrics(metrics::Registry& reg);

// GET /metrics on r; reg must outlive the router.
void InstallMetrics(Router& r, const metrics::Registry& reg, std::string token);

}  // namespace tuv::web

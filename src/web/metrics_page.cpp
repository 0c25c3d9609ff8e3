#include "web/metrics_page.hpp"

#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>

#include "web/context.hpp"

namespace tuv::web {

namespace {

struct RequestCounters {
  metrics::CounterFamily* requests;
  metrics::HistogramFamily* latency;
};

// The method as a label: the common ones by name, anything else a client makes up as
// "other", so no caller can add series.
std::string_view method_label(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  for (auto k : kKnown)
    if (m == k) return k;
  return "other";
}

asio::awaitable<void> count_request(RequestCounters m, Context& c) {
  const auto start = std::chrono::steady_clock::now();
  co_await c.Next();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::string route = c.FullPath().empty() ? std::string("unmatched") : c.FullPath();
  m.requests->With({route, std::string(method_label(c.Method())), std::to_string(c.StatusCode())}).Inc();
  m.latency->With({route}).Observe(took.count());
}

asio::awaitable<void> scrape(const metrics::Registry* reg, std::string token, Context& c) {
  if (!ScrapeAllowed(token, c.Header("Authorization"), c.ClientIP())) {
    c.SetHeader("WWW-Authenticate", "Bearer realm=\"metrics\"");
    c.Data(401, "text/plain; charset=utf-8", "401 Unauthorized\n");
    co_return;
  }
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, metrics::kContentType, reg->Render());
}

}  // namespace

bool ScrapeAllowed(std::string_view token, std::string_view authorization, std::string_view client_ip) {
  if (token.empty()) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(client_ip), ec);
    return !ec && addr.is_loopback();
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return false;
  const std::string_view given = authorization.substr(kBearer.size());
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

HandlerFunc RequestMetrics(metrics::Registry& reg) {
  RequestCounters m{
      &reg.AddCounter("tuvaris_api_requests_total", "Requests to the web port by route pattern, method and status.",
                      {"route", "method", "status"}),
      &reg.AddHistogram("tuvaris_api_request_duration_seconds",
                        "Time from a request's head to the end of its handlers, by route pattern.", {"route"},
                        metrics::LatencyBuckets())};
  return [m](Context& c) { return count_request(m, c); };
}

void InstallMetrics(Router& r, const metrics::Registry& reg, std::string token) {
  r.GET("/metrics", [reg = &reg, token = std::move(token)](Context& c) { return scrape(reg, token, c); });
}

}  // namespace tuv::web

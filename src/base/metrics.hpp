#pragma once
// The process's metrics: counters, gauges and histograms in one Registry, rendered in the
// Prometheus text exposition format (version 0.0.4) when GET /metrics is scraped.
//
// The composition root makes the registry and hands it (or the handles taken from it) to
// whatever counts. A component takes its handles once, when it is built; on the hot path
// a handle is one relaxed atomic operation, with no lock, no lookup and no allocation:
//
//   auto& stalls = reg.AddCounter("tuvaris_mux_window_stalls_total", "...").With({});
//   stalls.Inc();
//
// Values that already live elsewhere (the engine's records, session maps) are not copied
// into counters: a computed family reads them when the registry is rendered, so a record's
// series exists exactly as long as the record does.
//
//   reg.AddComputed("tuvaris_devices_online", "...", metrics::Type::Gauge, {},
//                   [&](metrics::Samples& out) { out.push_back({{}, double(count())}); });
//
// Names and label names are checked when a family is added; a wrong one (or a counter
// not ending in _total, or a name used twice) is a programming error (std::logic_error).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tuv::metrics {

enum class Type { Counter, Gauge, Histogram };

// Only goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Counts on c when there is one (a component built without a registry counts nothing).
inline void Inc(Counter* c, uint64_t n = 1) noexcept {
  if (c) c->Inc(n);
}

class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into buckets by fixed upper bounds (ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Latency buckets in seconds, from half a millisecond to a minute.
std::vector<double> LatencyBuckets();

// One series of a computed family: its label values (in the family's label order) and value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};
using Samples = std::vector<Sample>;

// Text format pieces, shared by the families and the tests.
// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers exactly, others with full precision, +Inf/-Inf/NaN.
std::string FormatValue(double v);

class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  // "# HELP", "# TYPE" and the family's samples.
  void Render(std::string& out) const;

 protected:
  virtual void RenderSamples(std::string& out) const = 0;
  // `name{labels,extra}` for a series with the given label values.
  void WriteSeries(std::string& out, std::string_view suffix, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) const;
  void CheckArity(const std::vector<std::string>& values) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> label_names_;
};

// The children of a family, one per set of label values, each at a stable address for as
// long as the family lives (or until Remove).
template <class M>
class ChildFamily : public Family {
 public:
  using Family::Family;

  M& With(const std::vector<std::string>& values) {
    CheckArity(values);
    std::lock_guard lock(mu_);
    auto it = children_.find(values);
    if (it == children_.end()) it = children_.emplace(values, make()).first;
    return *it->second;
  }
  // Drops a series; handles to it must no longer be used.
  void Remove(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    children_.erase(values);
  }

 protected:
  virtual std::unique_ptr<M> make() const = 0;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

class CounterFamily final : public ChildFamily<Counter> {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> label_names);

 private:
  std::unique_ptr<Counter> make() const override { return std::make_unique<Counter>(); }
  void RenderSamples(std::string& out) const override;
};

class GaugeFamily final : public ChildFamily<Gauge> {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> label_names);

 private:
  std::unique_ptr<Gauge> make() const override { return std::make_unique<Gauge>(); }
  void RenderSamples(std::string& out) const override;
};

class HistogramFamily final : public ChildFamily<Histogram> {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  std::vector<double> bounds);

 private:
  std::unique_ptr<Histogram> make() const override { return std::make_unique<Histogram>(bounds_); }
  void RenderSamples(std::string& out) const override;
  std::vector<double> bounds_;
};

// A counter or gauge family whose samples a function reads at render time.
class ComputedFamily final : public Family {
 public:
  ComputedFamily(std::string name, std::string help, Type type, std::vector<std::string> label_names,
                 std::function<void(Samples&)> collect);

 private:
  void RenderSamples(std::string& out) const override;
  std::function<void(Samples&)> collect_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterFamily& AddCounter(std::string name, std::string help, std::vector<std::string> label_names = {});
  GaugeFamily& AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  HistogramFamily& AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                std::vector<double> bounds);
  // collect runs on every render, on the scraping thread; whatever it reads must outlive
  // the registry's renders.
  ComputedFamily& AddComputed(std::string name, std::string help, Type type, std::vector<std::string> label_names,
                              std::function<void(Samples&)> collect);

  // Every family, in the order they were added.
  std::string Render() const;

 private:
  template <class F>
  F& add(std::unique_ptr<F> f);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The Content-Type of a rendered registry.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tuv::metrics

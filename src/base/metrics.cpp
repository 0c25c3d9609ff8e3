#include "base/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tuv::metrics {

namespace {

bool valid_name(std::string_view n, bool colon_allowed) {
  if (n.empty()) return false;
  auto head = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
  };
  if (!head(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

std::string_view type_text(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

// ---- text format ----

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // the shortest text that reads back as the same double: plain decimals in the usual
  // range ("0.0005", "1", "12.5"), an exponent beyond it ("1e-09", "1e+21")
  char buf[400];
  const double a = std::fabs(v);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e15);
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// ---- histogram ----

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return std::isnan(b) || std::isinf(b); }))
    throw std::logic_error("histogram bounds must be finite and strictly ascending");
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) noexcept {
  // the first bucket whose upper bound is at least v; past the last one: +Inf
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // the count is the +Inf bucket itself, so the two never disagree in one scrape
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

// ---- families ----

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), type_(type), label_names_(std::move(label_names)) {
  if (!valid_name(name_, true)) throw std::logic_error("bad metric name: " + name_);
  if (type_ == Type::Counter && !name_.ends_with("_total"))
    throw std::logic_error("a counter's name ends in _total: " + name_);
  for (const auto& l : label_names_) {
    if (!valid_name(l, false) || l.starts_with("__")) throw std::logic_error("bad label name: " + l);
    if (type_ == Type::Histogram && l == "le") throw std::logic_error("a histogram has no label le: " + name_);
  }
}

void Family::CheckArity(const std::vector<std::string>& values) const {
  if (values.size() != label_names_.size())
    throw std::logic_error("wrong number of label values for " + name_);
}

void Family::Render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += EscapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type_text(type_);
  out += '\n';
  RenderSamples(out);
}

void Family::WriteSeries(std::string& out, std::string_view suffix, const std::vector<std::string>& values,
                         std::string_view extra_name, std::string_view extra_value) const {
  out += name_;
  out += suffix;
  if (label_names_.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto label = [&](std::string_view n, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += n;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  };
  for (size_t i = 0; i < label_names_.size(); ++i) label(label_names_[i], values[i]);
  if (!extra_name.empty()) label(extra_name, extra_value);
  out += '}';
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> label_names)
    : ChildFamily(std::move(name), std::move(help), Type::Counter, std::move(label_names)) {}

void CounterFamily::RenderSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, c] : children_) {
    WriteSeries(out, "", values);
    out += ' ';
    out += std::to_string(c->Value());
    out += '\n';
  }
}

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> label_names)
    : ChildFamily(std::move(name), std::move(help), Type::Gauge, std::move(label_names)) {}

void GaugeFamily::RenderSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, g] : children_) {
    WriteSeries(out, "", values);
    out += ' ';
    out += std::to_string(g->Value());
    out += '\n';
  }
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                                 std::vector<double> bounds)
    : ChildFamily(std::move(name), std::move(help), Type::Histogram, std::move(label_names)),
      bounds_(std::move(bounds)) {
  Histogram check(bounds_);  // the bounds are checked once, here
}

void HistogramFamily::RenderSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, h] : children_) {
    const auto s = h->Read();
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      WriteSeries(out, "_bucket", values, "le", i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf");
      out += ' ';
      out += std::to_string(s.cumulative[i]);
      out += '\n';
    }
    WriteSeries(out, "_sum", values);
    out += ' ';
    out += FormatValue(s.sum);
    out += '\n';
    WriteSeries(out, "_count", values);
    out += ' ';
    out += std::to_string(s.count);
    out += '\n';
  }
}

ComputedFamily::ComputedFamily(std::string name, std::string help, Type type, std::vector<std::string> label_names,
                               std::function<void(Samples&)> collect)
    : Family(std::move(name), std::move(help), type, std::move(label_names)), collect_(std::move(collect)) {
  if (type == Type::Histogram) throw std::logic_error("a computed family is a counter or a gauge: " + name_);
}

void ComputedFamily::RenderSamples(std::string& out) const {
  Samples samples;
  collect_(samples);
  // one line per series: the first of two samples with the same labels stands
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  const std::vector<std::string>* last = nullptr;
  for (const auto& s : samples) {
    if (last && *last == s.labels) continue;
    if (s.labels.size() != label_names_.size()) continue;
    WriteSeries(out, "", s.labels);
    out += ' ';
    out += FormatValue(s.value);
    out += '\n';
    last = &s.labels;
  }
}

// ---- registry ----

template <class F>
F& Registry::add(std::unique_ptr<F> f) {
  std::lock_guard lock(mu_);
  for (const auto& have : families_) {
    if (have->name() == f->name()) throw std::logic_error("metric added twice: " + f->name());
  }
  F& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

CounterFamily& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> label_names) {
  return add(std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(label_names)));
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> label_names) {
  return add(std::make_unique<GaugeFamily>(std::move(name), std::move(help), std::move(label_names)));
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                        std::vector<double> bounds) {
  return add(std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(label_names),
                                               std::move(bounds)));
}

ComputedFamily& Registry::AddComputed(std::string name, std::string help, Type type,
                                      std::vector<std::string> label_names, std::function<void(Samples&)> collect) {
  return add(std::make_unique<ComputedFamily>(std::move(name), std::move(help), type, std::move(label_names),
                                              std::move(collect)));
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->Render(out);
  return out;
}

}  // namespace tuv::metrics

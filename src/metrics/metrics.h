// The process-wide Prometheus registry: counters, gauges and labelled counter families, exposed
// in the text format by Handler().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::metrics {

// A monotonically increasing value. Safe for concurrent use; never blocks.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};  // a double's bits
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};
};

// A family of counters told apart by label values.
class CounterVec {
 public:
  CounterVec(std::string name, std::vector<std::string> labels) : name_(std::move(name)), labels_(std::move(labels)) {}
  // The counter for these label values (created at 0 on first use). The number of values must
  // match the label names; a mismatch is a programming error and stops the process.
  Counter& WithLabelValues(const std::vector<std::string>& values);
  const std::vector<std::string>& LabelNames() const { return labels_; }
  // A snapshot of every (label values, value) pair, sorted by label values.
  std::vector<std::pair<std::vector<std::string>, double>> Collect() const;

 private:
  std::string name_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
};

// Observations counted into fixed buckets (upper bounds, ascending), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  const std::vector<double>& Bounds() const { return bounds_; }
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Collect() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last is +Inf
  std::atomic<uint64_t> sumBits_{0};
};

// One sample for custom collectors.
struct Sample {
  std::string name;  // full metric name
  std::string help;
  std::string type;  // "counter" or "gauge"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

class Registry {
 public:
  // The process-wide registry, created empty.
  static Registry& Default();

  // Registration fails on a duplicate or invalid name (an error, not a stop).
  base::Result<Counter*> RegisterCounter(const std::string& name, const std::string& help);
  base::Result<Gauge*> RegisterGauge(const std::string& name, const std::string& help);
  base::Result<CounterVec*> RegisterCounterVec(const std::string& name, const std::string& help,
                                               std::vector<std::string> labels);
  base::Result<Histogram*> RegisterHistogram(const std::string& name, const std::string& help,
                                             std::vector<double> bounds);
  // A collector returns samples at scrape time, or an error (logged; the scrape goes on).
  using Collector = std::function<base::Result<std::vector<Sample>>()>;
  base::Error RegisterCollector(const std::string& id, Collector c);

  // The whole exposition in the Prometheus text format (version 0.0.4); collector failures are
  // logged with the word "metrics:" first and skipped.
  std::string Gather() const;
  // Forgets everything (tests only).
  void ResetForTest();

 private:
  struct Entry;
  base::Error Insert(std::shared_ptr<Entry> e);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by metric name: sorted output
  std::vector<std::pair<std::string, Collector>> collectors_;
};

// Adds the process collector (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds)
// and our own runtime figures to the default registry. Idempotent.
void Init();

// Create and register in the default registry; a failure stops the process (start-up only).
Counter& MustNewCounter(const std::string& name, const std::string& help);
Gauge& MustNewGauge(const std::string& name, const std::string& help);
CounterVec& MustNewCounterVec(const std::string& name, const std::string& help, std::vector<std::string> labels);
Histogram& MustNewHistogram(const std::string& name, const std::string& help, std::vector<double> bounds);
// A one-label family with each of `values` created at 0, so the series exist before first use.
CounterVec& MustPreheatCounterVec(const std::string& name, const std::string& help, const std::string& label,
                                  const std::vector<std::string>& values);

// The exposition text and its content type, for HTTP handlers (see httpx/metrics_handler.h).
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velmor::metrics

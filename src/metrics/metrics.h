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

// A distribution: each observation is counted in the first bucket whose upper bound holds it
// (the last bucket, +Inf, holds the rest), and summed. Safe for concurrent use; never blocks.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= the count)
    double sum = 0;
  };
  Snapshot Collect() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; +Inf last
  std::atomic<uint64_t> sum_bits_{0};                 // a double's bits
};

// A family of histograms with shared bucket bounds, told apart by label values.
class HistogramVec {
 public:
  HistogramVec(std::string name, std::vector<std::string> labels, std::vector<double> bounds)
      : name_(std::move(name)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}
  // As CounterVec::WithLabelValues.
  Histogram& WithLabelValues(const std::vector<std::string>& values);
  const std::vector<std::string>& LabelNames() const { return labels_; }
  const std::vector<double>& Bounds() const { return bounds_; }
  std::vector<std::pair<std::vector<std::string>, Histogram::Snapshot>> Collect() const;

 private:
  std::string name_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> children_;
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
  // Bounds must be strictly increasing; "le" is not a label name of its own.
  base::Result<HistogramVec*> RegisterHistogramVec(const std::string& name, const std::string& help,
                                                   std::vector<std::string> labels, std::vector<double> bounds);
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
HistogramVec& MustNewHistogramVec(const std::string& name, const std::string& help, std::vector<std::string> labels,
                                  std::vector<double> bounds);
// A one-label family with each of `values` created at 0, so the series exist before first use.
CounterVec& MustPreheatCounterVec(const std::string& name, const std::string& help, const std::string& label,
                                  const std::vector<std::string>& values);

// The exposition text and its content type, for HTTP handlers (see httpx/metrics_handler.h).
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velmor::metrics

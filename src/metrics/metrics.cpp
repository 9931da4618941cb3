/*
 * Keeps metric values in atomics and renders them as Prometheus text. The registration functions
 * build an Entry, pass it through Insert, which refuses bad and repeated names, and return a
 * pointer to the metric inside; callers update that metric without going through the registry.
 * Gather reads the registered metrics under the registry's lock, runs the custom collectors after
 * releasing it, and prints everything in name order. Init adds one such collector, which reads the
 * process's own figures at each scrape.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace velmor::metrics {
namespace {

// Adds to a double stored as its bits. When another thread got in between, the failed exchange
// reloads `old` and the sum is worked out again, so no addition is lost.
void AtomicAdd(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  for (;;) {
    double next = std::bit_cast<double>(old) + v;
    if (bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(next), std::memory_order_relaxed)) return;
  }
}

bool ValidMetricName(const std::string& n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    // A digit is refused only in first place: "p99" passes, "99p" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(const std::string& n) {
  if (n.empty() || n.rfind("__", 0) == 0) return false;
  for (std::size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    // Unlike in metric names, a colon is refused here.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string EscapeLabel(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// Go's strconv.FormatFloat(v, 'g', -1, 64), which the exposition format uses for values.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // exponent then decides the form: 1234567 gives "1.234567e+06" and keeps it, while 0.25 gives
  // "2.5e-01", whose -1 is within -4 to 5, and is printed again as "0.25".
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde±XX
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {  // shortest 'g' switches to an exponent from 1e+06 on
    // Go writes at least two exponent digits: 1e+06, 1e-07.
    std::string mant = sci.substr(0, e);
    int a = exp < 0 ? -exp : exp;
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', a);
  }
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Takes the labels by value because it sorts them: b="x" and a="y" give {a="y",b="x"} whichever
// came first. No labels give an empty string, not "{}".
std::string LabelText(std::vector<std::pair<std::string, std::string>> labels) {
  if (labels.empty()) return {};
  std::sort(labels.begin(), labels.end());
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); i++) {
    if (i) out += ",";
    out += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
  }
  return out + "}";
}

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "metrics: %s\n", err.Message().c_str());
  std::abort();
}

}  // namespace

void Counter::Add(double v) {
  if (v < 0) return;  // counters never go down
  AtomicAdd(bits_, v);
}
double Counter::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { AtomicAdd(bits_, v); }
double Gauge::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

Counter& CounterVec::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) {
    Die(base::Error::New(fmt::format("{}: {} label values for {} labels", name_, values.size(), labels_.size())));
  }
  std::lock_guard l(mu_);
  // A new combination starts as a null slot, filled on the next line. The counter has its own
  // allocation, so the returned reference stays good as the map grows and can be kept to skip the
  // lock and lookup.
  auto& slot = children_[values];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

std::vector<std::pair<std::vector<std::string>, double>> CounterVec::Collect() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::vector<std::string>, double>> out;
  out.reserve(children_.size());
  for (const auto& [k, c] : children_) out.emplace_back(k, c->Value());
  return out;
}

// The array is sized from bounds_, as the parameter has been moved from by then; this relies on
// bounds_ being declared before counts_. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  for (std::size_t i = 0; i <= bounds_.size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // A value equal to a bound falls in that bound's bucket, since `le` means less or equal: with
  // bounds 1, 5 and 10, a 5 goes to index 1 and an 11 to index 3, the +Inf slot.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();  // first bound >= v
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sumBits_, v);
}

// Turns bucket counts into running totals: 2, 0, 3, 1 become 2, 2, 5, 6, with a count of 6. Taking
// the count from the same pass keeps it equal to the +Inf bucket while other threads observe; the
// sum is read separately and may be slightly out of step.
Histogram::Snapshot Histogram::Collect() const {
  Snapshot s;
  uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); i++) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
  return s;
}

// The registration functions set exactly one of the four pointers, and Gather goes by which one is
// set. `type` is only the word for the TYPE line.
struct Registry::Entry {
  std::string name, help, type;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<CounterVec> vec;
  std::unique_ptr<Histogram> histogram;
};

Registry& Registry::Default() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

// Name check and insertion share one lock, so of two threads registering the same name one gets
// the error. A refused entry is destroyed together with its metric.
base::Error Registry::Insert(std::shared_ptr<Entry> e) {
  if (!ValidMetricName(e->name)) return base::Error::New(fmt::format("\"{}\" is not a valid metric name", e->name));
  std::lock_guard l(mu_);
  if (entries_.count(e->name)) {
    return base::Error::New(fmt::format("duplicate metrics collector registration attempted: {}", e->name));
  }
  entries_[e->name] = std::move(e);
  return {};
}

base::Result<Counter*> Registry::RegisterCounter(const std::string& name, const std::string& help) {
  auto e = std::make_shared<Entry>(Entry{name, help, "counter", std::make_unique<Counter>(), nullptr, nullptr, nullptr});
  // Taken before the entry is moved into Insert. The counter itself stays where it is, so the
  // pointer holds for as long as the registry keeps the entry.
  Counter* c = e->counter.get();
  if (auto err = Insert(std::move(e))) return err;
  return c;
}

base::Result<Gauge*> Registry::RegisterGauge(const std::string& name, const std::string& help) {
  auto e = std::make_shared<Entry>(Entry{name, help, "gauge", nullptr, std::make_unique<Gauge>(), nullptr, nullptr});
  Gauge* g = e->gauge.get();
  if (auto err = Insert(std::move(e))) return err;
  return g;
}

base::Result<CounterVec*> Registry::RegisterCounterVec(const std::string& name, const std::string& help,
                                                       std::vector<std::string> labels) {
  for (const auto& l : labels) {
    if (!ValidLabelName(l)) return base::Error::New(fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, name));
  }
  auto e = std::make_shared<Entry>(
      Entry{name, help, "counter", nullptr, nullptr, std::make_unique<CounterVec>(name, std::move(labels)), nullptr});
  CounterVec* v = e->vec.get();
  if (auto err = Insert(std::move(e))) return err;
  return v;
}

base::Result<Histogram*> Registry::RegisterHistogram(const std::string& name, const std::string& help,
                                                     std::vector<double> bounds) {
  auto e = std::make_shared<Entry>(
      Entry{name, help, "histogram", nullptr, nullptr, nullptr, std::make_unique<Histogram>(std::move(bounds))});
  Histogram* h = e->histogram.get();
  if (auto err = Insert(std::move(e))) return err;
  return h;
}

// Only the id is checked. The sample names are not known until the collector runs, so Gather deals
// with clashes.
base::Error Registry::RegisterCollector(const std::string& id, Collector c) {
  std::lock_guard l(mu_);
  for (const auto& [existing, _] : collectors_) {
    if (existing == id) return base::Error::New("duplicate metrics collector registration attempted: " + id);
  }
  collectors_.emplace_back(id, std::move(c));
  return {};
}

std::string Registry::Gather() const {
  struct Family {
    std::string help, type;
    std::vector<std::string> lines;
  };
  std::map<std::string, Family> families;
  std::vector<std::pair<std::string, Collector>> collectors;
  {
    std::lock_guard l(mu_);
    // Copied so that collectors run without the lock: one that registers a metric would otherwise
    // deadlock, and a slow one would hold up registrations.
    collectors = collectors_;
    for (const auto& [name, e] : entries_) {
      Family& f = families[name];
      f.help = e->help;
      f.type = e->type;
      if (e->counter) f.lines.push_back(name + " " + FormatValue(e->counter->Value()));
      if (e->gauge) f.lines.push_back(name + " " + FormatValue(e->gauge->Value()));
      if (e->vec) {
        // Takes the family's own mutex while the registry's is held, so code that needs both must
        // lock in this order.
        for (const auto& [values, v] : e->vec->Collect()) {
          std::vector<std::pair<std::string, std::string>> labels;
          for (std::size_t i = 0; i < values.size(); i++) labels.emplace_back(e->vec->LabelNames()[i], values[i]);
          f.lines.push_back(name + LabelText(labels) + " " + FormatValue(v));
        }
      }
      if (e->histogram) {
        const auto snap = e->histogram->Collect();
        const auto& bounds = e->histogram->Bounds();
        for (std::size_t i = 0; i <= bounds.size(); i++) {
          const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
          f.lines.push_back(name + "_bucket{le=\"" + le + "\"} " + FormatValue(static_cast<double>(snap.cumulative[i])));
        }
        f.lines.push_back(name + "_sum " + FormatValue(snap.sum));
        f.lines.push_back(name + "_count " + FormatValue(static_cast<double>(snap.count)));
      }
    }
  }
  for (const auto& [id, collect] : collectors) {
    auto samples = collect();
    if (!samples.ok()) {
      base::Logf("metrics: error gathering metrics: {}: {}", id, samples.error());
      continue;
    }
    for (const auto& s : *samples) {
      // The count check comes first because operator[] would create a family for an unknown name.
      // A sample of the same type joins the existing family, and its help text replaces the one
      // there.
      if (families.count(s.name) && families[s.name].type != s.type) {
        base::Logf("metrics: error gathering metrics: {}: {} collected with two types", id, s.name);
        continue;
      }
      Family& f = families[s.name];
      f.help = s.help;
      f.type = s.type;
      f.lines.push_back(s.name + LabelText(s.labels) + " " + FormatValue(s.value));
    }
  }
  std::string out;
  for (const auto& [name, f] : families) {
    out += "# HELP " + name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + name + " " + f.type + "\n";
    for (const auto& line : f.lines) out += line + "\n";
  }
  return out;
}

// Destroys the metrics too, so pointers and references handed out earlier must not be used
// afterwards.
void Registry::ResetForTest() {
  std::lock_guard l(mu_);
  entries_.clear();
  collectors_.clear();
}

namespace {

// An unreadable or short /proc/self/stat fails the whole collector; the other sources just leave
// their part at 0.
base::Result<std::vector<Sample>> ProcessSamples() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so fields are counted from the last
  // one: "42 (a) b) S 1" leaves "S 1".
  auto close_paren = stat.rfind(')');
  if (stat.empty() || close_paren == std::string::npos) return base::Error::New("reading /proc/self/stat failed");
  std::istringstream rest(stat.substr(close_paren + 2));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // Fields after the command, 0-based from "state": utime=11, stime=12, starttime=19, vsize=20, rss=21.
  if (f.size() < 22) return base::Error::New("short /proc/self/stat");
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3 seconds. The
  // start time counts from boot, so btime is added below: 1000 + 500 / 100 = 1005.
  double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  double start_ticks = std::stod(f[19]);
  double vsize = std::stod(f[20]);
  double rss = std::stod(f[21]) * page;

  double btime = 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  }

  double fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds++;
    }
    closedir(d);
    fds -= 1;  // the directory stream itself
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);

  double threads = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') threads++;
    }
    closedir(d);
  }

  return std::vector<Sample>{
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", {}, cpu},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", {}, rss},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", {}, vsize},
      {"process_open_fds", "Number of open file descriptors.", "gauge", {}, fds},
      {"process_max_fds", "Maximum number of open file descriptors.", "gauge", {}, static_cast<double>(rl.rlim_cur)},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge", {},
       btime + start_ticks / ticks},
      {"velmor_runtime_threads", "Number of operating-system threads of the process.", "gauge", {}, threads},
  };
}

}  // namespace

void Init() {
  // ResetForTest does not touch this flag, so an Init after it does not register the collector
  // again.
  static std::once_flag once;
  std::call_once(once, [] { (void)Registry::Default().RegisterCollector("process", ProcessSamples); });
}

Counter& MustNewCounter(const std::string& name, const std::string& help) {
  auto r = Registry::Default().RegisterCounter(name, help);
  if (!r.ok()) Die(r.error());
  return **r;
}

Gauge& MustNewGauge(const std::string& name, const std::string& help) {
  auto r = Registry::Default().RegisterGauge(name, help);
  if (!r.ok()) Die(r.error());
  return **r;
}

CounterVec& MustNewCounterVec(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  auto r = Registry::Default().RegisterCounterVec(name, help, std::move(labels));
  if (!r.ok()) Die(r.error());
  return **r;
}

Histogram& MustNewHistogram(const std::string& name, const std::string& help, std::vector<double> bounds) {
  auto r = Registry::Default().RegisterHistogram(name, help, std::move(bounds));
  if (!r.ok()) Die(r.error());
  return **r;
}

CounterVec& MustPreheatCounterVec(const std::string& name, const std::string& help, const std::string& label,
                                  const std::vector<std::string>& values) {
  CounterVec& v = MustNewCounterVec(name, help, {label});
  // The lookup is what creates each counter; without it the family would print only its HELP and
  // TYPE lines until the first count.
  for (const auto& value : values) v.WithLabelValues({value});
  return v;
}

}  // namespace velmor::metrics

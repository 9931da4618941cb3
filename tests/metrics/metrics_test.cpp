/*
 * Checks the metrics registry through the text it exposes. Small registries of their own cover
 * formatting, refused names and a failing collector; the last test fills the process-wide default
 * registry and hands its output to promtool when that is installed. Each test registers metrics
 * first and then compares what Gather returns.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/log.h"

namespace velmor::metrics {
namespace {

TEST(Metrics, ExpositionFormatAndEscaping) {
  Registry r;
  auto c = r.RegisterCounter("velmor_test_total", "Requests.\nSecond \\ line");
  ASSERT_TRUE(c.ok());
  (*c)->Add(3);
  (*c)->Add(-1);  // ignored: counters never go down
  auto v = r.RegisterCounterVec("velmor_auth_total", "Auth decisions.", {"result"});
  ASSERT_TRUE(v.ok());
  (*v)->WithLabelValues({"a\"b\\c\nd"}).Inc();
  (*v)->WithLabelValues({"ok"}).Add(1000000);
  auto g = r.RegisterGauge("velmor_gauge", "A gauge.");
  (*g)->Set(0.5);
  // Metrics come out sorted by name, not in order of registration. Newlines and backslashes are
  // escaped in help texts and label values, and quotes in label values too. A value of 1000000 is
  // written as 1e+06.
  EXPECT_EQ(r.Gather(),
            "# HELP velmor_auth_total Auth decisions.\n"
            "# TYPE velmor_auth_total counter\n"
            "velmor_auth_total{result=\"a\\\"b\\\\c\\nd\"} 1\n"
            "velmor_auth_total{result=\"ok\"} 1e+06\n"
            "# HELP velmor_gauge A gauge.\n"
            "# TYPE velmor_gauge gauge\n"
            "velmor_gauge 0.5\n"
            "# HELP velmor_test_total Requests.\\nSecond \\\\ line\n"
            "# TYPE velmor_test_total counter\n"
            "velmor_test_total 3\n");
  // Refused in turn: a name already registered, a hyphen in a name, and a label starting with two
  // underscores.
  EXPECT_FALSE(r.RegisterCounter("velmor_test_total", "again").ok());
  EXPECT_FALSE(r.RegisterCounter("bad-name", "x").ok());
  EXPECT_FALSE(r.RegisterCounterVec("x_total", "x", {"__reserved"}).ok());
}

TEST(Metrics, FailingCollectorIsLoggedAndSkipped) {
  Registry r;
  // Registering succeeds, since the collector's error appears only when Gather calls it.
  ASSERT_FALSE(r.RegisterCollector("broken", []() -> base::Result<std::vector<Sample>> { return base::Error::New("boom"); }));
  (void)r.RegisterCounter("velmor_ok_total", "still here");
  // Starts after the registrations, so the single expected line comes from Gather.
  base::LogCapture cap;
  std::string text = r.Gather();
  EXPECT_NE(text.find("velmor_ok_total 0"), std::string::npos);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0].rfind("metrics:", 0), 0u);
}

TEST(Metrics, PromtoolAcceptsTheProcessExposition) {
  Init();
  Init();  // idempotent
  MustPreheatCounterVec("velmor_preheat_total", "Preheated.", "reason", {"a", "b"});
  MustNewGauge("velmor_sessions", "Open sessions.");
  // The bounds are given out of order and must come out ascending. Buckets are cumulative and
  // include their bound: 0.5 and 1.0 give 2 at le=1, still 2 at 10, 30 makes 3 at 60, and 5000
  // counts only in +Inf, making 4. The sum is 5031.5.
  auto& h = MustNewHistogram("velmor_session_duration_seconds", "Session length.", {60, 1, 10});
  for (double v : {0.5, 1.0, 30.0, 5000.0}) h.Observe(v);
  std::string text = Registry::Default().Gather();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // The newline before and the space after match a sample line itself, not its HELP or TYPE line
    // or a longer name.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(text.find("velmor_preheat_total{reason=\"b\"} 0"), std::string::npos);
  EXPECT_NE(text.find("# TYPE velmor_session_duration_seconds histogram\n"
                      "velmor_session_duration_seconds_bucket{le=\"1\"} 2\n"
                      "velmor_session_duration_seconds_bucket{le=\"10\"} 2\n"
                      "velmor_session_duration_seconds_bucket{le=\"60\"} 3\n"
                      "velmor_session_duration_seconds_bucket{le=\"+Inf\"} 4\n"
                      "velmor_session_duration_seconds_sum 5031.5\n"
                      "velmor_session_duration_seconds_count 4\n"),
            std::string::npos)
      << text;
  // Comes after the text checks, so those run even without promtool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  std::string path = "/tmp/velmor-metrics-" + std::to_string(::getpid()) + ".txt";
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // promtool reads it.
  std::ofstream(path) << text;
  std::string cmd = "promtool check metrics < " + path + " > " + path + ".out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(path + ".out");
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report;
  // promtool's lint only nags about names and help; it must not report a parse error.
  EXPECT_EQ(report.find("error"), std::string::npos) << report;
  std::remove(path.c_str());
  std::remove((path + ".out").c_str());
}

}  // namespace
}  // namespace velmor::metrics

/*
 * Checks the audit trail against real files and a real signal: which destination settings are
 * accepted, what a written line looks like on disk, and where lines go after a rotation. The
 * rotation test runs an io_context on a second thread to serve the signal while the test thread
 * renames, raises and polls the file system, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <fstream>
#include <thread>

#include "audit/trail.h"
#include "base/json.h"

namespace velmor::audit {
namespace {

using namespace std::chrono_literals;

std::string TempDir() {
  char tmpl[] = "/tmp/velmor-audit-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Trail, Settings) {
  auto off = Trail::FromSetting("off", "--audit-log");
  ASSERT_TRUE(off.ok());
  // Off is a success holding a null trail, so callers have to test the pointer as well as the
  // result.
  EXPECT_EQ(*off, nullptr);
  EXPECT_EQ(*Trail::FromSetting("", "--audit-log"), nullptr);
  EXPECT_EQ((*Trail::FromSetting("stderr", "--audit-log"))->destination(), "stderr");
  auto rel = Trail::FromSetting("audit.log", "--audit-log / VELMOR_AUDIT_LOG");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message(),
            "--audit-log / VELMOR_AUDIT_LOG: want stderr, off or an absolute file path, got \"audit.log\"");
  auto missing = Trail::Open("/nonexistent-dir/audit.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-dir/audit.log: no such file or directory");
}

// A file trail: one JSON object per line with the time first, mode 0600, and a rotation by
// rename followed by SIGHUP sends later lines to a new file at the same path.
TEST(Trail, FileLinesAndReopenOnSighup) {
  const std::string dir = TempDir();
  const std::string path = dir + "/audit.log";
  auto trail = Trail::Open(path);
  ASSERT_TRUE(trail.ok()) << trail.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'123));
  (*trail)->Write(t, boost::json::object{{"event", "opened"}, {"session", "a"}});

  boost::asio::io_context io;
  // Has to come before the raise, since the default action of SIGHUP would end the test process.
  ReopenOnSignal(io.get_executor(), *trail);
  std::thread runner([&io] { io.run(); });
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ::raise(SIGHUP);
  // The rename emptied the path, so a file there again shows that the trail has reopened; writing
  // sooner could put the second line into audit.log.1. The wait gives up after 500 rounds of 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  (*trail)->Write(t, boost::json::object{{"event", "ended"}, {"session", "a"}});
  // An explicit stop lets the join return even if a wait for another signal is still pending.
  boost::asio::post(io, [&io] { io.stop(); });
  runner.join();

  EXPECT_EQ(Lines(path + ".1"),
            std::vector<std::string>{R"({"time":"2027-01-15T08:00:00.123Z","event":"opened","session":"a"})"});
  EXPECT_EQ(Lines(path), std::vector<std::string>{R"({"time":"2027-01-15T08:00:00.123Z","event":"ended","session":"a"})"});
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::system(("rm -rf " + dir).c_str());
}

TEST(Trail, SessionIDsDiffer) {
  auto a = NewSessionID(), b = NewSessionID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmor::audit

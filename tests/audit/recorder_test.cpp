#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <fstream>

#include "audit/recorder.h"
#include "base/json.h"
#include "devtermproto/frame.h"

namespace velmor::audit {
namespace {

namespace dp = devtermproto;
using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

std::string Positioned(char type, uint64_t pos, std::string_view data) {
  std::string f(1, type);
  dp::AppendPosition(f, pos);
  f.append(data);
  return f;
}

struct Cast {
  boost::json::object header;
  int headers = 0;
  std::vector<std::tuple<double, std::string, std::string>> events;
  std::string Output() const {  // the "o" events' text, joined
    std::string out;
    for (const auto& [t, type, data] : events) {
      if (type == "o") out += data;
    }
    return out;
  }
};

Cast ReadCast(const std::string& path) {
  Cast c;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = base::JsonParseExact(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v.ok()) continue;
    if (v->is_object()) {
      c.header = v->get_object();
      c.headers++;
      continue;
    }
    const auto& a = v->get_array();
    c.events.emplace_back(a.at(0).to_number<double>(), std::string(a.at(1).as_string()),
                          std::string(a.at(2).as_string()));
  }
  return c;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-rec-XXXXXX";
    dir_ = std::string(::mkdtemp(tmpl)) + "/casts";  // created by the recorder
  }
  void TearDown() override { std::system(("rm -rf " + dir_.substr(0, dir_.rfind('/'))).c_str()); }
  std::shared_ptr<Recorder> Open(uint64_t sessionCap = 1 << 20, uint64_t totalCap = 1 << 24) {
    auto r = Recorder::Open({dir_, sessionCap, totalCap});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return *r;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(RecorderTest, HeaderFileModeAndName) {
  auto r = Open();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto rec = r->Attach("dev-1", "dev-1-42-1", "dev-1 slot 1 (alice)", 120, 40, kT0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name(), "dev-1+dev-1-42-1.cast");
  ASSERT_EQ(::stat(Path(rec->name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cast = ReadCast(Path(rec->name()));
  EXPECT_EQ(base::JsonEncode(cast.header),
            R"j({"version":2,"width":120,"height":40,"timestamp":1800000000,"title":"dev-1 slot 1 (alice)"})j");
}

TEST(RecordingName, StaysInsideTheDirectoryAndApart) {
  EXPECT_EQ(RecordingName("dev-1", "s.1"), "dev-1+s.1.cast");
  for (auto [dev, sid] : {std::pair{"../etc", "passwd"}, {"a/b", "c"}, {".", ".."}, {"", ""}}) {
    auto n = RecordingName(dev, sid);
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_NE(n.front(), '.') << n;
  }
  EXPECT_NE(RecordingName("a/b", "c"), RecordingName("a_b", "c"));
  EXPECT_NE(RecordingName("a", "b_c"), RecordingName("a_b", "c"));
  EXPECT_LE(RecordingName(std::string(300, 'd'), std::string(300, 's')).size(), 64u + 1 + 64 + 17 + 5);
}

// What the page shows: a snapshot resets and redraws, output continues from the snapshot's
// position, output already shown is skipped, output after a gap waits for the next snapshot, and
// a character split across two frames is written whole.
TEST_F(RecorderTest, OutputAsThePageTakesIt) {
  auto r = Open();
  auto rec = r->Attach("dev", "s", "t", 80, 24, kT0);
  using namespace std::chrono_literals;
  rec->Output(Positioned('O', 0, "before the snapshot"), kT0 + 1s);
  rec->Output(Positioned('S', 10, "screen\xe4\xb8"), kT0 + 2s);  // 中 = e4 b8 ad
  rec->Output(Positioned('O', 10, "\xad!"), kT0 + 3s);  // output goes on from the snapshot's position
  rec->Output(Positioned('O', 10, "\xad!again"), kT0 + 4s);  // overlaps: only "again" is new
  rec->Output(Positioned('O', 30, "after a gap"), kT0 + 5s);
  rec->Output(Positioned('O', 25, "xx"), kT0 + 6s);  // still waiting for a snapshot
  rec->Output(Positioned('W', 0, "{}"), kT0 + 6s);
  rec->Output(Positioned('S', 40, "redraw"), kT0 + 7s);
  rec->Output(Positioned('O', 40, "\xff tail"), kT0 + 8s);
  rec->Resize(100, 30, kT0 + 9s);
  rec->Resize(100, 30, kT0 + 9s);  // unchanged: no event
  rec.reset();
  auto cast = ReadCast(Path("dev+s.cast"));
  std::vector<std::tuple<double, std::string, std::string>> want{
      {2, "o", "\x1b" "cscreen"}, {3, "o", "中!"},  {4, "o", "again"},
      {7, "o", "\x1b" "credraw"}, {8, "o", "\xef\xbf\xbd tail"}, {9, "r", "100x30"}};
  EXPECT_EQ(cast.events, want);
}

// A resumed session continues its file: one header, times from the first connection on, and
// only the new connection's output from its snapshot on; also after the process restarted.
TEST_F(RecorderTest, ResumedSessionsAppend) {
  using namespace std::chrono_literals;
  {
    auto r = Open();
    auto first = r->Attach("dev", "s", "t", 80, 24, kT0);
    first->Output(Positioned('S', 0, "one "), kT0 + 1s);
    auto second = r->Attach("dev", "s", "t", 80, 24, kT0 + 5s);  // taken over while the first lives
    EXPECT_EQ(first, second);
    first->Output(Positioned('O', 4, "late "), kT0 + 6s);  // the new page waits for its snapshot
    second->Output(Positioned('S', 9, "one late "), kT0 + 7s);
  }
  auto r = Open();  // a restarted relay
  auto third = r->Attach("dev", "s", "t", 80, 24, kT0 + 60s);
  third->Output(Positioned('S', 9, "one late "), kT0 + 61s);
  third->Output(Positioned('O', 9, "two"), kT0 + 62s);
  third.reset();
  auto cast = ReadCast(Path("dev+s.cast"));
  EXPECT_EQ(cast.headers, 1);
  std::vector<std::tuple<double, std::string, std::string>> want{
      {1, "o", "\x1b" "cone "}, {7, "o", "\x1b" "cone late "}, {61, "o", "\x1b" "cone late "}, {62, "o", "two"}};
  EXPECT_EQ(cast.events, want);
}

TEST_F(RecorderTest, SessionCapHolds) {
  const uint64_t cap = 4096;
  auto r = Open(cap);
  auto rec = r->Attach("dev", "s", "t", 80, 24, kT0);
  rec->Output(Positioned('S', 0, ""), kT0);
  uint64_t pos = 0;
  for (int i = 0; i < 100; i++) {
    std::string chunk(100, 'a' + i % 26);
    rec->Output(Positioned('O', pos, chunk), kT0);
    pos += chunk.size();
  }
  EXPECT_TRUE(rec->truncated());
  rec.reset();
  struct stat st {};
  ASSERT_EQ(::stat(Path("dev+s.cast").c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), cap);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), cap - 200);
  auto cast = ReadCast(Path("dev+s.cast"));
  EXPECT_EQ(std::get<1>(cast.events.back()), "m");
  EXPECT_EQ(std::get<2>(cast.events.back()), "recording size cap reached");
}

// Past the total cap the oldest recordings go first, never one that is being written.
TEST_F(RecorderTest, TotalCapDropsTheOldestFirst) {
  {
    auto r = Open();
    for (const char* sid : {"old", "mid", "new"}) {
      auto rec = r->Attach("dev", sid, "t", 80, 24, kT0);
      rec->Output(Positioned('S', 0, std::string(3000, 'x')), kT0);
    }
  }
  auto age = [this](const char* sid, time_t when) {
    struct utimbuf t {when, when};
    ::utime(Path(std::string("dev+") + sid + ".cast").c_str(), &t);
  };
  age("old", 1000);
  age("mid", 2000);
  age("new", 3000);
  auto r = Open(1 << 20, 10000);  // the three fit
  EXPECT_EQ(::access(Path("dev+old.cast").c_str(), F_OK), 0);
  auto exists = [this](const char* sid) { return ::access(Path(std::string("dev+") + sid + ".cast").c_str(), F_OK) == 0; };
  auto live = r->Attach("dev", "live", "t", 80, 24, kT0);
  live->Output(Positioned('S', 0, std::string(2500, 'y')), kT0);
  EXPECT_FALSE(exists("old"));
  EXPECT_TRUE(exists("mid"));
  EXPECT_TRUE(exists("new"));
  EXPECT_LE(r->TotalBytes(), 10000u);
  // A recording being written is never removed, even when it alone is over the cap.
  live->Output(Positioned('O', 0, std::string(9000, 'z')), kT0);
  EXPECT_FALSE(exists("mid"));
  EXPECT_FALSE(exists("new"));
  EXPECT_TRUE(exists("live"));
}

TEST(ByteSize, Parses) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  } cases[] = {{"4096", true, 4096}, {"16M", true, 16 << 20}, {"1G", true, 1 << 30}, {"512KiB", true, 512 << 10},
               {"2T", true, uint64_t{2} << 40}, {"", false, 0}, {"M", false, 0}, {"-1", false, 0}, {"1.5G", false, 0},
               {"10X", false, 0}};
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseByteSize(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(UTF8Prefix, CarriesOnlyAnIncompleteTail) {
  EXPECT_EQ(CompleteUTF8Prefix("abc"), 3u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xe4\xb8"), 1u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xe4\xb8\xad"), 4u);
  EXPECT_EQ(CompleteUTF8Prefix("\xf0\x9f\x98"), 0u);
  EXPECT_EQ(CompleteUTF8Prefix("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xff"), 2u);          // invalid: passed on, shown as U+FFFD
  EXPECT_EQ(CompleteUTF8Prefix("\x80\x80\x80\x80"), 4u);  // no lead byte: passed on
}

}  // namespace
}  // namespace velmor::audit

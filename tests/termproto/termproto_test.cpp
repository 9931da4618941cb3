/*
 * Checks the helpers behind terminal naming and ACL snapshots: derived names, preset and session
 * name rules, and JSON decoding. Each test calls its helper directly with literal input, so none
 * shares state or depends on order. One snapshot body is followed from JSON to fields to content
 * key, and malformed times and bodies are tried apart.
 */
#include <gtest/gtest.h>

#include "termproto/acl.h"
#include "termproto/terminal.h"

namespace velmor::termproto {
namespace {

TEST(TerminalArg, DerivationTable) {
  std::string forty(40, 'q');
  struct Case {
    std::string vip, dev;
    int slot;
    std::string want;
  };
  // A valid IPv4 address wins over the device name, and its octets are padded to three digits.
  // Otherwise the device name is lowercased and stripped. Slots above 1 add a suffix inside the
  // 32-character limit: forty letters in slot 3 keep 30 and gain x3.
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3", "anything", 1, "vip010001002003"},
           {"255.0.0.9", "", 1, "vip255000000009"},
           {"::ffff:10.1.2.3", "", 1, "vip010001002003"},
           {"fd00::1", "Dev-Box_01", 1, "devbox01"},
           {"010.1.2.3", "x", 1, "x"},  // leading zeros are not an address
           {"", "----", 1, "dev"},
           {"", "Ünïcode9", 1, "ncode9"},
           {"", forty, 1, std::string(32, 'q')},
           {"", forty, 3, std::string(30, 'q') + "x3"},
           {"10.1.2.3", "", 2, "vip010001002003x2"},
           {"10.1.2.3", "", 0, "vip010001002003"},
       }) {
    EXPECT_EQ(DeriveTerminalSlotArg(c.vip, c.dev, c.slot), c.want) << c.vip << "/" << c.dev << "/" << c.slot;
  }
  // Capitals are dropped here, not lowered as they are for device names in the table, so V, the
  // dash and the dot all vanish.
  EXPECT_EQ(NormalizeTerminalArg("Vip-010.001"), "ip010001");
  EXPECT_EQ(NormalizeTerminalArg("VIP010001002003"), "010001002003");
  EXPECT_EQ(NormalizeTerminalArg(std::string(40, '7')), std::string(32, '7'));
  EXPECT_EQ(WtUnixUser("Ops.Team7"), "wt_pseam7");
  EXPECT_EQ(WtUnixUser(std::string(25, 'a')), "wt_" + std::string(20, 'a'));
  EXPECT_EQ(WtUnixUser("!!"), "wt_");
}

TEST(Presets, PrintableAsciiUpTo256) {
  // A returned error converts to true, so EXPECT_FALSE means the preset was accepted.
  EXPECT_FALSE(ValidatePreset(std::string(256, 'a')));
  EXPECT_FALSE(ValidatePreset(" "));
  EXPECT_FALSE(ValidatePreset(""));
  EXPECT_EQ(ValidatePreset(std::string(257, 'a')).Message(), "预设不能超过 256 字符");
  for (std::string bad : {"a\tb", "\x7f", "é"}) {
    EXPECT_EQ(ValidatePreset(bad).Message(), "预设含非法字符(仅限可打印 ASCII 0x20–0x7e)") << bad;
  }
}

TEST(SessionNames, Pattern) {
  EXPECT_TRUE(ValidSessionName("web-" + std::string(32, 'a')));
  EXPECT_FALSE(ValidSessionName("web-" + std::string(33, 'a')));
  EXPECT_FALSE(ValidSessionName("web-Abc"));
  EXPECT_FALSE(ValidSessionName("web-"));
  EXPECT_FALSE(ValidSessionName("main"));
}

TEST(ACLSnapshot, DecodeAndContentKey) {
  // Keys match in either case, unknown keys are skipped and text after the closing brace is
  // tolerated. Noon at +08:00 is 04:00 UTC, which gives the seconds checked below.
  auto s = DecodeACLSnapshot(R"({"VERSION":5,"host_id":"h1","issued_at":"2026-12-15T12:00:00+08:00","extra":[1],
      "devices":[{"Device_ID":"d1","account_id":"a1","virtual_ip":"10.1.2.3"},{"device_id":"d2"}]} trailing)");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Version, 5u);
  EXPECT_EQ(s->HostID, "h1");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s->IssuedAt.time_since_epoch()).count(), 1797307200);
  ASSERT_EQ(s->Devices.size(), 2u);
  EXPECT_EQ(s->Devices[0].DeviceID, "d1");
  EXPECT_EQ(s->Devices[1].AccountID, "");

  std::string key = s->ContentKey();
  EXPECT_EQ(key, "887e8140f92066facb567901699ae6a33a60cb0e7d900069855954e467d2516f");  // sha256 of "h1\0d1\0a1\010.1.2.3\0d2\0\0"
  // Version stays out of the key, so a renumbered snapshot with the same content compares equal,
  // while a changed account does not.
  ACLSnapshot other = *s;
  other.Version = 99;
  EXPECT_EQ(other.ContentKey(), key);
  other.Devices[0].AccountID = "a2";
  EXPECT_NE(other.ContentKey(), key);
  // Known value: sha256("h1") for an empty device list.
  ACLSnapshot empty;
  empty.HostID = "h1";
  EXPECT_EQ(empty.ContentKey(), "33112ee14ee469c3eb52fe90322ec81dd404a0093d565a6d71ce77cbc8124e3b");
}

TEST(ACLSnapshot, IssueTimeRange) {
  std::chrono::sys_seconds t;
  // The offset is added to reach UTC, which lands in year 10000.
  EXPECT_TRUE(ParseRFC3339("9999-12-31T23:59:59.999999999-23:59", t));  // far future must not overflow
  EXPECT_TRUE(ParseRFC3339("0000-01-01T00:00:00Z", t));
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z", t));
  for (std::string bad : {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-15 12:00:00Z", "2026-12-15T12:00:00",
                          "2026-12-15T12:00:00.Z", "2026-12-15T24:00:00Z", "2026-12-15T12:00:00+0800"}) {
    EXPECT_FALSE(ParseRFC3339(bad, t)) << bad;
  }
}

TEST(ACLSnapshot, BadBodies) {
  // Known fields are strict about type even though unknown ones are ignored: version must be a
  // non-negative whole number and devices a list of objects.
  for (std::string body : {"", "{", "[]", R"({"version":-1})", R"({"version":1.5})", R"({"version":"1"})",
                           R"({"host_id":7})", R"({"issued_at":"yesterday"})", R"({"devices":{}})",
                           R"({"devices":[{"device_id":1}]})", R"({"devices":["x"]})"}) {
    EXPECT_FALSE(DecodeACLSnapshot(body)) << body;
  }
}

}  // namespace
}  // namespace velmor::termproto

/*
 * Checks which connections ProxyConfig sends through a proxy and how it reads the proxy's address.
 * ProxyFor returns an empty optional when the host is to be reached directly. The first test
 * varies the bypass list against one fixed proxy; the second varies the proxy text and then takes
 * both settings from the environment.
 */
#include "termnet/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor::termnet {
namespace {

TEST(Proxy, NoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool proxied;
  };
  // A bare domain covers itself and its subdomains, but only at a dot, so notexample.com is still
  // proxied. A leading dot or "*." covers subdomains alone. An entry with a port applies to that
  // port only. Blanks, letter case and empty entries do not matter, and a network range matches
  // literal addresses, not names such as ten.example.
  for (const auto& c : std::vector<Case>{
           {"", "coord.example", "443", true},
           {"", "localhost", "443", false},  // loopback is always reached directly
           {"", "127.0.0.2", "443", false},
           {"", "::1", "443", false},
           {"example.com", "example.com", "443", false},
           {"example.com", "coord.example.com", "443", false},
           {"example.com", "notexample.com", "443", true},
           {".example.com", "example.com", "443", true},
           {".example.com", "coord.example.com", "443", false},
           {"*.example.com", "example.com", "443", true},
           {"*.example.com", "coord.example.com", "443", false},
           {"example.com:8443", "coord.example.com", "8443", false},
           {"example.com:8443", "coord.example.com", "443", true},
           {" Example.COM , other.net", "coord.example.com", "443", false},
           {"other.net,,example.com", "Coord.Example.com", "443", false},
           {"10.0.0.0/8", "10.1.2.3", "443", false},
           {"10.0.0.0/8", "11.0.0.1", "443", true},
           {"10.0.0.0/8", "ten.example", "443", true},
           {"192.168.1.5", "192.168.1.5", "443", false},
           {"192.168.1.5:443", "192.168.1.5", "8443", true},
           {"2001:db8::/32", "2001:db8::5", "443", false},
           {"2001:db8::1", "2001:db8::1", "443", false},
           {"[2001:db8::1]:443", "2001:db8::1", "443", false},
           {"[2001:db8::1]:443", "2001:db8::1", "80", true},
           {"*", "coord.example", "443", false},
       }) {
    ProxyConfig cfg("http://proxy.example:3128", c.noProxy);
    EXPECT_EQ(cfg.ProxyFor(c.host, c.port).has_value(), c.proxied) << c.noProxy << " / " << c.host << ":" << c.port;
  }
}

TEST(Proxy, ProxyValues) {
  auto p = ProxyConfig("proxy.local:3128", "").ProxyFor("coord.example", "443");
  ASSERT_TRUE(p);
  // A value without a scheme is taken as an http proxy.
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->Addr(), "proxy.local:3128");
  EXPECT_EQ(p->authorization, "");
  // User and password are percent-decoded before they are joined for Basic authorization, so %3A
  // becomes a colon within the password. With no port given, an http proxy gets 80.
  p = ProxyConfig("http://us%40er:p%3Aw@[2001:db8::7]", "").ProxyFor("coord.example", "443");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Addr(), "[2001:db8::7]:80");
  EXPECT_EQ(p->authorization, "Basic dXNAZXI6cDp3");  // "us@er:p:w"
  EXPECT_EQ(ProxyConfig("socks5://proxy.local", "").ProxyFor("coord.example", "443")->scheme, "socks5");
  EXPECT_FALSE(ProxyConfig("", "").ProxyFor("coord.example", "443"));

  // The upper-case names first, an empty value counting as unset.
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "http://lower.example:1", 1);
  ::setenv("NO_PROXY", "coord.example", 1);
  ::setenv("no_proxy", "", 1);
  auto env = ProxyConfig::FromEnvironment();
  // The upper-case NO_PROXY is not empty, so it applies and the empty lower-case one does not
  // cancel it.
  EXPECT_FALSE(env.ProxyFor("coord.example", "443"));
  EXPECT_EQ(env.ProxyFor("other.example", "443")->Addr(), "lower.example:1");
  ::setenv("HTTPS_PROXY", "http://upper.example:2", 1);
  // Both names are set now, and the differing hosts and ports show which one was taken.
  EXPECT_EQ(ProxyConfig::FromEnvironment().ProxyFor("other.example", "443")->Addr(), "upper.example:2");
  // The environment belongs to the whole process, so values left behind would reach later tests.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
}

}  // namespace
}  // namespace velmor::termnet

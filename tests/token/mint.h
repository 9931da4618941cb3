// Test helpers: tickets minted by Node's crypto (independent of our signer) and by libsodium /
// our own encoder for the long tables.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "token/issuer.h"
#include "token/jws.h"

namespace velmor::token::testing {

inline std::string RunCapture(const std::string& cmd, const std::string& input) {
  char path[] = "/tmp/velmor-mint-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  fputs(input.c_str(), f);
  fclose(f);
  std::string out;
  FILE* p = popen((cmd + " < " + path).c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  return out;
}

// mint.js sits next to this header. CTest names the source tree (compilers may be given paths
// relative to the build directory, which __FILE__ then is).
inline std::string MintJsPath() {
  if (const char* src = std::getenv("VELMOR_SOURCE_DIR")) return std::string(src) + "/tests/token/mint.js";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "mint.js";
}

// HS* token signed by Node.
inline std::string NodeHmac(const std::string& alg, const std::string& secret, const boost::json::object& claims,
                            const boost::json::object& header = {}) {
  boost::json::object in{{"alg", alg}, {"secret", secret}, {"claims", claims}, {"header", header}};
  std::string out = RunCapture("node " + MintJsPath(), boost::json::serialize(in));
  EXPECT_FALSE(out.empty()) << "node did not mint a token";
  return out.substr(0, out.find('\n'));
}

struct NodeEd {
  std::string token;
  std::array<uint8_t, 32> pub{};
};
// EdDSA token signed by Node from a 32-byte seed given in hex.
inline NodeEd NodeEd25519(const std::string& seed_hex, const boost::json::object& claims, const boost::json::object& header) {
  boost::json::object in{{"alg", "EdDSA"}, {"seed_hex", seed_hex}, {"claims", claims}, {"header", header}};
  std::string out = RunCapture("node " + MintJsPath(), boost::json::serialize(in));
  NodeEd r;
  auto nl = out.find('\n');
  EXPECT_NE(nl, std::string::npos) << "node did not mint a token";
  if (nl == std::string::npos) return r;
  r.token = out.substr(0, nl);
  std::string hex = out.substr(nl + 1, 64);
  for (size_t i = 0; i < 32 && hex.size() == 64; i++) r.pub[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return r;
}

// Our own compact encoder over arbitrary header JSON, for malformed-header cases.
inline std::string Compact(const std::string& header_json, const boost::json::object& claims, const std::string& sig) {
  return EncodeSegment(header_json) + "." + EncodeSegment(base::JsonEncode(claims)) + "." + EncodeSegment(sig);
}

// An HS* token over claims given as raw text (which need not be one JSON value).
inline std::string HmacTokenRaw(const std::string& alg, const std::string& secret, const std::string& claims_text) {
  std::string input = EncodeSegment(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + EncodeSegment(claims_text);
  return input + "." + EncodeSegment(HmacJws(alg, secret, input));
}

inline std::string HmacToken(const std::string& alg, const std::string& secret, const boost::json::object& claims) {
  return HmacTokenRaw(alg, secret, base::JsonEncode(claims));
}

// libsodium signer with a fixed seed.
struct Ed25519Signer {
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> sk{};
  explicit Ed25519Signer(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  }
  std::string Sign(const std::string& header_json, const boost::json::object& claims) const {
    return SignRaw(header_json, base::JsonEncode(claims));
  }
  // Claims given as raw text (which need not be one JSON value).
  std::string SignRaw(const std::string& header_json, const std::string& claims_text) const {
    std::string input = EncodeSegment(header_json) + "." + EncodeSegment(claims_text);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk.data());
    return input + "." + EncodeSegment(std::string(reinterpret_cast<char*>(sig), 64));
  }
};

}  // namespace velmor::token::testing

// A scripted HTTPS server for answers that the real coordination server never gives (redirects,
// HTML errors, oversized bodies): each connection gets one answer from the handler, and the
// request it answered is kept for inspection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pki.h"

namespace velmor::termnet::testing {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool has(const std::string& h) const { return headers.count(h) != 0; }
};

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class FakeCoord {
 public:
  FakeCoord(const coord::CertKey& serverCert, std::function<CannedAnswer(const SeenRequest&)> handler);
  ~FakeCoord();
  std::string url() const;
  SeenRequest last() const;
  // The next request is answered with `head` as it stands, then `fill` bytes of 'a' in pieces
  // for as long as the client takes them (an answer that never ends).
  void AnswerRawOnce(std::string head, std::size_t fill);
  // Bytes of that fill the client took before it went away.
  std::size_t filled() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::termnet::testing

// The coordination server's own certificate authority: a CA, the server certificate it serves
// HTTPS with, and the client certificates that identify relays. EC P-256 keys throughout.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::coord {

struct CertKey {
  std::string certPEM;
  std::string keyPEM;
  std::string serial;  // lower-case hex
  std::chrono::system_clock::time_point notBefore, notAfter;
};

base::Result<CertKey> NewCA(const std::string& commonName, std::chrono::system_clock::time_point notBefore,
                            std::chrono::seconds validity);
// A CA certified by `parent` (an intermediate).
base::Result<CertKey> IssueIntermediateCA(const CertKey& parent, const std::string& commonName,
                                          std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity);
// `names` are DNS names or IP addresses, all put into the subject alternative names.
base::Result<CertKey> IssueServerCert(const CertKey& ca, const std::vector<std::string>& names,
                                      std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity);
base::Result<CertKey> IssueClientCert(const CertKey& ca, const std::string& commonName,
                                      std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity);

// RFC 3339 in UTC ("2026-12-15T13:00:00Z").
std::string RFC3339UTC(std::chrono::system_clock::time_point t);

}  // namespace velmor::coord

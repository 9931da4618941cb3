/*
 * Loads, stores and obtains the relay's enrolment. ensureIdentity is the entry point: it asks
 * loadState for a stored enrolment, and when none fits the configured join token it makes a key,
 * enrols through coord and hands the result to saveState. The saving functions write through
 * writeFile0600, so a reader sees either the old or the new content of a file. The presence of the
 * identity file is what marks a directory as enrolled, so saveState removes it first and writes it
 * last. parseLeaf and noteCertExpiry stand apart and turn a certificate into dates and a metric.
 */
#include "termnet/state.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "termnet/coord_client.h"
#include "termnet/json_reader.h"
#include "termnet/metrics.h"
#include "termnet/netaddr.h"

namespace velmor::termnet {

namespace {

namespace json = boost::json;

// Go's *PathError: "op path: cause".
base::Error PathError(std::string_view op, const std::string& path, int e) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, base::ErrnoText(e)));
}

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

base::Error ReadInto(const std::string& dir, std::string_view name, std::string& out) {
  auto data = readFile(Join(dir, name));
  if (!data) return base::Errorf("termnet: 读 {}: {}", name, data.error());
  out = std::move(*data);
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Error DecodeIdentity(std::string_view text, Identity& id) {
  auto v = base::JsonParseExact(text);
  if (!v) return v.error();
  return jsonread::ReadObject(*v, "Identity", [&](jsonread::Reader& r) {
    r.Str("relayId", id.RelayID);
    r.Str("virtualIP", id.VirtualIP);
    r.Str("consoleOrigin", id.ConsoleOrigin);
    r.Str("tokenHash", id.TokenHash);
  });
}

// Flushes a directory's entries (renames and unlinks) to stable storage.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Go's os.MkdirAll(dir, 0700): every missing component is created with mode 0700 (less umask).
base::Error MkdirAll0700(const std::string& dir) {
  // Works from the deepest path upwards by recursion: with only "/a" present, "/a/b/c" recurses to
  // "/a/b", then "/a", which exists, and the directories are made on the way back. An existing
  // directory keeps its mode.
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // A slash at index 0 is the root, which needs no creating, so the recursion ends there.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll0700(dir.substr(0, slash))) return err;
  }
  // EEXIST is success: another process may have made the directory, or the path ends in a slash
  // and the recursion has just made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

// A null or unreadable time becomes the epoch instead of an error. timegm reads the fields as UTC,
// so the local time zone has no influence.
std::chrono::system_clock::time_point FromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

base::Result<std::string> readFile(const std::string& path, bool* not_exist) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Written only when the open fails, so a caller must initialise its flag to false, as
    // loadState does.
    if (not_exist != nullptr) *not_exist = e == ENOENT;
    return PathError("open", path, e);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string EncodeIdentity(const Identity& id) {
  json::object o;
  o["relayId"] = id.RelayID;
  o["virtualIP"] = id.VirtualIP;
  o["consoleOrigin"] = id.ConsoleOrigin;
  o["tokenHash"] = id.TokenHash;
  return base::JsonEncode(o);
}

base::Result<LoadedState> loadState(const std::string& dir) {
  LoadedState out;
  bool missing = false;
  auto idText = readFile(Join(dir, kIdentityFile), &missing);
  if (!idText) {
    // Only a missing identity file means "not enrolled". Once it exists, failing to read any of
    // the other four files is an error, because saveState puts them in place first.
    if (missing) return out;
    return base::Errorf("termnet: 读 {}: {}", kIdentityFile, idText.error());
  }
  relayState& st = out.state;
  if (auto err = DecodeIdentity(*idText, st.ID)) return base::Errorf("termnet: {} 解不出: {}", kIdentityFile, err);
  if (st.ID.RelayID.empty() || st.ID.VirtualIP.empty()) {
    return base::Errorf("termnet: {} 缺 relayId 或 virtualIP", kIdentityFile);
  }
  std::string keyText;
  if (auto err = ReadInto(dir, kWGKeyFile, keyText)) return err;
  // saveState ends the key file with a newline, which has to go before parsing. The trimmed view
  // points into keyText.
  auto key = crypto::ParsePrivateKey(TrimSpace(keyText));
  if (!key) return base::Errorf("termnet: {} 解不出: {}", kWGKeyFile, key.error());
  st.WGKey = *key;
  if (auto err = ReadInto(dir, kClientCertFile, st.CertPEM)) return err;
  if (auto err = ReadInto(dir, kClientKeyFile, st.KeyPEM)) return err;
  if (auto err = ReadInto(dir, kCoordCAFile, st.CAPEM)) return err;
  out.found = true;
  return out;
}

base::Error saveState(const std::string& dir, const relayState& state) {
  if (auto err = MkdirAll0700(dir)) return base::Errorf("termnet: 建状态目录 {}: {}", dir, err);
  // Only a directory whose every file is in place may count as enrolled. A re-enrolment replaces
  // the key and the certificate, so the old "identity.json" goes first: a crash part-way must not
  // leave the old identity next to the new key.
  std::string identity = EncodeIdentity(state.ID);
  const std::string idPath = Join(dir, kIdentityFile);
  // The removal is synced before the new key is written, so a crash cannot bring the old identity
  // back beside it. On a first enrolment there is nothing to remove, hence ENOENT is accepted.
  if (::unlink(idPath.c_str()) == 0) {
    SyncDir(dir);
  } else if (errno != ENOENT) {
    return base::Errorf("termnet: 写 {}: {}", kIdentityFile, PathError("remove", idPath, errno));
  }
  if (auto err = writeFile0600(dir, kWGKeyFile, state.WGKey.Base64() + "\n")) return err;
  if (auto err = saveCert(dir, state.CertPEM, state.KeyPEM, state.CAPEM)) return err;
  SyncDir(dir);  // the four files are durable before the identity that makes them count
  if (auto err = writeFile0600(dir, kIdentityFile, identity)) return err;
  // Makes the rename of the identity file itself durable; until then a crash may leave the
  // directory looking unenrolled.
  SyncDir(dir);
  return {};
}

// Stops at the first failure and does not sync the directory; saveState does that afterwards. The
// directory must already exist.
base::Error saveCert(const std::string& dir, std::string_view certPEM, std::string_view keyPEM, std::string_view caPEM) {
  if (auto err = writeFile0600(dir, kClientCertFile, certPEM)) return err;
  if (auto err = writeFile0600(dir, kClientKeyFile, keyPEM)) return err;
  return writeFile0600(dir, kCoordCAFile, caPEM);
}

base::Error saveIdentity(const std::string& dir, const std::string& relayID, const std::string& virtualIP,
                         const std::string& consoleOrigin, const std::string& tokenHash) {
  return writeFile0600(dir, kIdentityFile, EncodeIdentity(Identity{relayID, virtualIP, consoleOrigin, tokenHash}));
}

base::Error writeFile0600(const std::string& dir, std::string_view name, std::string_view data) {
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another try with a new random number; any other open error ends
  // the loop at once.
  for (int attempt = 0; attempt < 10000; attempt++) {
    uint32_t r = 0;
    (void)crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    // The temporary file sits in the target directory because rename cannot cross file systems.
    tmp = Join(dir, fmt::format(".{}.{}", name, r));
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::Errorf("termnet: 写 {}: {}", name, PathError("open", tmp, errno));
  // Removes the temporary file on every return below. After a successful rename that name is gone
  // and the unlink does nothing. It is declared after the fd check, so it never removes a file
  // this call did not create.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::Errorf("termnet: chmod {}: {}", name, PathError("chmod", tmp, e));
  }
  // write may accept less than asked: if 4096 of 10000 bytes go out, off becomes 4096 and the next
  // pass sends the remaining 5904. Empty data skips the loop and yields an empty file.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Errorf("termnet: 写 {}: {}", name, PathError("write", tmp, e));
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("termnet: sync {}: {}", name, PathError("sync", tmp, e));
  }
  if (::close(fd) != 0) return base::Errorf("termnet: 关 {}: {}", name, PathError("close", tmp, errno));
  const std::string final_path = Join(dir, name);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return base::Errorf("termnet: 落 {}: {}", name,
                        base::Error::New(fmt::format("rename {} {}: {}", tmp, final_path, base::ErrnoText(errno))));
  }
  return {};
}

std::string tokenHash(std::string_view token) {
  // An empty token keeps an empty hash, so it never looks like the digest of a real one.
  if (token.empty()) return {};
  auto d = crypto::Sha256(token);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

base::Result<LeafCert> parseLeaf(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    return base::Error::New("termnet: 客户端证书不是 PEM");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 advances the pointer it is given, so it gets a copy: der must still point at the
  // start to be freed, and the distance p has moved reveals bytes left after the certificate.
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  bool trailing = cert != nullptr && p != der + len;
  OPENSSL_free(der);
  if (cert == nullptr || trailing) {
    X509_free(cert);
    return base::Errorf("termnet: 客户端证书解不出: {}", base::Error::New("x509: malformed certificate"));
  }
  LeafCert leaf{FromAsn1(X509_get0_notBefore(cert)), FromAsn1(X509_get0_notAfter(cert))};
  X509_free(cert);
  return leaf;
}

void noteCertExpiry(std::string_view pem) {
  auto leaf = parseLeaf(pem);
  if (!leaf) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(leaf->NotAfter.time_since_epoch()).count();
  nodeMetrics().certNotAfter.Set(static_cast<double>(secs));
}

base::Result<EnsuredIdentity> ensureIdentity(const base::Context& ctx, relayCoord& coord, const Config& cfg) {
  auto loaded = loadState(cfg.StateDir);
  if (!loaded) return loaded.error();
  EnsuredIdentity out;
  // A stored enrolment is reused when no token is configured or when the token is the one it was
  // made with, so restarting with the same token does not spend it again. A different token falls
  // through and enrols anew, replacing the stored state.
  if (loaded->found && (cfg.JoinToken.empty() || tokenHash(cfg.JoinToken) == loaded->state.ID.TokenHash)) {
    out.state = std::move(loaded->state);
    return out;
  }
  if (cfg.JoinToken.empty()) {
    return base::Error::New(
        "termnet: 状态目录里没有注册结果,也没有加入令牌(VELMOR_RELAY_JOIN_TOKEN);到控制台「服务器」页为本中转发一张");
  }
  // Each enrolment gets a new key pair; the request carries only the public half.
  auto priv = crypto::GenerateKey();
  if (!priv) return priv.error();
  TermRelayEnrollRequest req{cfg.JoinToken, priv->Public().Base64(), cfg.StaticEndpoint, cfg.HomeRegion};
  auto resp = coord.Enroll(ctx, req);
  if (!resp) {
    // A 401 gets its own message because the remedy is a new token, while other failures are
    // passed on with their cause.
    if (const auto* he = resp.error().As<httpError>(); he != nullptr && he->Status == 401) {
      return base::Errorf("termnet: 加入令牌无效、已用或已过期({});到控制台重发一张,换进环境文件再重启", resp.error());
    }
    return base::Errorf("termnet: 注册失败: {}", resp.error());
  }
  auto vip = ParseAddr(resp->VirtualIP);
  // Checked before anything is saved, so an incomplete reply leaves the old state directory
  // untouched. The virtual address must be IPv4; an empty CA is let through.
  if (!vip || !vip->v4 || resp->RelayID.empty() || resp->ClientCert.CertPEM.empty() || resp->ClientCert.KeyPEM.empty()) {
    return base::Errorf("termnet: 注册回包不完整(relayId={} virtualIP={})", base::Quote(resp->RelayID),
                        base::Quote(resp->VirtualIP));
  }
  relayState& st = out.state;
  st.ID = Identity{resp->RelayID, resp->VirtualIP, resp->ConsoleOrigin, tokenHash(cfg.JoinToken)};
  st.WGKey = *priv;
  st.CertPEM = resp->ClientCert.CertPEM;
  st.KeyPEM = resp->ClientCert.KeyPEM;
  st.CAPEM = resp->ClientCert.CAPEM;
  // If saving fails the caller gets the error and not the new identity, even though coord has
  // already accepted the enrolment.
  if (auto err = saveState(cfg.StateDir, st)) return err;
  base::Logf("termnet: 已注册为中转 {}(VIP {})", st.ID.RelayID, st.ID.VirtualIP);
  out.keys = std::move(resp->DevTermKeys);
  out.enrolled = true;
  return out;
}

}  // namespace velmor::termnet

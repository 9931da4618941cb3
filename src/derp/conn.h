// A relay stream: one TCP connection, optionally under TLS, that one task reads while others write
// (writes serialised by the caller), with read and write deadlines and a Close that any thread may
// call to unblock both directions.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "derp/frame.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace velmor::derp {

// What a TLS dial trusts and whom it expects.
struct TlsConfig {
  std::string ServerName;  // empty: taken from the dialled address
  int MinVersion = 0;      // an OpenSSL protocol version (TLS1_2_VERSION, ...); 0 = unset
  std::string RootCAsPEM;  // extra trust roots (concatenated PEM certificates)
  bool UseSystemRoots = true;
};

// Go's net.ErrClosed and os.ErrDeadlineExceeded.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
inline const base::Error ErrIOTimeout = base::Error::New("i/o timeout");

class Conn final : public Reader, public Writer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes ownership of a connected TCP socket.
  static std::shared_ptr<Conn> FromSocket(int fd);
  // Runs the client or server side of a TLS handshake over a connected socket (the socket is
  // closed on failure). `ctx` bounds the handshake.
  static base::Result<std::shared_ptr<Conn>> ClientTLS(int fd, const base::Context& ctx, const TlsConfig& cfg);
  static base::Result<std::shared_ptr<Conn>> ServerTLS(int fd, const base::Context& ctx, SSL_CTX* ssl_ctx);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Error ReadFull(std::span<std::uint8_t> buf) override;
  // The next frame, in place in the stream's read buffer (errors as DecodeFrame). The view stays
  // valid until the next read that has to go to the socket: any ReadFull, or a NextFrame called
  // while FrameBuffered() is false.
  base::Result<FrameView> NextFrame();
  // A whole frame (or a foreign header) is buffered: NextFrame returns it without reading.
  bool FrameBuffered() const;
  base::Error Write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) override;
  // Writes every buffer in order: one gather write where the socket takes it all, one TLS write
  // of the joined bytes under TLS.
  // On failure, `written` (when given) tells how many bytes did go out.
  base::Error WriteAll(std::span<const std::span<const std::uint8_t>> bufs, std::size_t* written = nullptr);
  // Plain TCP only: writes what the socket takes right now, in order, without waiting, and
  // returns how many bytes that was (0 when the socket buffer is full).
  base::Result<std::size_t> TryWrite(std::span<const std::span<const std::uint8_t>> bufs);

  // A missing time point clears the deadline. A passed deadline fails the operation with an error
  // that wraps ErrIOTimeout; operations already blocked keep the deadline they started with.
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(std::optional<TimePoint> t) { read_deadline_ = Encode(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) { write_deadline_ = Encode(t); }

  // Idempotent; pending and later reads and writes fail with ErrClosed.
  void Close();
  bool UsesTLS() const { return ssl_ != nullptr; }
  // The TLS server name the peer sent or that we asked for (empty without TLS).
  std::string ServerName() const;
  const std::string& RemoteAddr() const { return remote_; }

 private:
  explicit Conn(int fd);
  static std::int64_t Encode(std::optional<TimePoint> t) {
    return t ? t->time_since_epoch().count() : 0;
  }
  base::Error Wait(short events, std::int64_t deadline, const char* op);
  base::Error OpError(const char* op, const base::Error& cause) const;
  // Reads what the stream has (at least one byte) into `buf`; ErrEOF at its end.
  base::Result<std::size_t> ReadSome(std::span<std::uint8_t> buf);
  base::Result<std::size_t> ReadSomePlain(std::span<std::uint8_t> buf);
  base::Result<std::size_t> ReadSomeTLS(std::span<std::uint8_t> buf);
  // Reads until `need` bytes are buffered from rpos_ on, moving them to the front first when
  // they would not fit behind it.
  base::Error Fill(std::size_t need);
  std::span<std::uint8_t> Buffered() const { return {rbuf_.get() + rpos_, rlen_ - rpos_}; }

  int fd_;
  int wake_fd_;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;  // SSL objects are not thread-safe; held only around non-blocking calls
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
  std::string local_, remote_;
  // Read buffer (the reader task only): room for the largest frame and many small ones.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0, rlen_ = 0;
  Bytes wbuf_;  // TLS gather buffer (writers are serialised by the caller)
};

// Go's net.SplitHostPort.
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);

// The TLS settings a dial uses: a copy of `cfg` (or an empty one), minimum TLS 1.2 when unset,
// and the host of `addr` as server name when none is set and `addr` splits.
TlsConfig effectiveTlsConfig(const std::string& addr, const TlsConfig* cfg);

// Opens a relay stream to `addr` (host:port), bounded by `ctx`.
base::Result<std::shared_ptr<Conn>> dialConn(const base::Context& ctx, const std::string& addr, bool use_tls,
                                             const TlsConfig* cfg);

}  // namespace velmor::derp

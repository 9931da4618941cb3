// The device agent's answer to the attach request, read ahead of the WebSocket layer. That layer
// reads a refusal's whole body (and reserves room for as much as its head announces), where the
// relay needs only the status and the start of the body. So the device connection is wrapped in
// an AnswerGate for the dial: an answer that switches protocols is handed on untouched, and a
// refusal stays here, read only as far as the body limit, while the WebSocket layer sees the
// connection end.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/conn.h"

namespace velmor::relay {

struct AgentAnswer {
  unsigned status = 0;
  std::string body;       // at most the body limit, decoded from its transfer coding
  bool complete = false;  // nothing more of it is needed: the body ended, or the limit is reached
};

// The answer whose head `bytes` begins with; nullopt while its head is not complete (or is
// malformed). `atEnd`: nothing follows `bytes` (the connection ended).
std::optional<AgentAnswer> ReadAgentAnswer(std::string_view bytes, std::size_t bodyLimit, bool atEnd);

class AnswerGate final : public Conn {
 public:
  // How much of an answer is ever held: a head the WebSocket layer would take and the body's start.
  static constexpr std::size_t kHoldLimit = 16 * 1024;

  AnswerGate(std::unique_ptr<Conn> inner, boost::asio::any_io_executor ex, std::size_t bodyLimit);
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override;
  void AsyncWriteSome(const ConstBufferList& bufs, IoHandler h) override { inner_->AsyncWriteSome(bufs, std::move(h)); }
  void Close() override { inner_->Close(); }
  // The answer when it was a refusal (a status other than 101), once the handshake failed on it.
  const std::optional<AgentAnswer>& Refusal() const { return refusal_; }

 private:
  enum class State { kHead, kOpen, kRefused };
  void ReadMore(boost::asio::mutable_buffer buf, IoHandler h);
  void Deliver(boost::asio::mutable_buffer buf, IoHandler h);
  void Complete(IoHandler h, boost::system::error_code ec, std::size_t n);

  std::unique_ptr<Conn> inner_;
  boost::asio::any_io_executor ex_;
  std::size_t bodyLimit_;
  State state_ = State::kHead;
  std::string held_;         // read from the agent, not yet handed on
  std::size_t handedOn_ = 0;  // how much of `held_` was
  std::optional<AgentAnswer> refusal_;
};

}  // namespace velmor::relay

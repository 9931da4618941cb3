/*
 * Holds back the first bytes read from a connection until they show how the peer answered an HTTP
 * request. Each read in the head state adds to the held bytes and parses them again from the
 * start. Status 101 opens the gate: the held bytes, head included, are replayed and later reads go
 * straight to the inner connection. Another status is kept as a refusal, and the reader sees end
 * of stream.
 */
#include "relay/agent_answer.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstring>

namespace velmor::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

std::optional<AgentAnswer> ReadAgentAnswer(std::string_view bytes, std::size_t bodyLimit, bool atEnd) {
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);  // the body is read only as far as `bodyLimit`, whatever it announces
  error_code ec;
  // The parser is not eager yet, so it stops after the head and the body buffer can be installed
  // before any body byte is parsed.
  std::size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!p.is_header_done()) return std::nullopt;
  bytes.remove_prefix(used);
  AgentAnswer a;
  a.status = p.get().result_int();
  a.body.resize(bodyLimit);
  auto& room = p.get().body();
  room.data = a.body.data();
  room.size = a.body.size();
  room.more = true;
  p.eager(true);
  while (!p.is_done() && room.size > 0) {
    ec = {};
    used = bytes.empty() ? 0 : p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // Input is used up and no more will come, so the parser is told of the end. That completes a
    // body without a declared length, but not one shorter than its Content-Length.
    if (bytes.empty() && (!ec || ec == http::error::need_more) && atEnd) {
      p.put_eof(ec);  // a body that runs until the connection closes
      break;
    }
    if (ec || used == 0) break;
  }
  // A full buffer counts as complete too, since nothing beyond the limit is wanted; a bodyLimit of
  // 0 is therefore complete once the head is.
  a.complete = p.is_done() || room.size == 0;
  // The parser shrinks room.size as it writes: with a limit of 1,000 and 300 body bytes, 700
  // remain and the body is cut to 300.
  a.body.resize(bodyLimit - room.size);
  return a;
}

AnswerGate::AnswerGate(std::unique_ptr<Conn> inner, asio::any_io_executor ex, std::size_t bodyLimit)
    : inner_(std::move(inner)), ex_(std::move(ex)), bodyLimit_(bodyLimit) {}

void AnswerGate::AsyncReadSome(asio::mutable_buffer buf, IoHandler h) {
  switch (state_) {
    case State::kOpen:
      if (handedOn_ < held_.size()) return Deliver(buf, std::move(h));
      return inner_->AsyncReadSome(buf, std::move(h));
    case State::kRefused:
      return Complete(std::move(h), asio::error::eof, 0);
    case State::kHead:
      return ReadMore(buf, std::move(h));
  }
}

void AnswerGate::ReadMore(asio::mutable_buffer buf, IoHandler h) {
  const std::size_t start = held_.size();
  if (start >= kHoldLimit) return Complete(std::move(h), asio::error::eof, 0);  // no head within the limit
  held_.resize(std::min(kHoldLimit, start + 4096));
  // Executor and slot are fetched before h moves into the lambda, so the inner read runs and
  // cancels as the caller's own would. The lambda holds a plain this, so the gate must outlive the
  // read.
  auto ex = asio::get_associated_executor(h, ex_);
  auto slot = asio::get_associated_cancellation_slot(h);
  inner_->AsyncReadSome(
      asio::buffer(held_.data() + start, held_.size() - start),
      asio::bind_cancellation_slot(
          slot, asio::bind_executor(ex, [this, start, buf, h = std::move(h)](error_code ec, std::size_t n) mutable {
            held_.resize(start + n);
            auto answer = ReadAgentAnswer(held_, bodyLimit_, static_cast<bool>(ec));
            if (answer && answer->status == 101) {
              state_ = State::kOpen;
              return Deliver(buf, std::move(h));
            }
            // An unfinished refusal is accepted when the connection has ended or the hold is full,
            // as its body cannot grow further.
            if (answer && (answer->complete || ec || held_.size() >= kHoldLimit)) {
              refusal_ = std::move(answer);
              state_ = State::kRefused;
              std::string().swap(held_);
              return Complete(std::move(h), asio::error::eof, 0);
            }
            if (ec) return Complete(std::move(h), ec, 0);
            ReadMore(buf, std::move(h));
          })));
}

void AnswerGate::Deliver(asio::mutable_buffer buf, IoHandler h) {
  // With 5,000 bytes held and a 2,000-byte buffer, three reads return 2,000, 2,000 and 1,000.
  const std::size_t n = std::min(buf.size(), held_.size() - handedOn_);
  std::memcpy(buf.data(), held_.data() + handedOn_, n);
  handedOn_ += n;
  if (handedOn_ == held_.size()) {
    std::string().swap(held_);  // its storage too (an assignment would keep it for the session)
    handedOn_ = 0;
  }
  Complete(std::move(h), {}, n);
}

void AnswerGate::Complete(IoHandler h, error_code ec, std::size_t n) {
  // Posting keeps the handler from running inside the call that started the read.
  asio::post(ex_, asio::append(std::move(h), ec, n));
}

}  // namespace velmor::relay

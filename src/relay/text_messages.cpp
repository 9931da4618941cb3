/*
 * Passes reads through to the wrapped connection and runs the bytes of each completed read through
 * a small frame header parser before the caller sees them. The parser keeps its place in the
 * object's fields, so a header or payload may be split between reads at any byte. Each data
 * message that begins queues one flag, and NextWasText takes the flags off in the same order.
 */
#include "relay/text_messages.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include <algorithm>

namespace velmor::relay {

namespace asio = boost::asio;

namespace {
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
}  // namespace

TextMessages::TextMessages(std::unique_ptr<Conn> inner, asio::any_io_executor ex)
    : inner_(std::move(inner)), ex_(std::move(ex)) {}

void TextMessages::AsyncReadSome(asio::mutable_buffer buf, IoHandler h) {
  // Both must be read from h before it is moved into the lambda. Binding them there lets a cancel
  // of the caller's handler reach the inner read.
  auto ex = asio::get_associated_executor(h, ex_);
  auto slot = asio::get_associated_cancellation_slot(h);
  inner_->AsyncReadSome(
      buf, asio::bind_cancellation_slot(
               slot, asio::bind_executor(ex, [this, buf, h = std::move(h)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
                 Scan(static_cast<uint8_t*>(buf.data()), n);
                 std::move(h)(ec, n);
               })));
}

bool TextMessages::NextWasText() {
  if (text_.empty()) return false;
  const bool text = text_.front();
  text_.pop_front();
  return text;
}

void TextMessages::Scan(uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (payloadLeft_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<uint64_t>(payloadLeft_, n));
      p += skip;
      n -= skip;
      payloadLeft_ -= skip;
      continue;
    }
    if (headHave_ == 0) {  // a frame begins: a message too, unless it continues one or is a control frame
      const uint8_t op = *p & 0x0f;
      if (op == kOpText) *p = static_cast<uint8_t>((*p & 0xf0) | kOpBinary);
      if (op == kOpText || op == kOpBinary) text_.push_back(op == kOpText);
    }
    head_[headHave_++] = *p++;
    n--;
    if (headHave_ == 2) {
      const uint8_t len7 = head_[1] & 0x7f;
      // A second byte of 0xFE has the mask bit and 126, so the header takes 2 + 2 + 4 = 8 bytes.
      headSize_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
    }
    if (headHave_ < 2 || headHave_ < headSize_) continue;
    uint64_t len = head_[1] & 0x7f;
    if (len >= 126) {
      const std::size_t bytes = len == 126 ? 2 : 8;
      len = 0;
      for (std::size_t i = 0; i < bytes; i++) len = (len << 8) | head_[2 + i];
    }
    payloadLeft_ = len;
    headHave_ = 0;
  }
}

}  // namespace velmor::relay

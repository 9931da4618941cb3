// The browser leg's text messages. The relay refuses every text message from a browser, but the
// WebSocket layer checks a text message's UTF-8 as it reads it, and on invalid UTF-8 it fails the
// connection with a close of its own (1007) before the relay can answer with the close its
// protocol gives. So on the browser leg this wrapper follows the frames as they arrive, shows the
// WebSocket layer every data message as binary, and notes in order which ones were text.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <memory>

#include "relay/conn.h"

namespace velmor::relay {

class TextMessages final : public Conn {
 public:
  TextMessages(std::unique_ptr<Conn> inner, boost::asio::any_io_executor ex);
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override;
  void AsyncWriteSome(const ConstBufferList& bufs, IoHandler h) override { inner_->AsyncWriteSome(bufs, std::move(h)); }
  void Close() override { inner_->Close(); }

  // Whether the next message, in the order the WebSocket layer delivers them, was sent as text.
  // Asked once for each message read.
  bool NextWasText();

  // Follows the frames in the next `n` bytes of the stream, turning text messages into binary.
  void Scan(uint8_t* p, std::size_t n);

 private:
  std::unique_ptr<Conn> inner_;
  boost::asio::any_io_executor ex_;
  std::deque<bool> text_;     // one entry per message begun and not yet asked about
  uint8_t head_[14] = {};     // the frame header being read
  std::size_t headHave_ = 0;  // bytes of it so far
  std::size_t headSize_ = 2;  // its whole size, once its second byte is known
  uint64_t payloadLeft_ = 0;  // of the current frame
};

}  // namespace velmor::relay

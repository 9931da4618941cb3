// A relay client double: records what is sent, fails on request, and delivers what a test pushes.
#pragma once

#include <mutex>
#include <vector>

#include "wg/dual_bind.h"

namespace velmor::wg::testing {

class FakeDerp final : public DerpClient {
 public:
  // Send fails from the `fail_at`-th call on (1-based); 0 never fails.
  explicit FakeDerp(int fail_at = 0) : fail_at_(fail_at) {}

  base::Error Close() override {
    recv_->Close();
    return {};
  }
  bool Connected() const override { return true; }
  std::shared_ptr<derp::Queue<derp::Message>> Recv() override { return recv_; }
  base::Error Send(const Key& dst, std::span<const std::uint8_t> datagram) override {
    std::lock_guard l(mu_);
    ++calls_;
    if (fail_at_ > 0 && calls_ >= fail_at_) return base::Error::New("boom");
    sent_.push_back({dst, {datagram.begin(), datagram.end()}});
    return {};
  }

  void Deliver(const Key& src, std::vector<std::uint8_t> payload) { recv_->TryPush({src, std::move(payload)}); }
  std::vector<derp::Message> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  const int fail_at_;
  std::shared_ptr<derp::Queue<derp::Message>> recv_ = std::make_shared<derp::Queue<derp::Message>>(32);
  mutable std::mutex mu_;
  int calls_ = 0;
  std::vector<derp::Message> sent_;
};

}  // namespace velmor::wg::testing

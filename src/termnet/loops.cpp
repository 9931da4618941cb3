/*
 * Keeps the relay in step with coord: syncLoop carries a version cursor from one peer-list answer
 * into the next request, and CertRenewer replaces the client certificate before it runs out. A
 * renewal pass first saves a certificate left over from a failed save, then renews if one is due.
 * Both tell identity rejections from other failures through noteCoordRejection. CertRenewer has no
 * lock, so a single thread must own it.
 */
#include "termnet/loops.h"

#include <condition_variable>
#include <mutex>

#include "base/gofmt.h"
#include "base/log.h"
#include "termnet/state.h"

namespace velmor::termnet {

bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The callback owns a share of the waker, so the waker stays valid even if the callback runs
  // after this function has returned.
  auto w = std::make_shared<Waker>();
  auto reg = ctx.OnDone([w] {
    std::lock_guard l(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->mu);
  bool cut = w->cv.wait_for(l, d, [&] { return w->done; });
  return !cut;
}

void syncLoop(const base::Context& ctx, relayCoord& coord, const ApplyPeerListFunc& apply, const PauseFunc& pause) {
  RetryDelay delay;
  std::string cursor;
  while (!ctx.Done()) {
    auto list = coord.RelayPeers(ctx, cursor);
    if (!list) {
      if (ctx.Done()) return;
      bool ok;
      if (noteCoordRejection("拉中转对端", list.error())) {
        ok = pause(ctx, kRejectedWait);
      } else {
        base::Logf("termnet: 拉中转对端失败({}),{} 后重试", list.error(), base::FormatDuration(delay.current()));
        ok = pause(ctx, delay.current());
      }
      if (!ok) return;
      // Successive failures wait 1, 2, 4, 8, 16 and then 30 s; a rejection waits its fixed minute
      // but still advances the delay.
      delay.failed();
      continue;
    }
    // The cursor stays put when applying fails, so the next request asks again from the last
    // applied version.
    if (auto err = apply(*list)) {
      base::Logf("{};{} 后重试", err, base::FormatDuration(delay.current()));
      if (!pause(ctx, delay.current())) return;
      delay.failed();
      continue;
    }
    if (list->Version.empty() && !pause(ctx, kNoVersionPause)) return;
    cursor = list->Version;
    delay.reset();
  }
}

base::Result<bool> renewDue(std::string_view certPEM, std::chrono::system_clock::time_point now) {
  auto leaf = parseLeaf(certPEM);
  if (!leaf) return leaf.error();
  auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(leaf->NotAfter - leaf->NotBefore);
  // A 90-day certificate becomes due just after day 60.
  auto threshold = leaf->NotBefore + std::chrono::duration_cast<std::chrono::system_clock::duration>(span * 2 / 3);
  return now > threshold;
}

base::Error CertRenewer::renewOnce(const base::Context& ctx, std::chrono::system_clock::time_point now) {
  auto due = renewDue(certPEM_, now);
  if (!due) return due.error();
  if (!*due) return {};
  auto bundle = coord_.RenewCert(ctx);
  if (!bundle) return bundle.error();
  // certPEM_ changes only after the client has accepted the pair; on a refusal the next pass
  // starts again from the old certificate.
  if (auto err = coord_.setClientCert(bundle->CertPEM, bundle->KeyPEM)) {
    return base::Errorf("termnet: coord 续期回的证书对不能用,未换上、未落盘: {}", err);
  }
  certPEM_ = bundle->CertPEM;
  noteCertExpiry(certPEM_);
  if (auto err = saveCert(stateDir_, bundle->CertPEM, bundle->KeyPEM, bundle->CAPEM)) {
    pendingCert_ = *bundle;
    return base::Errorf(
        "termnet: 新证书已换上,但落盘失败({});本进程照常工作,续期循环每轮重试落盘,重启前须修好状态目录,否则重启后用的是已作废的旧证书",
        err);
  }
  // Drops an older unsaved bundle, which flushPendingCert would otherwise write over the newer one
  // just saved.
  pendingCert_.reset();
  base::Logf("termnet: 客户端证书已续期,到期 {}", bundle->NotAfter.RFC3339());  // in the answer's own offset
  return {};
}

base::Error CertRenewer::flushPendingCert() {
  if (!pendingCert_) return {};
  if (auto err = saveCert(stateDir_, pendingCert_->CertPEM, pendingCert_->KeyPEM, pendingCert_->CAPEM)) {
    return base::Errorf("termnet: 续期换上的新证书仍未落盘({});重启前须修好状态目录,否则重启后用的是已作废的旧证书", err);
  }
  pendingCert_.reset();
  base::Logf("termnet: 续期换上的新证书已补落盘");
  return {};
}

void CertRenewer::pass(const base::Context& ctx, std::chrono::system_clock::time_point now) {
  if (auto err = flushPendingCert()) base::Logf("{}", err);
  if (auto err = renewOnce(ctx, now); err && !ctx.Done()) {
    if (!noteCoordRejection("证书续期", err)) base::Logf("termnet: 证书续期失败(standby 上会是 503,稍后重试): {}", err);
  }
}

}  // namespace velmor::termnet

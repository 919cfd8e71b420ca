#include "sqo/internal/pool.h"

#include <algorithm>

namespace sqo::internal {
namespace {

constexpr int kDefaultMaxIdle = 2;
constexpr Duration kMinCleanInterval = std::chrono::seconds(1);
// A connection back in the pool for less than this is reused without looking at its socket: the look is a
// system call on every statement, and a server restart takes longer than this anyway.
constexpr Duration kTrustIdle = std::chrono::seconds(1);

// An address that tells threads apart.
const void* thisThread() {
  thread_local char tag;
  return &tag;
}

}  // namespace

Pool::~Pool() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    closing.swap(idle_);
  }
  cleaner_wake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

int Pool::maxIdleLocked() const {
  int n = max_idle_ == 0 ? kDefaultMaxIdle : std::max(max_idle_, 0);
  return max_open_ > 0 ? std::min(n, max_open_) : n;
}

void Pool::expireLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) {
  if (lifetime_ <= Duration::zero() && idle_time_ <= Duration::zero()) return;
  // Compacts the idle list in place, keeping its order.
  std::size_t kept = 0;
  for (auto& c : idle_) {
    if (lifetime_ > Duration::zero() && now - c->created >= lifetime_) {
      ++stats_.max_lifetime_closed;
      out.push_back(std::move(c));
    } else if (idle_time_ > Duration::zero() && now - c->returned >= idle_time_) {
      ++stats_.max_idle_time_closed;
      out.push_back(std::move(c));
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  open_ -= static_cast<int>(idle_.size() - kept);
  idle_.resize(kept);
}

void Pool::failedLocked(const DbError& e) {
  if (!fail_fast_.Failed(e, Clock::now())) return;
  // Callers waiting for a connection or for room are refused now rather than at their limits.
  freed_.notify_all();
  room_.notify_all();
}

std::unique_ptr<Conn> Pool::Acquire(bool fresh) {
  std::unique_lock lock(mu_);
  // Whether this caller is the one probe of a server that stopped answering; a probe that does not get its
  // connection leaves the probing to the next caller.
  bool probe = false;
  auto admit = [&] {
    if (probe || !fail_fast_.Down()) return;
    switch (fail_fast_.Enter(Clock::now())) {
      case FailFast::Admit::kGo:
        return;
      case FailFast::Admit::kProbe:
        probe = true;
        return;
      case FailFast::Admit::kRefuse:
        ++stats_.fail_fast_refused;
        throw fail_fast_.Refusal();
    }
  };
  struct ProbeGuard {
    Pool* pool;
    bool& probe;
    bool handed = false;
    ~ProbeGuard() {
      if (probe && !handed) pool->fail_fast_.ProbeEnded();  // runs under the pool's lock
    }
  };
  admit();
  ProbeGuard guard{this, probe};
  // A stalled server keeps its callers; beyond the limit new ones are refused after a short grace, so they do
  // not take every thread of the process with them. The grace lets a burst on a working but loaded server
  // through: there a place frees within moments.
  auto overBusy = [this] { return max_busy_ > 0 && in_use_ + waiting_ >= max_busy_; };
  if (overBusy() &&
      !room_.wait_for(lock, kBusyGrace, [&] { return !overBusy() || (!probe && fail_fast_.Down()); })) {
    ++stats_.busy_refused;
    throw DbError(1040, "08004", "sqo: database busy: " + std::to_string(in_use_ + waiting_) +
                                     " callers are using or waiting for a connection");
  }
  admit();
  // A free connection is waited for no longer than a new one may take to connect.
  const auto waitLimit = Clock::now() + std::chrono::seconds(std::max(1u, opts_.connect_timeout));
  for (;;) {
    admit();
    std::vector<std::unique_ptr<Conn>> closing;
    expireLocked(Clock::now(), closing);
    if (!closing.empty()) {
      lock.unlock();
      closing.clear();
      freed_.notify_all();
      lock.lock();
      continue;
    }
    if (!idle_.empty() && (!fresh || atMaxLocked())) {
      // Prefer the connection this thread used last: a client thread that keeps talking to the same server
      // thread is woken faster than one that changes partners on every statement.
      auto pick = idle_.end() - 1;
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->last_user == thisThread()) {
          pick = std::prev(it.base());
          break;
        }
      }
      std::unique_ptr<Conn> c = std::move(*pick);
      idle_.erase(pick);
      if (fresh) {
        // Make room for the new connection the caller insists on.
        --open_;
        lock.unlock();
        c.reset();
        lock.lock();
        continue;
      }
      ++in_use_;
      lock.unlock();
      if (Clock::now() - c->returned < kTrustIdle || c->Alive()) {
        c->probe = probe;
        guard.handed = true;
        return c;
      }
      // The server closed it while it was idle (a restart, wait_timeout): drop it and look again.
      c.reset();
      lock.lock();
      --in_use_;
      --open_;
      freed_.notify_one();
      continue;
    }
    if (!atMaxLocked()) {
      ++open_;
      ++in_use_;
      ++stats_.opened;
      lock.unlock();
      try {
        std::unique_ptr<Conn> c = Conn::Open(opts_);
        c->probe = probe;
        lock.lock();
        guard.handed = true;
        // A new connection is an answer from the server.
        if (probe) fail_fast_.Worked();
        lock.unlock();
        return c;
      } catch (const DbError& e) {
        lock.lock();
        --open_;
        --in_use_;
        failedLocked(e);
        lock.unlock();
        freed_.notify_one();
        lock.lock();  // the guard ends the probe under the lock
        throw;
      } catch (...) {
        lock.lock();
        --open_;
        --in_use_;
        lock.unlock();
        freed_.notify_one();
        lock.lock();
        throw;
      }
    }
    ++stats_.wait_count;
    ++waiting_;
    bool timedOut = freed_.wait_until(lock, waitLimit) == std::cv_status::timeout;
    --waiting_;
    if (timedOut && atMaxLocked() && idle_.empty()) {
      throw DbError(1040, "08004", "sqo: no free connection within " +
                                       std::to_string(std::max(1u, opts_.connect_timeout)) + " s");
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (!c->Broken()) {
      fail_fast_.Worked();
    } else if (c->BrokenBy() && c->TimedOut()) {
      failedLocked(*c->BrokenBy());
    }
    if (c->probe) {
      c->probe = false;
      fail_fast_.ProbeEnded();
    }
    bool keep = !c->Broken() && !stopping_;
    if (keep && lifetime_ > Duration::zero() && now - c->created >= lifetime_) {
      keep = false;
      ++stats_.max_lifetime_closed;
    } else if (keep && static_cast<int>(idle_.size()) >= maxIdleLocked()) {
      keep = false;
      ++stats_.max_idle_closed;
    }
    if (keep) {
      c->returned = now;
      c->last_user = thisThread();
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  room_.notify_one();
  // A connection not kept closes here, outside the lock.
}

void Pool::SetConnMaxLifetime(Duration d) {
  std::lock_guard lock(mu_);
  lifetime_ = std::max(d, Duration::zero());
  startCleanerLocked();
}

void Pool::SetConnMaxIdleTime(Duration d) {
  std::lock_guard lock(mu_);
  idle_time_ = std::max(d, Duration::zero());
  startCleanerLocked();
}

void Pool::trimIdleLocked(std::vector<std::unique_ptr<Conn>>& out) {
  auto keep = static_cast<std::size_t>(maxIdleLocked());
  if (idle_.size() <= keep) return;
  // Close the least recently returned first.
  auto excess = idle_.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) out.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(excess));
  open_ -= static_cast<int>(excess);
  stats_.max_idle_closed += static_cast<std::int64_t>(excess);
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    max_open_ = std::max(n, 0);
    trimIdleLocked(closing);
  }
  // More room lets waiting callers go on.
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n > 0 ? n : -1;
    trimIdleLocked(closing);
  }
  freed_.notify_all();
}

void Pool::SetMaxBusy(int n) {
  std::lock_guard lock(mu_);
  max_busy_ = std::max(n, 0);
}

void Pool::SetFailFast(Duration spell) {
  std::lock_guard lock(mu_);
  fail_fast_.SetSpell(spell);
}

bool Pool::KnownDown() const {
  std::lock_guard lock(mu_);
  return fail_fast_.Down();
}

void Pool::Answered(Conn& c) {
  std::lock_guard lock(mu_);
  fail_fast_.Worked();
  c.probe = false;
}

DB::Stats Pool::Stats() const {
  std::lock_guard lock(mu_);
  DB::Stats s = stats_;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

void Pool::startCleanerLocked() {
  if (cleaner_.joinable() || (lifetime_ <= Duration::zero() && idle_time_ <= Duration::zero())) {
    cleaner_wake_.notify_all();
    return;
  }
  cleaner_ = std::thread([this] { cleaner(); });
}

void Pool::cleaner() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    Duration every = Duration::max();
    if (lifetime_ > Duration::zero()) every = std::min(every, lifetime_);
    if (idle_time_ > Duration::zero()) every = std::min(every, idle_time_);
    if (every == Duration::max()) {
      cleaner_wake_.wait(lock);
      continue;
    }
    cleaner_wake_.wait_for(lock, std::max(every, kMinCleanInterval));
    if (stopping_) break;
    std::vector<std::unique_ptr<Conn>> closing;
    expireLocked(Clock::now(), closing);
    if (closing.empty()) continue;
    lock.unlock();
    closing.clear();
    freed_.notify_all();
    lock.lock();
  }
}

}  // namespace sqo::internal

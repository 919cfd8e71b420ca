// The connection pool behind DB: limits on open and idle connections and on their age, dead idle
// connections dropped on the way out, and a cleaner that closes connections past their time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "sqo/internal/conn.h"
#include "sqo/internal/fail_fast.h"

namespace sqo::internal {

class Pool {
 public:
  explicit Pool(ConnOptions opts) : opts_(std::move(opts)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one caller; `fresh` skips the idle ones. Waits while max_open connections are out.
  // While the server is known not to answer, refuses at once (see FailFast).
  std::unique_ptr<Conn> Acquire(bool fresh = false);
  // Back to the idle list, or closed when broken, too old, or beyond max_idle. What became of the
  // connection tells whether the server answers.
  void Release(std::unique_ptr<Conn> c);
  // The server answered on c, which the caller keeps for more (a transaction).
  void Answered(Conn& c);

  // Runs fn on a pooled connection. A request that never reached the server (the connection had died)
  // is tried again, on a new connection the last time; `idempotent` work is also tried again after a
  // connection failure midway.
  template <typename F>
  auto Run(F&& fn, bool idempotent = false) -> std::invoke_result_t<F&, Conn&> {
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> c = Acquire(attempt >= kRetries);
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Conn&>>) {
          fn(*c);
          Release(std::move(c));
          return;
        } else {
          auto r = fn(*c);
          Release(std::move(c));
          return r;
        }
      } catch (const DbError& e) {
        bool again = c->Broken() && attempt < kRetries && (idempotent || NotSent(e));
        Release(std::move(c));
        if (!again) throw;
      } catch (...) {
        Release(std::move(c));
        throw;
      }
    }
  }

  void SetConnMaxLifetime(Duration d);
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxIdleTime(Duration d);
  void SetMaxBusy(int n);
  void SetFailFast(Duration spell);
  bool KnownDown() const;
  DB::Stats Stats() const;

 private:
  static constexpr int kRetries = 2;
  static constexpr std::chrono::milliseconds kBusyGrace{250};
  using Clock = Conn::Clock;

  int maxIdleLocked() const;
  bool atMaxLocked() const { return max_open_ > 0 && open_ >= max_open_; }
  void trimIdleLocked(std::vector<std::unique_ptr<Conn>>& out);
  void startCleanerLocked();
  // Takes in a failure seen while connecting or on a connection; wakes waiters when it began a spell.
  void failedLocked(const DbError& e);
  void cleaner();
  // Moves idle connections past their time into `out`, to be closed outside the lock.
  void expireLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out);

  const ConnOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable freed_;            // a connection went idle or closed
  std::condition_variable room_;             // a caller over the busy limit may find room
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  int open_ = 0;
  int in_use_ = 0;
  int max_open_ = 0;  // <= 0: no limit
  int max_busy_ = 0;  // callers holding or waiting for a connection; <= 0: no limit
  int waiting_ = 0;
  int max_idle_ = 0;  // 0: the default of 2; < 0: none
  Duration lifetime_{0};
  Duration idle_time_{0};
  DB::Stats stats_;
  FailFast fail_fast_;
  bool stopping_ = false;
  std::condition_variable cleaner_wake_;
  std::thread cleaner_;
};

}  // namespace sqo::internal

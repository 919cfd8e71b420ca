// Staged rollouts of public firmware versions: each rollout's stages (a share of the model's devices and a
// minimum duration), the success share of the stage's offers that moves it to the next stage and the error
// share that halts it. The rows live in the module's own table, so that a halt holds across restarts and for
// every process on the database; each process keeps the gates the checks read in memory, reloaded after its
// own writes and refreshed by a timer that also advances and halts the rollouts by their outcome counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fwmgr/internal/decide.h"
#include "fwmgr/internal/fleet.h"
#include "zep/api.h"

namespace fwmgr::internal {

struct State;

struct Stage {
  int percent = 0;                 // 1..100 of the model's devices
  std::chrono::seconds minimum{0};  // before the stage may advance by itself
  bool operator==(const Stage&) const = default;
};

// Stages written "percent:seconds" separated by commas ("10:3600,50:86400,100:0"): at most 20, shares
// rising, the last one 100, durations at most a year. Nothing when the text breaks a rule.
std::optional<std::vector<Stage>> ParseStages(std::string_view text);
std::string StagesText(const std::vector<Stage>& stages);

enum class RolloutState { Running = 0, Halted = 1, Completed = 2, Aborted = 3 };
std::string_view Name(RolloutState s);

// Offers and their outcomes toward one target, all steps together.
struct Counts {
  std::int64_t offered = 0, succeeded = 0, failed = 0;
  Counts operator-(const Counts& o) const { return {offered - o.offered, succeeded - o.succeeded, failed - o.failed}; }
  bool operator==(const Counts&) const = default;
};

struct Rollout {
  std::string ver;   // the full version rolled out, spelled as its release row
  std::string prev;  // the version public when the rollout was made ("" when none was)
  std::vector<Stage> stages;
  int successPct = 0;  // a stage whose offers succeeded at least this share advances
  int errorPct = 0;    // a stage whose offers failed at least this share halts
  int stage = 0;       // index into stages
  RolloutState state = RolloutState::Running;
  Instant stageAt;  // when the current stage began (or was resumed)
  Counts base;      // the target's counts then; the stage's own are the totals less these
};

// The gate a rollout puts on its version's checks; nothing once it is completed (every device in).
std::optional<Gate> GateOf(const Rollout& r);

// What the counts of the current stage call for, at now.
struct Move {
  enum Kind { Advance, Complete, Halt } kind;
  Counts stage;  // the figures that called for it
};
// A running rollout halts as soon as its stage's failed share reaches the error threshold; it advances once
// the stage's minimum duration has passed and the succeeded share reaches the success threshold (the last
// stage completes). A stage with no offers yet does neither.
std::optional<Move> Evaluate(const Rollout& r, const Counts& totals, Instant now);

// The rollouts of the module's table, the gates the checks read, and the task that moves them.
class Rollouts {
 public:
  // s is the module state that owns it and outlives it. clock: the time the moves judge and write (the system
  // clock when empty); it must agree with the times the checks were recorded at.
  explicit Rollouts(const State& s, std::chrono::milliseconds every = std::chrono::milliseconds(1000),
                    std::function<Instant()> clock = {});
  ~Rollouts();
  Rollouts(const Rollouts&) = delete;
  Rollouts& operator=(const Rollouts&) = delete;

  // Loads the table once (a failure leaves no gates and is logged), then refreshes every interval.
  void Start();
  void Stop();

  // The gates as last loaded, without waiting for the database once the table has been read; until then it
  // is read here (raising when it cannot be), so that no check after a start ignores a halt.
  std::shared_ptr<const Gates> Current();
  // Rereads the table and moves what the outcome counts call for; raises on a database failure.
  void Tick();
  // The rows as last loaded, for the console.
  std::vector<Rollout> Rows() const;

 private:
  void load();
  void run();

  const State& s_;
  std::chrono::milliseconds every_;
  std::function<Instant()> clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool loaded_ = false;
  std::shared_ptr<const Gates> gates_;
  std::vector<Rollout> rows_;
  std::thread thread_;
  std::mutex tickMu_;  // one tick at a time (timer and writers)
  int collector_ = 0;
};

// The targets' counts from the outcome table.
std::map<std::string, Counts> TargetCounts(const State& s, const std::vector<std::string>& targets);

// "/api/ui/pub/fw/rollout": the rollouts with their progress (GET), a rollout made for a version not public
// yet (POST), and halt, resume, advance or abort (PUT).
std::shared_ptr<zep::API> rolloutAPI(const std::shared_ptr<const State>& s, const std::string& path);

}  // namespace fwmgr::internal

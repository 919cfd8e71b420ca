// Staged publishing of app releases: a public publication may open to a growing share of the clients, stage by
// stage. A client's place is a stable hash of its `cli_id` and the release, in basis points, so raising the
// share only adds clients. Clients outside the current stage, and every client while the stages are halted or
// aborted, are answered as if this publication did not exist (the previous public revision).
//
// Stages advance by the operator, or by themselves once a stage's minimum duration has passed: apps report no
// outcome of an update, so there is no success or error threshold. What clients are offered is computed from the
// stored stage and its start (Effective), so every instance on the database agrees at once; a keeper writes
// timed advances forward afterwards and logs each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqo/sqo.h"
#include "zep/api.h"

namespace tolva::appstage {

inline constexpr int kBasisPoints = 10000;
inline constexpr std::size_t kMaxStages = 10;
// The longest minimum duration a stage may ask for.
inline constexpr std::int64_t kMaxStageSecs = 366LL * 24 * 3600;

struct Stage {
  int percent = 0;          // 1..100 of the clients
  std::int64_t minSecs = 0;  // after this long the next stage begins by itself; 0: only the operator advances
  bool operator==(const Stage&) const = default;
};

enum class State { Running = 0, Halted = 1, Aborted = 2 };

// The operator's text "10:24h,50:3d12h,100": a percent per stage, each above the one before, the last 100, each
// with an optional minimum duration (units h, m, s as in "1h30m"; no "d"). Throws the 400 reply that names
// what is wrong.
std::vector<Stage> ParseStages(std::string_view text);

// The stored form of a plan ("[[10,86400],[100,0]]") and back; a stored text that is not a valid plan raises.
std::string EncodePlan(const std::vector<Stage>& plan);
std::vector<Stage> DecodePlan(std::string_view text);

// The client's place among all clients of this release: 0..9999.
int Bucket(std::string_view cliId, std::string_view prod, std::int64_t rev);
// Whether the place lies in a stage of that percent. A client without an identifier has no place: it is in only
// once the stage holds everybody.
bool InStage(std::string_view cliId, std::string_view prod, std::int64_t rev, int percent);

// Where a staged publication stands: the stage index and when it began (Unix milliseconds).
struct Position {
  std::size_t stage = 0;
  std::int64_t since = 0;
  bool operator==(const Position&) const = default;
};
// The position at nowMs: while running, each stage whose minimum duration has passed gives way to the next,
// which begins when the previous one's duration ended. Halted and aborted stages stay where they are.
Position Effective(const std::vector<Stage>& plan, Position stored, State state, std::int64_t nowMs);

// One publication's stages as stored.
struct Staged {
  std::vector<Stage> plan;
  Position pos;
  State state = State::Running;
};
// Whether the client gets this release now.
bool Offers(const Staged& rec, std::string_view cliId, std::string_view prod, std::int64_t rev, std::int64_t nowMs);
// The view the console and the API show: plan, stage, percent, state, since and (when it will advance by
// itself) the time of the next stage.
zep::Json View(const Staged& rec, std::int64_t nowMs);

// The table's name and its creation, run once at start-up (creates it when missing).
inline constexpr const char* kTable = "pub_app_stage";
void EnsureTable(sqo::DB& db);

// The stages of a row holding the columns plan, stage, state and since; nothing when plan is NULL (a
// publication without stages, from a left join).
std::optional<Staged> FromRow(const sqo::Record& row);

// Storage used by publishing and withdrawal in their own transactions.
std::optional<Staged> Load(sqo::Operator& op, const std::string& prod, std::int64_t rev, bool forUpdate = false);
void Start(sqo::Operator& op, const std::string& prod, std::int64_t rev, const std::vector<Stage>& plan,
           std::int64_t nowMs);
void Remove(sqo::Operator& op, const std::string& prod, std::int64_t rev);

std::int64_t NowMillis();

// Writes forward every running staged publication that time has moved past its stored stage, and logs each
// advance; a row changed meanwhile (by an operator or another instance) is left alone. Returns how many moved.
std::size_t RecordTimedAdvances(sqo::DB& db, std::int64_t nowMs);
// Runs RecordTimedAdvances every two seconds on a thread of its own while it lives.
class Keeper {
 public:
  explicit Keeper(std::shared_ptr<sqo::DB> db);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

// "/api/ui/app/pub/stage" on the database: a publication's stages (GET) and the operator's advance, halt, resume
// and abort (POST). mayPublish: the action that checks the publishing role.
void RegisterAPIs(zep::Mux& mux, std::shared_ptr<sqo::DB> db, const zep::Action& checkToken,
                  const zep::Action& mayPublish);

// An operation-log entry of a stage change, written after the change (or its refusal) by the caller's request.
void LogChange(sqo::DB& db, const zep::Args& args, const zep::Request& r, const std::string& prod, std::int64_t rev,
               const std::string& what, const std::optional<Staged>& after, const std::string& failure);

}  // namespace tolva::appstage

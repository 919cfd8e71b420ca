// Staged rollouts: the rules of stages and thresholds, the table rows and the gates the checks read, the task
// that advances and halts rollouts by their outcome counts, and the console's endpoint.
#include "fwmgr/internal/rollout.h"

#include <charconv>

#include "act/act.h"
#include "base/text.h"
#include "fwmgr/internal/request_log.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"
#include "vela/oplog.h"
#include "vela/token_param.h"
#include "zep/fmt.h"
#include "zep/metrics.h"

namespace fwmgr::internal {

namespace {

constexpr std::size_t kMaxStages = 20;
// 366 days in seconds, 31622400: the longest minimum time ParseStages accepts for one stage.
constexpr std::int64_t kMaxMinimum = 366LL * 24 * 3600;
// A rollout is made per version by an operator: the table stays small, and the page is bounded all the same.
constexpr int kMaxRows = 1000;

// The whole text must be a number: from_chars stops at the first foreign character, so "10x" fails
// the end test, and a value beyond 64 bits returns an error code. A minus sign parses, so callers
// check the range themselves.
bool parseInt(std::string_view text, std::int64_t& out) {
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Cut to microseconds, the same unit readRows gives stage_at, so times taken here and times read
// back compare on one scale.
Instant now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A share at or above a threshold in percent, in integers.
bool reaches(std::int64_t part, std::int64_t whole, int pct) {
  // Without the first test, 0 of 0 would reach any threshold. With 5 percent, 1 of 20 reaches it
  // (100 >= 100) and 1 of 21 does not (100 < 105).
  return whole > 0 && part * 100 >= static_cast<std::int64_t>(pct) * whole;
}

}  // namespace

// Reads "percent:seconds" items, so "10:3600,50:86400,100:0" gives three stages. One bad item
// refuses the whole text; there is no partial result. An empty text or a trailing comma leaves an
// item without a colon and is refused too.
std::optional<std::vector<Stage>> ParseStages(std::string_view text) {
  std::vector<Stage> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const std::size_t colon = item.find(':');
    // The size is tested before the item is added, so twenty stages pass and a twenty-first item
    // refuses the text.
    if (colon == std::string_view::npos || out.size() == kMaxStages) return std::nullopt;
    std::int64_t pct = 0, secs = 0;
    if (!parseInt(item.substr(0, colon), pct) || !parseInt(item.substr(colon + 1), secs)) return std::nullopt;
    if (pct < 1 || pct > 100 || secs < 0 || secs > kMaxMinimum) return std::nullopt;
    // Percentages must rise strictly: "50:0,50:0,100:0" is refused at its second item, as a stage
    // that adds no devices would have nothing new to measure.
    if (!out.empty() && pct <= out.back().percent) return std::nullopt;
    out.push_back({static_cast<int>(pct), std::chrono::seconds(secs)});
    start = end + 1;
  }
  // The last stage must cover all devices, because finishing it completes the rollout and removes
  // the gate.
  if (out.empty() || out.back().percent != 100) return std::nullopt;
  return out;
}

// Writes the form ParseStages reads, without blanks: " 10 : 3600, 100:0" parsed and written again
// becomes "10:3600,100:0". That is the text create stores.
std::string StagesText(const std::vector<Stage>& stages) {
  std::string out;
  for (const auto& s : stages) {
    if (!out.empty()) out += ',';
    out += std::to_string(s.percent) + ":" + std::to_string(s.minimum.count());
  }
  return out;
}

std::string_view Name(RolloutState s) {
  switch (s) {
    case RolloutState::Running:
      return "running";
    case RolloutState::Halted:
      return "halted";
    case RolloutState::Completed:
      return "completed";
    case RolloutState::Aborted:
      return "aborted";
  }
  return "?";
}

// Turns a row into what the checks read. No gate means the version is not held back by a rollout,
// which holds for Completed alone; Halted and Aborted give a share of 0. The previous version
// travels with every gate.
std::optional<Gate> GateOf(const Rollout& r) {
  switch (r.state) {
    case RolloutState::Completed:
      return std::nullopt;
    case RolloutState::Running:
      if (r.stage >= 0 && static_cast<std::size_t>(r.stage) < r.stages.size()) {
        // The share is in hundredths of a percent: a stage of 10 percent gives 1000. view divides
        // by 100 to show it again.
        return Gate{r.stages[r.stage].percent * 100, r.prev};
      }
      return Gate{0, r.prev};  // a row the rules did not write holds every device back
    case RolloutState::Halted:
    case RolloutState::Aborted:
      break;
  }
  return Gate{0, r.prev};
}

// Decides the next move from the figures alone, without touching the database, so Tick can call it
// once on unlocked data and again under the lock. No value means the rollout stays as it is.
std::optional<Move> Evaluate(const Rollout& r, const Counts& totals, Instant at) {
  if (r.state != RolloutState::Running) return std::nullopt;
  if (r.stage < 0 || static_cast<std::size_t>(r.stage) >= r.stages.size()) return std::nullopt;
  // Outcomes are running totals per version, and base is their value when the stage began. Totals
  // of 150 offered and 125 succeeded over a base of 100 and 80 leave 50 and 45 for this stage,
  // which reaches a success threshold of 90 percent.
  const Counts stage = totals - r.base;
  // Failures are judged before the minimum time, so a bad stage halts at once and need not wait
  // its time out. They also win when both thresholds are reached together.
  if (reaches(stage.failed, stage.offered, r.errorPct)) return Move{Move::Halt, stage};
  // The minimum holds back success only. A stage of 0 seconds may advance as soon as its share is
  // reached.
  if (at - r.stageAt < r.stages[r.stage].minimum) return std::nullopt;
  if (!reaches(stage.succeeded, stage.offered, r.successPct)) return std::nullopt;
  const bool last = static_cast<std::size_t>(r.stage) + 1 == r.stages.size();
  return Move{last ? Move::Complete : Move::Advance, stage};
}

namespace {

const char* const kColumns =
    "full_ver,prev_ver,stages,success_pct,error_pct,stage,state,stage_at,base_offered,base_succeeded,base_failed";

// Reads rows in version order, optionally narrowed by a WHERE text whose values are bound through
// args. With lock set, op must be a transaction, since the row locks last no longer than that.
std::vector<Rollout> readRows(const State& s, sqo::Operator& op, const std::string& where = "",
                              const std::vector<sqo::Value>& args = {}, bool lock = false) {
  std::vector<Rollout> out;
  sqo::FetchRow(sqo::QueryArgs(op,
                               std::string("SELECT ") + kColumns + " FROM " + s.Table("fw_rollout") + where +
                                   " ORDER BY full_ver LIMIT " + std::to_string(kMaxRows) +
                                   (lock ? " FOR UPDATE" : ""),
                               args),
                [&](const sqo::Record& rec) {
                  Rollout r;
                  r.ver = rec.Str("full_ver");
                  r.prev = rec.Str("prev_ver");
                  // A row edited by hand into something the rules refuse holds its version back entirely.
                  r.stages = ParseStages(rec.Str("stages")).value_or(std::vector<Stage>{});
                  r.successPct = static_cast<int>(rec.Int("success_pct"));
                  r.errorPct = static_cast<int>(rec.Int("error_pct"));
                  r.stage = static_cast<int>(rec.Int("stage"));
                  const std::int64_t st = rec.Int("state");
                  // A number outside the known states is read as Halted, so the version gets a
                  // closed gate and Tick does not move it, while an operator can still resume,
                  // advance or abort it.
                  r.state = st >= 0 && st <= 3 ? static_cast<RolloutState>(st) : RolloutState::Halted;
                  r.stageAt = std::chrono::time_point_cast<std::chrono::microseconds>(rec.Time("stage_at").At());
                  r.base = {rec.Int("base_offered"), rec.Int("base_succeeded"), rec.Int("base_failed")};
                  out.push_back(std::move(r));
                  return true;
                });
  return out;
}

std::optional<Rollout> findRow(const State& s, sqo::Operator& op, const std::string& ver, bool lock) {
  auto rows = readRows(s, op, " WHERE full_ver=?", {sqo::Value(ver)}, lock);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Moves a rollout from the state, stage and stage start read to new ones, only if no other process moved it
// meanwhile (a halt and resume in between restarts the stage, so the start is part of the condition); true
// when this call moved it.
bool moveRow(const State& s, sqo::Operator& op, const Rollout& from, RolloutState state, int stage, const Counts& base,
             Instant at) {
  const sqo::Result res = sqo::Exec(op,
                                    "UPDATE " + s.Table("fw_rollout") +
                                        " SET state=?,stage=?,stage_at=?,base_offered=?,base_succeeded=?,"
                                        "base_failed=? WHERE full_ver=? AND state=? AND stage=? AND stage_at=?",
                                    static_cast<int>(state), stage, sqo::Time::Local(at), base.offered,
                                    base.succeeded, base.failed, from.ver, static_cast<int>(from.state),
                                    from.stage, sqo::Time::Local(from.stageAt));
  // Callers pass a new state or a new stage in every move, so a matching row is also a changed
  // row. That keeps the test right on a database that counts changed rows and not matched ones.
  return sqo::RowsAffected(res) == 1;
}

// The figures an operation-log entry carries: texts, as the log's listing shows only those.
void addFigures(nlohmann::json& entry, const Rollout& r, const Counts& stage) {
  // Stages count from 0 in the table and from 1 for people. Both callers pass the row as it was
  // before the move, so the entry names the stage the figures belong to.
  entry["stage"] = std::to_string(r.stage + 1);
  entry["stages"] = StagesText(r.stages);
  entry["offered"] = std::to_string(stage.offered);
  entry["succeeded"] = std::to_string(stage.succeeded);
  entry["failed"] = std::to_string(stage.failed);
  entry["success_pct"] = std::to_string(r.successPct);
  entry["error_pct"] = std::to_string(r.errorPct);
}

std::string stageNo(int index) {
  return std::to_string(index + 1);
}

}  // namespace

// Sums the outcome rows of each target. A target without rows is missing from the map, so callers
// look it up with a fallback or index the returned copy, which adds empty counts. It reads through
// s.Db() and not through a caller's transaction.
std::map<std::string, Counts> TargetCounts(const State& s, const std::vector<std::string>& targets) {
  std::map<std::string, Counts> out;
  // An empty list would produce IN (), which is not valid SQL.
  if (targets.empty()) return out;
  std::string marks;
  std::vector<sqo::Value> args;
  for (const auto& t : targets) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(t);
  }
  sqo::FetchRow(sqo::QueryArgs(s.Db(),
                               "SELECT target,SUM(offered) AS o,SUM(succeeded) AS s,SUM(failed) AS f FROM " +
                                   s.Table("fw_outcome") + " WHERE target IN (" + marks + ") GROUP BY target",
                               args),
                [&](const sqo::Record& r) {
                  out[r.Str("target")] = {r.Int("o"), r.Int("s"), r.Int("f")};
                  return true;
                });
  return out;
}

// gates_ starts as an empty map and not as a null pointer, and loaded_ tells Current whether it
// has been read yet. An empty clock function falls back to now.
Rollouts::Rollouts(const State& s, std::chrono::milliseconds every, std::function<Instant()> clock)
    : s_(s),
      every_(every),
      clock_(clock ? std::move(clock) : std::function<Instant()>(now)),
      gates_(std::make_shared<const Gates>()) {
  // The collector captures this and reads rows_ when metrics are gathered, possibly on another
  // thread. Hence the lock here and the removal in the destructor.
  collector_ = zep::metrics::AddCollector([this](std::vector<zep::metrics::Sample>& out) {
    std::lock_guard lock(mu_);
    for (const auto& r : rows_) {
      std::string ver;
      // Label values in the metrics text format need backslash, quote and newline escaped: a
      // version a"b is written as a\"b. An unescaped quote would end the label early.
      for (char c : r.ver) {
        if (c == '\\' || c == '"') ver += '\\';
        if (c == '\n') {
          ver += "\\n";
          continue;
        }
        ver += c;
      }
      out.push_back({"fwmgr_rollout_stage",
                     "The stage (from 1) of each version's staged rollout, with the rollout's state.", "gauge",
                     static_cast<double>(r.stage + 1),
                     "ver=\"" + ver + "\",state=\"" + std::string(Name(r.state)) + "\""});
    }
  });
}

// The thread is joined first, while the members it uses still exist; then the collector goes, so
// that no later gathering calls into a destroyed object.
Rollouts::~Rollouts() {
  Stop();
  if (collector_ != 0) zep::metrics::RemoveCollector(collector_);
}

// A failed first read does not prevent the start: loaded_ stays false, and the next Current or
// tick reads again.
void Rollouts::Start() {
  try {
    load();
  } catch (const std::exception& e) {
    s_.Log()("读取分阶段发布失败：{{err}}", "err", std::string(e.what()));
  }
  std::lock_guard lock(mu_);
  // A second Start rereads the rows but keeps the running thread; assigning over a joinable
  // std::thread would terminate the process.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

// The flag is set under mu_ so that run cannot test it and fall asleep between the change and the
// notification. The join happens after mu_ is released, because run needs that mutex to leave its
// wait.
void Rollouts::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Hands out the gates, reading the table on the first call if Start could not. When that read
// throws, the exception reaches the caller and the next call tries again.
std::shared_ptr<const Gates> Rollouts::Current() {
  {
    std::lock_guard lock(mu_);
    if (loaded_) return gates_;
  }
  // Several first callers queue here and test loaded_ again, so one of them reads the table and
  // the rest use its result. The order is tickMu_ before mu_, as in Tick.
  std::lock_guard tick(tickMu_);
  {
    std::lock_guard lock(mu_);
    if (loaded_) return gates_;
  }
  load();
  std::lock_guard lock(mu_);
  return gates_;
}

std::vector<Rollout> Rollouts::Rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// Takes mu_ itself, so callers must not hold it. The query and the map are finished before the
// lock, and the new map replaces the pointer: a caller still holding the old one keeps an
// unchanged set of gates.
void Rollouts::load() {
  std::vector<Rollout> rows = readRows(s_, s_.Db());
  auto gates = std::make_shared<Gates>();
  for (const auto& r : rows) {
    // Versions without a gate are left out of the map, so a missing entry and a completed rollout
    // look the same to readers.
    if (auto g = GateOf(r)) gates->emplace(r.ver, std::move(*g));
  }
  std::lock_guard lock(mu_);
  rows_ = std::move(rows);
  gates_ = std::move(gates);
  loaded_ = true;
}

// One round of judging, run by the timer and after console writes; tickMu_ keeps these from
// overlapping in this process. Other processes are kept apart by the row lock and by the condition
// in moveRow.
void Rollouts::Tick() {
  std::lock_guard tick(tickMu_);
  load();
  std::vector<Rollout> running;
  for (const auto& r : Rows()) {
    if (r.state == RolloutState::Running) running.push_back(r);
  }
  if (running.empty()) return;
  std::vector<std::string> vers;
  for (const auto& r : running) vers.push_back(r.ver);
  const auto totals = TargetCounts(s_, vers);
  bool moved = false;
  for (const auto& seen : running) {
    auto it = totals.find(seen.ver);
    // A first judgement on unlocked data. Most rounds may find nothing due, and this spares them a
    // transaction and a row lock for every running version.
    if (!Evaluate(seen, it == totals.end() ? Counts{} : it->second, clock_())) continue;
    // A move is due: judged again with the row locked and the totals read after the lock, so that a batch of
    // checks made before this moment is either in the totals or sees the new stage start (see the writer).
    sqo::Tx tx = sqo::Begin(s_.Db());
    const std::optional<Rollout> locked = findRow(s_, tx, seen.ver, true);
    if (!locked || locked->state != seen.state || locked->stage != seen.stage ||
        locked->stageAt != seen.stageAt) {
      continue;  // moved meanwhile; the next tick judges the row as it is now
    }
    const Counts t = TargetCounts(s_, {locked->ver})[locked->ver];
    const Instant at = clock_();
    const std::optional<Move> move = Evaluate(*locked, t, at);
    // The fresh totals can change the verdict, for example when new offers push the success share
    // back below its threshold. Leaving here skips tx.Done(), so nothing is written.
    if (!move) continue;
    const Rollout& r = *locked;
    RolloutState state = RolloutState::Running;
    int stage = r.stage;
    std::string memo;
    switch (move->kind) {
      case Move::Halt:
        state = RolloutState::Halted;
        memo = zep::Sprintf("版本'%s'第%s阶段的失败比例达到阈值，分阶段发布已自动暂停", {r.ver, stageNo(r.stage)});
        break;
      case Move::Advance:
        // Stage index 0 becomes 1, and the memo reads from stage 1 to stage 2. Evaluate returns
        // Complete on the last stage, so the index stays inside the list.
        ++stage;
        memo = zep::Sprintf("版本'%s'第%s阶段的成功比例达到阈值，自动进入第%s阶段",
                            {r.ver, stageNo(r.stage), stageNo(stage)});
        break;
      case Move::Complete:
        state = RolloutState::Completed;
        memo = zep::Sprintf("版本'%s'最后阶段的成功比例达到阈值，分阶段发布完成", {r.ver});
        break;
    }
    // A halted stage keeps its figures (a resume starts them anew); a new stage counts from here.
    const Counts base = move->kind == Move::Halt ? r.base : t;
    // Base and start time change together. A new stage with the old start would count its minimum
    // time from the stage before.
    const Instant stageAt = move->kind == Move::Halt ? r.stageAt : at;
    if (!moveRow(s_, tx, r, state, stage, base, stageAt)) continue;  // another process moved it first
    // The move is committed before anything is logged. A failing operation log below is noted and
    // does not undo the move.
    tx.Done();
    moved = true;
    nlohmann::json entry = {{"action", "fw_rollout_mgr"}, {"target", r.ver}, {"memo", memo}, {"result", "success"},
                            {"auto", "1"}};
    addFigures(entry, r, move->stage);
    s_.Log()("{{memo}}", "memo", memo, "offered", move->stage.offered, "succeeded", move->stage.succeeded, "failed",
          move->stage.failed);
    vela::OpLog log;
    log.Items.push_back(std::move(entry));
    if (auto err = log.Submit(s_.Db(), {"target"})) s_.Log().Dbg("记录操作失败", "error", err->message());
  }
  // The gates loaded at the top predate the moves, so they are read once more after all versions
  // have been handled.
  if (moved) load();
}

// Waits one interval before the first tick, as Start has already loaded the rows. The predicate
// makes the wait end early on Stop and go on after a spurious wakeup.
void Rollouts::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, every_, [&] { return stopping_; });
    if (stopping_) break;
    // Tick takes mu_ in load and Rows, so holding it here would deadlock; it would also block
    // Current and the metrics during the database work.
    lock.unlock();
    try {
      Tick();
    } catch (const std::exception& e) {
      // The gates as last loaded stay in force until the database answers again.
      s_.Log().Dbg("分阶段发布检查失败", "error", std::string(e.what()));
    }
    lock.lock();
  }
}

namespace {

using zep::Json;

// After a write of this process: the next check sees it. The write stands when the reread fails; the timer
// rereads then.
void refresh(const State& s) {
  // Tick runs here and not a bare load, so a rollout that already meets its thresholds moves right
  // away. Without a Rollouts object there are no gates in this process to renew.
  if (s.rollouts == nullptr) return;
  try {
    s.rollouts->Tick();
  } catch (const std::exception& e) {
    s.Log().Dbg("分阶段发布重新读取失败", "error", std::string(e.what()));
  }
}

Json view(const Rollout& r, const Counts& totals) {
  // Completing stored the totals as the new base, so a difference would count outcomes after the
  // rollout's end; zeros are shown instead.
  const Counts stage = r.state == RolloutState::Completed ? Counts{} : totals - r.base;
  Json stages = Json::array();
  for (const auto& s : r.stages) stages.push_back(Json{{"percent", s.percent}, {"min_secs", s.minimum.count()}});
  // The share in force comes from the gate and not from the stage: a rollout halted in its 50
  // percent stage shows 0, a completed one 100.
  const std::optional<Gate> gate = GateOf(r);
  return Json{{"ver", r.ver},
              {"prev", r.prev},
              {"state", std::string(Name(r.state))},
              {"stage", r.stage + 1},
              {"stages", std::move(stages)},
              {"percent", gate ? gate->inBelow / 100 : 100},
              {"success_pct", r.successPct},
              {"error_pct", r.errorPct},
              {"stage_started", sqo::Time::Local(r.stageAt).String()},
              {"offered", stage.offered},
              {"succeeded", stage.succeeded},
              {"failed", stage.failed}};
}

zep::Result list(const State& s, zep::Args&, zep::ResponseWriter&, zep::Request&) {
  // Read afresh: the console shows what every process sees, not this one's last refresh.
  const std::vector<Rollout> rows = readRows(s, s.Db());
  std::vector<std::string> vers;
  for (const auto& r : rows) vers.push_back(r.ver);
  // A second query, so the counts can be slightly newer than the rows. A version without outcomes
  // is shown with zeros.
  const auto totals = TargetCounts(s, vers);
  Json out = Json::array();
  for (const auto& r : rows) {
    auto it = totals.find(r.ver);
    out.push_back(view(r, it == totals.end() ? Counts{} : it->second));
  }
  return zep::Reply::New(200).WithData(std::move(out));
}

// Sets up a rollout for a version that is not public yet. The entry is added before any check, so
// a refused request is logged with the stages and thresholds that were asked for.
zep::Result create(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string ver = Trimmed(args, "ver");
  const std::string stagesText = Trimmed(args, "stages");
  const int success = static_cast<int>(args.Get<std::int64_t>("success"));
  const int error = static_cast<int>(args.Get<std::int64_t>("error"));
  RequestLog log(s, args, r, {"target"});
  log.Run([&] {
    log.Add({{"action", "fw_rollout_mgr"},
             {"target", ver},
             {"stages", stagesText},
             {"success_pct", std::to_string(success)},
             {"error_pct", std::to_string(error)},
             {"memo", zep::Sprintf("为版本'%s'设置分阶段发布（%s）", {ver, stagesText})}});
    const auto stages = ParseStages(stagesText);
    if (!stages) {
      throw NewReply(400, "阶段'%s'不合法：应为以逗号分隔的“百分比:最短秒数”，百分比递增且最后为100，最多20个阶段",
                     {stagesText});
    }
    // A deadlock runs the whole body again, so the transaction and all it reads are declared
    // inside and start fresh each time.
    sqo::RetryOnDeadlock([&] {
      sqo::Tx tx = sqo::Begin(s.Db());
      std::string stored;
      std::int64_t state = 0;
      // The lock on the version row makes an update of it by publish wait until this transaction
      // ends, so the version cannot turn public between the check and the commit. Later statements
      // use stored, the table's own spelling, because a database comparison may match text that
      // differs in case.
      if (!sqo::Scan(sqo::Query(tx, "SELECT full_ver,public FROM " + s.Table("pub_fw") + " WHERE full_ver=? FOR UPDATE",
                                ver),
                     stored, state)) {
        throw NewReply(404, "版本号'%s'不存在", {ver});
      }
      // The version public until this one is, is what the devices outside the stage keep being offered.
      if (state == 3) throw NewReply(409, "版本'%s'已是公版，分阶段发布须在设置为公版之前设置", {stored});
      // Running and halted rollouts block a new one. A completed or aborted row is overwritten by
      // the REPLACE below.
      if (auto existing = findRow(s, tx, stored, true);
          existing && (existing->state == RolloutState::Running || existing->state == RolloutState::Halted)) {
        throw NewReply(409, "版本'%s'已有进行中的分阶段发布", {stored});
      }
      std::string prev;
      // With no public version the query finds no row and prev stays empty.
      sqo::Scan(sqo::Query(tx, "SELECT full_ver FROM " + s.Table("pub_fw") + " WHERE public=3 ORDER BY id DESC LIMIT 1"),
                prev);
      // The row first, then the totals: a batch of checks either finished before the row was written (it is
      // in the totals) or waits for this transaction and then sees when the first stage began (see the
      // writer).
      sqo::Exec(tx,
                "REPLACE INTO " + s.Table("fw_rollout") +
                    " (full_ver,prev_ver,stages,success_pct,error_pct,stage,state,stage_at,base_offered,"
                    "base_succeeded,base_failed) VALUES (?,?,?,?,?,0,0,?,0,0,0)",
                stored, prev, StagesText(*stages), success, error, sqo::Time::Local(now()));
      // Outcomes from before the rollout become the base: 40 earlier offers are stored as 40, and
      // the first stage starts counting at zero. The placeholder zeros and these figures commit
      // together.
      const Counts base = TargetCounts(s, {stored})[stored];
      sqo::Exec(tx,
                "UPDATE " + s.Table("fw_rollout") +
                    " SET stage_at=?,base_offered=?,base_succeeded=?,base_failed=? WHERE full_ver=?",
                sqo::Time::Local(now()), base.offered, base.succeeded, base.failed, stored);
      tx.Done();
    });
    refresh(s);
  });
  return zep::Reply::New(200);
}

// Applies an operator's halt, resume, advance or abort. Each branch checks the current state, sets
// the new state and stage and rewrites the memo; one conditional update after the branches writes
// the result.
zep::Result operate(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string ver = Trimmed(args, "ver");
  const std::string op = Trimmed(args, "op");
  RequestLog log(s, args, r, {"target"});
  log.Run([&] {
    log.Add({{"action", "fw_rollout_mgr"},
             {"target", ver},
             {"op", op},
             {"memo", zep::Sprintf("修改版本'%s'的分阶段发布（%s）", {ver, op})}});
    nlohmann::json& entry = log.Last();
    std::optional<Rollout> row;
    Counts figures;
    // The row, the figures and the memo live outside the body because they are needed after it.
    // Each attempt assigns them again, so a retry leaves nothing from the one before.
    sqo::RetryOnDeadlock([&] {
      sqo::Tx tx = sqo::Begin(s.Db());
      row = findRow(s, tx, ver, true);
      if (!row) throw NewReply(404, "版本'%s'没有分阶段发布", {ver});
      const Rollout& cur = *row;
      const bool open = cur.state == RolloutState::Running || cur.state == RolloutState::Halted;
      // Read after the row is locked, as in Tick, so the totals stored as a new base match the
      // moment the stage starts.
      const Counts totals = TargetCounts(s, {cur.ver})[cur.ver];
      figures = totals - cur.base;
      const Instant at = now();
      RolloutState state = cur.state;
      int stage = cur.stage;
      if (op == "halt") {
        if (cur.state != RolloutState::Running) throw NewReply(409, "版本'%s'的分阶段发布不在进行中", {cur.ver});
        state = RolloutState::Halted;
        entry["memo"] = zep::Sprintf("暂停版本'%s'的分阶段发布（第%s阶段）", {cur.ver, stageNo(cur.stage)});
      } else if (op == "resume") {
        if (cur.state != RolloutState::Halted) throw NewReply(409, "版本'%s'的分阶段发布未暂停", {cur.ver});
        state = RolloutState::Running;
        entry["memo"] = zep::Sprintf("恢复版本'%s'的分阶段发布（第%s阶段）", {cur.ver, stageNo(cur.stage)});
      } else if (op == "advance") {
        // An operator may advance a halted rollout too, which also sets it running again.
        // Thresholds and the minimum time are not consulted.
        if (!open) throw NewReply(409, "版本'%s'的分阶段发布已结束", {cur.ver});
        // With three stages, index 2 is the last (3 >= 3), so advancing completes the rollout;
        // index 1 moves on to 2.
        if (static_cast<std::size_t>(cur.stage) + 1 >= cur.stages.size()) {
          state = RolloutState::Completed;
          entry["memo"] = zep::Sprintf("完成版本'%s'的分阶段发布", {cur.ver});
        } else {
          state = RolloutState::Running;
          ++stage;
          entry["memo"] = zep::Sprintf("将版本'%s'的分阶段发布推进到第%s阶段", {cur.ver, stageNo(stage)});
        }
      } else {  // abort, the rule admits nothing else
        if (!open) throw NewReply(409, "版本'%s'的分阶段发布已结束", {cur.ver});
        state = RolloutState::Aborted;
        entry["memo"] = zep::Sprintf("中止版本'%s'的分阶段发布", {cur.ver});
      }
      // Halting keeps the stage's figures; every other move starts the stage's counting and its clock anew,
      // so that a resumed stage is not halted again at once by the failures that halted it.
      const bool keep = op == "halt";
      if (!moveRow(s, tx, cur, state, stage, keep ? cur.base : totals, keep ? cur.stageAt : at)) {
        throw NewReply(409, "版本'%s'的分阶段发布刚被修改，请刷新后重试", {cur.ver});
      }
      tx.Done();
    });
    // The row still holds the state before the move, so the entry shows the stage that was acted
    // on with the outcomes it had gathered.
    addFigures(entry, *row, figures);
    refresh(s);
  });
  return zep::Reply::New(200);
}

zep::TypedParam<std::string> verParam() {
  return zep::NewParam<std::string>("ver").IsRequired().WithRules({zep::TextMaxLength(32)}).WithHelp("OTA版本");
}

}  // namespace

std::shared_ptr<zep::API> rolloutAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  std::vector<zep::Action> create_chain{TokenCheck(*s)};
  if (s->deps.roleCheck) create_chain.push_back(s->deps.roleCheck({Role{1} << 40}));
  // Copied while it holds the checks alone. After the next line the copy would run create before
  // operate.
  std::vector<zep::Action> operate_chain = create_chain;
  create_chain.push_back(Bind(s, create));
  operate_chain.push_back(Bind(s, operate));
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("固件分阶段发布列表及进度")
                  .WithParams(vela::TokenParam())
                  .WithActions({TokenCheck(*s), Bind(s, list)}));
  // Both thresholds start at 1 for a reason: at 0 percent, 0 failures of 1 offer would satisfy
  // reaches (0 >= 0) and halt the rollout at its first offer. The upper bound also keeps the casts
  // to int in create exact.
  api->Handle(
      zep::Handler("POST")
          .WithHelp("为尚未设置为公版的版本设置分阶段发布")
          .WithParams(vela::TokenParam(), verParam(),
                      zep::NewParam<std::string>("stages")
                          .IsRequired()
                          .WithRules({zep::TextMaxLength(400)})
                          .WithHelp("阶段（百分比:最短秒数，以逗号分隔，如10:3600,50:86400,100:0）"),
                      zep::NewParam<std::int64_t>("success")
                          .IsRequired()
                          .WithRules({zep::ValueBetween<std::int64_t>(1, 100).WithDesc("1~100之间的整数")})
                          .WithHelp("本阶段升级成功比例（%）达到此值后进入下一阶段"),
                      zep::NewParam<std::int64_t>("error")
                          .IsRequired()
                          .WithRules({zep::ValueBetween<std::int64_t>(1, 100).WithDesc("1~100之间的整数")})
                          .WithHelp("本阶段升级失败比例（%）达到此值后暂停"))
          .WithActions(create_chain));
  // operate treats whatever is not halt, resume or advance as abort, so this list must not gain a
  // word before operate has a branch for it.
  api->Handle(zep::Handler("PUT")
                  .WithHelp("暂停、恢复、推进或中止分阶段发布")
                  .WithParams(vela::TokenParam(), verParam(),
                              zep::NewParam<std::string>("op")
                                  .IsRequired()
                                  .WithRules({zep::TextIsOneOf({"halt", "resume", "advance", "abort"})})
                                  .WithHelp("操作：halt、resume、advance、abort"))
                  .WithActions(operate_chain));
  return api;
}

}  // namespace fwmgr::internal

/*
 * Opens a public publication to a growing share of clients, stage by stage. ParseStages and
 * EncodePlan turn the operator's text into the plan of one pub_app_stage row, and FromRow with
 * DecodePlan brings the row back as a Staged. The row stores a position, and Effective derives
 * from it and the clock which stage holds now, so Offers and View need no write at the moment a
 * stage ends. The keeper's thread records such timed advances afterwards, in the row and in the
 * operation log, while changeStage applies operators' steps under a row lock. The table from
 * EnsureTable must exist before any of the queries run.
 */
#include "tolva/app_stage.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "act/act.h"
#include "base/text.h"
#include "sqo/dsn.h"
#include "sqo/sqo.h"
#include "tolva/app.h"
#include "usermgr/umapi.h"
#include "vela/oplog.h"
#include "vela/token_param.h"
#include "zep/api.h"
#include "zep/fmt.h"

namespace tolva::appstage {

namespace {

using zep::Json;
using appkit::Refuse;

// The primary key allows one plan per product and revision, and kStart's REPLACE depends on it to
// overwrite an earlier plan.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `pub_app_stage` (\n"
    "  `prod` VARCHAR(32) NOT NULL,\n"
    "  `rev` BIGINT NOT NULL,\n"
    "  `plan` VARCHAR(1024) NOT NULL COMMENT 'stages as [[percent,min_secs],...]',\n"
    "  `stage` INT NOT NULL DEFAULT 0 COMMENT 'index of the current stage',\n"
    "  `state` TINYINT NOT NULL DEFAULT 0 COMMENT '0 running, 1 halted, 2 aborted',\n"
    "  `since` BIGINT NOT NULL DEFAULT 0 COMMENT 'Unix ms the current stage began',\n"
    "  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n"
    "  PRIMARY KEY (`prod`, `rev`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
constexpr const char* kLoad = "SELECT plan,stage,state,since FROM pub_app_stage WHERE prod=? AND rev=?";
constexpr const char* kLoadForUpdate =
    "SELECT plan,stage,state,since FROM pub_app_stage WHERE prod=? AND rev=? FOR UPDATE";
// Starting over resets the row to stage 0 and running, even after a halt or an abort.
constexpr const char* kStart =
    "REPLACE INTO pub_app_stage (prod,rev,plan,stage,state,since) VALUES (?,?,?,0,0,?)";
constexpr const char* kSave = "UPDATE pub_app_stage SET stage=?,state=?,since=? WHERE prod=? AND rev=?";
constexpr const char* kRemove = "DELETE FROM pub_app_stage WHERE prod=? AND rev=?";
constexpr const char* kRunning =
    "SELECT prod,rev,plan,stage,state,since FROM pub_app_stage WHERE state=0 ORDER BY prod,rev LIMIT ?";
// The WHERE clause repeats the state, stage and since that were read, so the update changes
// nothing when the row has moved in the meantime.
constexpr const char* kMoveOn =
    "UPDATE pub_app_stage SET stage=?,since=? WHERE prod=? AND rev=? AND state=0 AND stage=? AND since=?";
constexpr const char* kPublicationOf = "SELECT id FROM pub_app WHERE prod=? AND rev=?";
// How often the keeper records timed advances, and how many running publications one pass reads.
constexpr auto kSweepEvery = std::chrono::seconds(2);
constexpr std::size_t kSweepBatch = 1000;
constexpr const char* kCountPubPhones = "SELECT COUNT(*) FROM pub_app_user WHERE pub_id=?";

const char* stateName(State s) {
  switch (s) {
    case State::Halted:
      return "halted";
    case State::Aborted:
      return "aborted";
    default:
      return "running";
  }
}

zep::Reply badStages(const std::string& item) {
  return Refuse(400, "阶段'%s'格式错误,应为 百分比[:最短时长],如 10:24h", {item});
}

// "h30m" style durations in whole seconds, 0 for "0"; nullopt when the text is not one.
std::optional<std::int64_t> stageSeconds(std::string_view text) {
  try {
    const auto d = sqo::ParseDuration(text);
    if (d < sqo::Duration::zero()) return std::nullopt;
    // Rounded up, so that half a second becomes 1 and not 0: a minimum of 0 means the stage does
    // not advance by itself.
    const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The address of the caller without its port; empty when it is no address.
std::string callerAddr(const zep::Request& r) {
  // Three forms are handled: an IPv6 address in brackets loses brackets and port, a text with
  // exactly one colon loses what follows it, and a bare IPv6 address with several colons is kept
  // whole.
  std::string host = r.remoteAddr;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);
  }
  // Sixteen bytes hold the larger of the two results, an IPv6 address. The parsed bytes are not
  // used, only whether parsing succeeded.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
  return "";
}

}  // namespace

// Reads a list such as "10:24h,50:48h,100" and throws a Reply at the first rule broken. A plan it
// returns is not empty, rises strictly and ends at 100 percent, so callers need not check for
// these again.
std::vector<Stage> ParseStages(std::string_view text) {
  std::vector<Stage> plan;
  std::string_view rest = base::TrimSpace(text);
  if (rest.empty()) throw Refuse(400, "'stages'不能为空");
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string item(base::TrimSpace(rest.substr(0, comma)));
    // Checked before the item is read, so one stage too many is refused. DecodePlan asserts the
    // same limit when the plan is read back.
    if (plan.size() == kMaxStages) throw Refuse(400, "阶段不能超过%d个", {static_cast<std::int64_t>(kMaxStages)});
    const std::size_t colon = item.find(':');
    const std::string pct(base::TrimSpace(std::string_view(item).substr(0, colon)));
    // At most three digits keep std::stoi within range. An empty item, as after a trailing comma,
    // is refused here too, unlike in a phone list.
    if (pct.empty() || pct.size() > 3 || pct.find_first_not_of("0123456789") != std::string::npos) {
      throw badStages(item);
    }
    Stage s;
    s.percent = std::stoi(pct);
    if (s.percent < 1 || s.percent > 100) throw badStages(item);
    if (colon != std::string::npos) {
      const auto secs = stageSeconds(base::TrimSpace(std::string_view(item).substr(colon + 1)));
      if (!secs) throw badStages(item);
      if (*secs > kMaxStageSecs) throw Refuse(400, "阶段'%s'的最短时长超过366天", {item});
      s.minSecs = *secs;
    }
    // Equal percentages are refused as well: a stage that reaches no further clients would only
    // add waiting time.
    if (!plan.empty() && s.percent <= plan.back().percent) throw Refuse(400, "阶段的百分比必须逐个增大");
    plan.push_back(s);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Without a last stage of 100 percent, part of the clients would never be offered the release.
  if (plan.back().percent != 100) throw Refuse(400, "最后一个阶段必须为100%");
  return plan;
}

// Stages are stored as pairs of percent and seconds, so "10:24h" becomes [10,86400].
std::string EncodePlan(const std::vector<Stage>& plan) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : plan) out.push_back({s.percent, s.minSecs});
  return out.dump();
}

std::vector<Stage> DecodePlan(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so fails the assertion with the plan in its message.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  act::Assert(parsed.is_array() && !parsed.empty() && parsed.size() <= kMaxStages,
              "pub_app_stage: bad plan " + std::string(text));
  std::vector<Stage> plan;
  for (const auto& item : parsed) {
    act::Assert(item.is_array() && item.size() == 2 && item[0].is_number_integer() && item[1].is_number_integer(),
                "pub_app_stage: bad stage in " + std::string(text));
    Stage s{item[0].get<int>(), item[1].get<std::int64_t>()};
    // The range check protects the arithmetic that follows, such as minSecs * 1000 in Effective.
    // Rising percentages and the final 100 are left to ParseStages.
    act::Assert(s.percent >= 1 && s.percent <= 100 && s.minSecs >= 0 && s.minSecs <= kMaxStageSecs,
                "pub_app_stage: stage out of range in " + std::string(text));
    plan.push_back(s);
  }
  return plan;
}

// Maps a client to a fixed number from 0 to kBasisPoints - 1. Nothing is stored per client, so
// changing the key or the hash would reshuffle the clients of every release in progress.
int Bucket(std::string_view cliId, std::string_view prod, std::int64_t rev) {
  // The release is part of the key, so that each release starts with other clients.
  std::string key;
  key.reserve(prod.size() + cliId.size() + 24);
  // The zero bytes keep the parts apart: without them product "a1" with revision 2 and product "a"
  // with revision 12 would both begin with "a12".
  key.append(prod).push_back('\0');
  key.append(std::to_string(rev)).push_back('\0');
  key.append(cliId);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::uint64_t v = 0;
  // Takes the first eight digest bytes with the highest first, so the number is the same on
  // machines of either byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return static_cast<int>(v % kBasisPoints);
}

bool InStage(std::string_view cliId, std::string_view prod, std::int64_t rev, int percent) {
  // Decided before the client's name is looked at, so a client without one gets the release at the
  // last stage but not before it.
  if (percent >= 100) return true;
  if (cliId.empty()) return false;
  // The bucket stays the same while the limit grows, so a client reached at 10 percent is still
  // included at 50.
  return Bucket(cliId, prod, rev) < percent * (kBasisPoints / 100);
}

// Moves the stored position on by the time passed, without writing it. With 10:24h, 50:48h, 100
// and 80 hours since the start, the first stage uses 24 and the second 48, so stage index 2 holds
// since hour 72. After 30 hours it would be index 1 since hour 24.
Position Effective(const std::vector<Stage>& plan, Position stored, State state, std::int64_t nowMs) {
  Position p = stored;
  if (plan.empty()) return p;
  if (p.stage >= plan.size()) p.stage = plan.size() - 1;
  // Time does not move a halted or aborted publication; it stays at its stored stage.
  if (state != State::Running) return p;
  // The last stage has nothing to follow it, and a stage with a minimum of 0 waits for an
  // operator.
  while (p.stage + 1 < plan.size() && plan[p.stage].minSecs > 0 &&
         nowMs - p.since >= plan[p.stage].minSecs * 1000) {
    // Adds the stage's length instead of setting the current time, so a late caller gets the same
    // start time as a prompt one, and several stages can pass in one call.
    p.since += plan[p.stage].minSecs * 1000;
    ++p.stage;
  }
  return p;
}

bool Offers(const Staged& rec, std::string_view cliId, std::string_view prod, std::int64_t rev, std::int64_t nowMs) {
  // Halted and aborted publications are offered to no client, not even at 100 percent; checkUpdate
  // then looks for an older release.
  if (rec.state != State::Running) return false;
  const Position p = Effective(rec.plan, rec.pos, rec.state, nowMs);
  return InStage(cliId, prod, rev, rec.plan[p.stage].percent);
}

zep::Json View(const Staged& rec, std::int64_t nowMs) {
  const Position p = Effective(rec.plan, rec.pos, rec.state, nowMs);
  Json stages = Json::array();
  for (const auto& s : rec.plan) stages.push_back(Json{{"percent", s.percent}, {"min_secs", s.minSecs}});
  const Stage& cur = rec.plan[p.stage];
  // The same conditions as in Effective's loop. When they fail, "next" is 0; otherwise it is the
  // Unix time in milliseconds at which the stage ends.
  const bool advancesItself = rec.state == State::Running && p.stage + 1 < rec.plan.size() && cur.minSecs > 0;
  return Json{{"stages", std::move(stages)},
              {"stage", p.stage},
              {"percent", cur.percent},
              {"state", stateName(rec.state)},
              {"since", p.since},
              {"next", advancesItself ? p.since + cur.minSecs * 1000 : 0}};
}

void EnsureTable(sqo::DB& db) { sqo::Exec(db, kCreateTable); }

std::optional<Staged> FromRow(const sqo::Record& row) {
  // A publication without stages comes out of checkUpdate's left join with a null plan, which
  // means "not staged" and is no error.
  if (row.IsNull("plan")) return std::nullopt;
  Staged rec;
  rec.plan = DecodePlan(row.Str("plan"));
  const std::int64_t stage = row.Int("stage"), state = row.Int("state");
  act::Assert(stage >= 0 && state >= 0 && state <= 2, "pub_app_stage: bad stage or state");
  // A stage index beyond the plan is taken as the last stage, so that rec.plan[pos.stage] stays
  // within range.
  rec.pos = {std::min(static_cast<std::size_t>(stage), rec.plan.size() - 1), row.Int("since")};
  rec.state = static_cast<State>(state);
  return rec;
}

// forUpdate locks the row until the transaction ends, so it has a use only when op is a
// transaction.
std::optional<Staged> Load(sqo::Operator& op, const std::string& prod, std::int64_t rev, bool forUpdate) {
  std::optional<Staged> rec;
  sqo::FetchRow(sqo::Query(op, forUpdate ? kLoadForUpdate : kLoad, prod, rev), [&](const sqo::Record& row) {
    rec = FromRow(row);
    return false;
  });
  return rec;
}

void Start(sqo::Operator& op, const std::string& prod, std::int64_t rev, const std::vector<Stage>& plan,
           std::int64_t nowMs) {
  sqo::Exec(op, kStart, prod, rev, EncodePlan(plan), nowMs);
}

void Remove(sqo::Operator& op, const std::string& prod, std::int64_t rev) { sqo::Exec(op, kRemove, prod, rev); }

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// One operation-log entry of a stage change, its figures those of the stages after it.
nlohmann::json changeEntry(const std::string& prod, std::int64_t rev, const std::string& what,
                           const std::optional<Staged>& after, const std::string& failure, std::int64_t nowMs) {
  // Properties are texts: the log's readers leave out records with other values.
  nlohmann::json entry = {{"action", "pub_app_mgr"}, {"target", prod + "_" + std::to_string(rev)},
                          {"prod", prod},            {"rev", std::to_string(rev)},
                          {"op", what}};
  static const std::map<std::string, std::string> kLabels = {{"start", "开始"},   {"advance", "推进"},
                                                             {"halt", "暂停"},    {"resume", "恢复"},
                                                             {"abort", "终止"},   {"timed", "到时推进"}};
  // An operation without a label is written under its own name.
  const auto label = kLabels.find(what);
  std::string memo = zep::Sprintf("%s APP'%s'版本%d的分阶段发布",
                                  {label == kLabels.end() ? what : label->second, prod, rev});
  if (after) {
    static const std::map<State, std::string> kStates = {
        {State::Running, "进行中"}, {State::Halted, "已暂停"}, {State::Aborted, "已终止"}};
    // For a running publication this counts time already passed, so the entry names the stage
    // clients see and not merely the stored one.
    const Position p = Effective(after->plan, after->pos, after->state, nowMs);
    entry["plan"] = EncodePlan(after->plan);
    // Counted from 1 for readers, while the table and View count from 0.
    entry["stage"] = std::to_string(p.stage + 1);
    entry["stages"] = std::to_string(after->plan.size());
    entry["percent"] = std::to_string(after->plan[p.stage].percent);
    entry["state"] = stateName(after->state);
    memo += zep::Sprintf(", 阶段%d/%d (%d%%), %s",
                         {static_cast<std::int64_t>(p.stage) + 1, static_cast<std::int64_t>(after->plan.size()),
                          static_cast<std::int64_t>(after->plan[p.stage].percent), kStates.at(after->state)});
  }
  entry["memo"] = memo;
  entry["result"] = failure.empty() ? "success" : "fail";
  if (!failure.empty()) entry["reason"] = failure;
  return entry;
}

void submit(sqo::DB& db, vela::OpLog& log) {
  // A log entry that cannot be written is only reported: the change it describes is already stored
  // by then, or has failed on its own account.
  if (auto err = log.Submit(db, {"target"})) act::Log("pub_app_stage: oplog: " + err->message());
}

}  // namespace

void LogChange(sqo::DB& db, const zep::Args& args, const zep::Request& r, const std::string& prod, std::int64_t rev,
               const std::string& what, const std::optional<Staged>& after, const std::string& failure) {
  vela::OpLog log;
  // Without a known user the operator fields keep their defaults, and the entry is written all the
  // same.
  if (auto u = usermgr::UserFunc(args)) {
    log.OperID = u->ID;
    log.OperName = u->Name;
  }
  log.CliAddr = callerAddr(r);
  log.Items.push_back(changeEntry(prod, rev, what, after, failure, NowMillis()));
  submit(db, log);
}

// Writes down advances that clients already see through Effective and returns how many it
// recorded. Due rows are collected first and updated after the query has been read through.
// Several stages passed since the last sweep become one update and one log entry.
std::size_t RecordTimedAdvances(sqo::DB& db, std::int64_t nowMs) {
  struct Moved {
    std::string prod;
    std::int64_t rev;
    Staged rec;
  };
  std::vector<Moved> due;
  sqo::FetchRow(sqo::Query(db, kRunning, static_cast<std::int64_t>(kSweepBatch)), [&](const sqo::Record& row) {
    auto rec = FromRow(row);
    if (rec && Effective(rec->plan, rec->pos, rec->state, nowMs) != rec->pos) {
      due.push_back({row.Str("prod"), row.Int("rev"), *rec});
    }
    return true;
  });
  std::size_t written = 0;
  for (auto& m : due) {
    const Position to = Effective(m.rec.plan, m.rec.pos, m.rec.state, nowMs);
    // Only from the position read: an operator's change in between, or another instance's record of this
    // advance, wins and this one is dropped.
    std::int64_t changed = 0;
    // A deadlock leaves changed at 0, so the row is skipped and found due again by a later sweep.
    // Other database errors end the sweep.
    try {
      changed = sqo::RowsAffected(sqo::Exec(db, kMoveOn, static_cast<std::int64_t>(to.stage), to.since, m.prod, m.rev,
                                            static_cast<std::int64_t>(m.rec.pos.stage), m.rec.pos.since));
    } catch (const sqo::DbError& e) {
      if (e.Code() != sqo::kErrDeadlock) throw;
    }
    // Only the instance whose update took effect writes the log entry, so one advance is not
    // logged twice.
    if (changed != 1) continue;
    ++written;
    // The entry must describe the new position, so the record is moved on before it is built.
    m.rec.pos = to;
    vela::OpLog log;
    log.OperName = "system";
    log.Items.push_back(changeEntry(m.prod, m.rev, "timed", m.rec, "", nowMs));
    submit(db, log);
  }
  return written;
}

// The keeper's thread and what it reads.
class Keeper::Loop {
 public:
  explicit Loop(std::shared_ptr<sqo::DB> db) : db_(std::move(db)) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  // Ends the wait at once, but a sweep under way runs to its end, because the thread looks for a
  // stop only between sweeps. The join happens when thread_ is destroyed.
  ~Loop() {
    thread_.request_stop();
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // The predicate is never true, so the wait ends only when the interval is over or a stop is
      // requested; stray wake-ups do not start a sweep early.
      cv_.wait_for(lock, stop, kSweepEvery, [] { return false; });
      if (stop.stop_requested()) return;
      // The lock is dropped for the sweep, so mu_ is not held during database work, and is taken
      // again before the next wait.
      auto db = db_;
      lock.unlock();
      try {
        RecordTimedAdvances(*db, NowMillis());
      } catch (...) {
        // A database away for a while only delays the record; clients see the stage in any case. One line a
        // minute says so.
        const auto now = std::chrono::steady_clock::now();
        // Only the loop's own thread touches lastLogged_, so it is used here without the lock.
        if (now - lastLogged_ >= std::chrono::minutes(1)) {
          lastLogged_ = now;
          act::Log("pub_app_stage: timed advances: " + act::ToError(std::current_exception()).message());
        }
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<sqo::DB> db_;
  std::chrono::steady_clock::time_point lastLogged_{};
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

Keeper::Keeper(std::shared_ptr<sqo::DB> db) : loop_(std::make_unique<Loop>(std::move(db))) {}

// Defined here because destroying loop_ needs the complete Loop type, which the header does not
// have to know.
Keeper::~Keeper() = default;

namespace {

// Loads a publication's stages for a change, refusing what cannot change.
Staged loadForChange(sqo::Tx& tx, const std::string& prod, std::int64_t rev) {
  // The publication is looked up first, so an unknown revision (400) is told apart from one
  // published without stages (404).
  std::int64_t id = 0;
  if (!sqo::Scan(sqo::Query(tx, kPublicationOf, prod, rev), id)) {
    throw Refuse(400, "产品标识(%s)或版本号(%d)非法", {prod, rev});
  }
  // Read with the row lock, so a second change to the same publication waits until this
  // transaction ends and then sees its result.
  auto rec = Load(tx, prod, rev, true);
  if (!rec) throw Refuse(404, "产品标识(%s)版本号(%d)未分阶段发布", {prod, rev});
  return *rec;
}

zep::Result showStage(sqo::DB& db, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const std::string prod = appkit::Text(args, "prod");
  const std::int64_t rev = args.Get<std::int64_t>("rev");
  std::int64_t id = 0;
  if (!sqo::Scan(sqo::Query(db, kPublicationOf, prod, rev), id)) {
    return Refuse(400, "产品标识(%s)或版本号(%d)非法", {prod, rev});
  }
  auto rec = Load(db, prod, rev);
  if (!rec) return Refuse(404, "产品标识(%s)版本号(%d)未分阶段发布", {prod, rev});
  Json view = View(*rec, NowMillis());
  view["prod"] = prod;
  view["rev"] = rev;
  // Tells whether phones are attached: while there are any, kPublicRelease passes the publication
  // over and the stages have no effect on clients.
  view["public"] = appkit::Count(db, kCountPubPhones, {id}) == 0 ? 1 : 0;
  return zep::Reply::New(200).WithData(std::move(view));
}

zep::Result changeStage(sqo::DB& db, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string prod = appkit::Text(args, "prod");
  const std::int64_t rev = args.Get<std::int64_t>("rev");
  const std::string op = appkit::Text(args, "op");
  std::optional<Staged> after;
  try {
    // Two instances changing one publication at once: the row lock orders them; on a cluster the loser of
    // the certification runs once more on what the winner wrote.
    after = sqo::RetryOnDeadlock([&] {
      // Transaction, load and checks all lie inside the retried function, so a new attempt judges
      // the row afresh instead of reusing what the failed one read.
      sqo::Tx tx = sqo::Begin(db);
      Staged rec = loadForChange(tx, prod, rev);
      const std::int64_t now = NowMillis();
      // What time has advanced already counts: the change applies to the stage the clients see now.
      rec.pos = Effective(rec.plan, rec.pos, rec.state, now);
      // Abort is final for every operation here; only publishing again with stages starts the
      // publication over.
      if (rec.state == State::Aborted) throw Refuse(409, "分阶段发布已终止");
      if (op == "advance") {
        if (rec.pos.stage + 1 >= rec.plan.size()) throw Refuse(409, "已处于最后阶段");
        ++rec.pos.stage;
        // The new stage gets its full minimum duration from now, whatever was left of the one
        // before.
        rec.pos.since = now;
      } else if (op == "halt") {
        if (rec.state == State::Halted) throw Refuse(409, "分阶段发布已暂停");
        rec.state = State::Halted;
      } else if (op == "resume") {
        if (rec.state != State::Halted) throw Refuse(409, "分阶段发布未暂停");
        // The stage's minimum duration counts again from the resume: the halted time proved nothing.
        rec.state = State::Running;
        rec.pos.since = now;
      } else {
        // The handler's list of allowed values leaves only "abort" for this branch, so an
        // operation added to that list needs a branch of its own above.
        rec.state = State::Aborted;
      }
      sqo::Exec(tx, kSave, static_cast<std::int64_t>(rec.pos.stage), static_cast<std::int64_t>(rec.state),
                rec.pos.since, prod, rev);
      tx.Done();
      return rec;
    });
  } catch (const zep::Reply& rep) {
    // Refusals are logged with their message like other failures, then thrown on to become the
    // answer.
    LogChange(db, args, r, prod, rev, op, std::nullopt, rep.Mesg());
    throw;
  } catch (...) {
    LogChange(db, args, r, prod, rev, op, std::nullopt, act::ToError(std::current_exception()).message());
    throw;
  }
  // Logged after the retries are over, so an attempt that was rolled back for a deadlock leaves no
  // entry.
  LogChange(db, args, r, prod, rev, op, after, "");
  Json view = View(*after, NowMillis());
  view["prod"] = prod;
  view["rev"] = rev;
  return zep::Reply::New(200).WithData(std::move(view));
}

}  // namespace

// Both methods share the parameters for product and revision. Showing the stages needs a valid
// token, changing them the publishing role as well.
void RegisterAPIs(zep::Mux& mux, std::shared_ptr<sqo::DB> db, const zep::Action& checkToken,
                  const zep::Action& mayPublish) {
  auto token = vela::TokenParam().IsRequired();
  auto prod = zep::NewParam<std::string>("prod").IsRequired().WithRules({zep::TextMaxLength(32)}).WithHelp("产品码");
  auto rev = zep::NewParam<std::int64_t>("rev").IsRequired().WithHelp("版本号");
  auto api = zep::API::New("/api/ui/app/pub/stage");
  api->Handle(zep::Handler("GET")
                  .WithHelp("获取APP分阶段发布状态")
                  .WithParams(token, prod, rev)
                  .WithActions({checkToken, zep::Bind(db, showStage)}));
  api->Handle(zep::Handler("POST")
                  .WithHelp("推进、暂停、恢复或终止APP分阶段发布")
                  .WithParams(token, prod, rev,
                              zep::NewParam<std::string>("op")
                                  .IsRequired()
                                  .WithRules({zep::TextIsOneOf({"advance", "halt", "resume", "abort"})})
                                  .WithHelp("操作: advance 推进到下一阶段, halt 暂停, resume 恢复, abort 终止"))
                  .WithActions({checkToken, mayPublish, zep::Bind(db, changeStage)}));
  zep::Register(api, &mux);
}

}  // namespace tolva::appstage

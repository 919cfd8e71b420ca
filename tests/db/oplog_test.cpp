// The operation log against the database: writing, querying, retention and the two console endpoints.
#include "vela/oplog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "tolva/seed.h"
#include "vela/i18n.h"
#include "zep/http.h"
#include "zep/mux.h"
#include "zep/testing/recording_writer.h"

namespace {

using nlohmann::json;

// Wall-clock milliseconds since the Unix epoch, the unit of the oplog timestamp column, so results
// can bracket a submit.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OpLogDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = persist::TestDb();
    if (!db) return;
    db->Exec("DROP TABLE IF EXISTS lang");
    ASSERT_FALSE(vela::InitI18N(db, "lang", "zh_CN", tolva::kDefaultMessages));
    ASSERT_FALSE(vela::InitOpLogger(db, "oplog", 30));
    mux_ = new zep::Mux();
    vela::RegisterOpLogAPIs(*mux_, nullptr);
  }

  void SetUp() override {
    PERSIST_REQUIRE_DB(db);
    db_ = db;
    // Index entries live in a table of their own, and some tests count or list them, so both
    // tables are emptied.
    db_->Exec("DELETE FROM oplog");
    db_->Exec("DELETE FROM oplog_idx");
  }

  // Submits one call with an operator and client address that the tests below do not vary.
  std::optional<act::Error> submit(std::vector<json> items, const std::vector<std::string>& keys = {}) {
    vela::OpLog log;
    log.OperID = 42;
    log.OperName = "ops";
    log.CliAddr = "10.0.0.9";
    log.Items = std::move(items);
    return log.Submit(*db_, keys);
  }

  json get(const std::string& target) { return get(*mux_, target); }
  json get(zep::Mux& mux, const std::string& target) {
    zep::Request r;
    r.method = "GET";
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.rawPath = r.path;
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.remoteAddr = "127.0.0.1:5000";
    zep::testing::RecordingWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 200) << w.body;
    return json::parse(w.body, nullptr, false);
  }

  static zep::Mux* mux_;
  std::shared_ptr<sqo::DB> db_;
};
zep::Mux* OpLogDb::mux_ = nullptr;

TEST_F(OpLogDb, SubmitWritesEachEntryWithItsTimeStamp) {
  struct Case {
    const char* memo;
    json timestamp;     // null: no timestamp key
    std::int64_t want;  // 0: the time of the submit
  };
  // Zero, negative and unreadable time stamps count as absent and get the time of the submit. Text
  // is read as a number, with "0x10" giving 16, and 12.7 loses its fraction to become 12.
  const Case cases[] = {
      {"absent", nullptr, 0}, {"zero", 0, 0},         {"negative", -5, 0},
      {"kept", 1234, 1234},   {"hex", "0x10", 16},    {"decimal text", "42", 42},
      {"float", 12.7, 12},    {"garbage", "soon", 0},
  };
  std::vector<json> items;
  for (const auto& c : cases) {
    json e = {{"action", "fw_ver_mgr"}, {"memo", c.memo}, {"target", "SN1"}};
    if (!c.timestamp.is_null()) e["timestamp"] = c.timestamp;
    items.push_back(e);
  }
  // The clock is read on both sides of the submit, since the exact time given to an entry cannot
  // be known, just its bounds.
  const std::int64_t before = nowMillis();
  ASSERT_FALSE(submit(items));
  const std::int64_t after = nowMillis();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.memo);
    auto rows =
        sqo::FetchRows(db_->Query("SELECT * FROM oplog WHERE JSON_VALUE(props, '$.memo') = ?", c.memo));
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    if (c.want) {
      EXPECT_EQ(r.Int("timestamp"), c.want);
    } else {
      EXPECT_GE(r.Int("timestamp"), before);
      EXPECT_LE(r.Int("timestamp"), after);
    }
    EXPECT_EQ(r.Str("action"), "fw_ver_mgr");
    EXPECT_EQ(r.Str("oper_id"), "42");
    EXPECT_EQ(r.Str("oper_name"), "ops");
    EXPECT_EQ(r.Str("cli_addr"), "10.0.0.9");
    // The reserved keys are columns, not properties.
    EXPECT_EQ(json::parse(r.Str("props")), (json{{"memo", c.memo}, {"target", "SN1"}}));
  }
}

TEST_F(OpLogDb, EmptyActionsAreSkippedAndIndexKeysWritten) {
  // The first entry has an empty "ver", the second an empty action, and none has "network", so one
  // call covers each way a key or an entry can drop out.
  ASSERT_FALSE(submit({{{"action", "pub_fw_mgr"}, {"target", "SN1"}, {"ver", ""}, {"memo", "first"}},
                       {{"action", ""}, {"target", "SN-skipped"}},
                       {{"action", "pub_fw_mgr"}, {"target", "SN2"}, {"ver", "2.0.0"}, {"memo", "second"}}},
                      {"target", "ver", "network"}));
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 2);

  // Per entry and key: the value, nothing for empty text, NULL for a key the entry lacks.
  auto rows =
      sqo::FetchRows(db_->Query("SELECT JSON_VALUE(o.props, '$.memo') AS memo, i.idx FROM oplog_idx i JOIN "
                                "oplog o ON o.id = i.oplog_id "
                                "ORDER BY i.id"));
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  // Takes the raw field rather than Str(), so that NULL can be told from an empty text.
  for (const auto& r : rows) got.emplace_back(r.Str("memo"), r.Fields().at("idx"));
  // The first entry gives two rows, SN1 and a NULL for "network", as its empty "ver" writes none;
  // the last gives three. The skipped entry leaves no index row.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {{"first", "SN1"},
                                                                                {"first", std::nullopt},
                                                                                {"second", "SN2"},
                                                                                {"second", "2.0.0"},
                                                                                {"second", std::nullopt}};
  EXPECT_EQ(got, want);
}

// A missing action is an error, unlike an empty one, which is skipped. The valid entry ahead of it
// must not stay behind in either table.
TEST_F(OpLogDb, AnEntryWithoutActionFailsTheWholeCall) {
  auto err = submit({{{"action", "fw_ver_mgr"}, {"target", "SN1"}}, {{"target", "SN2"}}}, {"target"});
  ASSERT_TRUE(err);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx"), 0);
}

TEST_F(OpLogDb, QueryFiltersByTargetsAndActionsTogether) {
  // The time stamps are deliberately out of submit order (100, 300, 200), so the expected b, c, a
  // proves sorting by time stamp, newest first.
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"}, {"target", "SN1"}, {"memo", "a"}, {"timestamp", 100}},
                       {{"action", "pub_fw_mgr"}, {"target", "SN2"}, {"memo", "b"}, {"timestamp", 300}},
                       {{"action", "fw_ver_mgr"}, {"target", "SN3"}, {"memo", "c"}, {"timestamp", 200}}},
                      {"target"}));
  // "args" is the entry's properties flattened to "key:value" pairs joined by ';', which is enough
  // to identify a record.
  auto memos = [](const vela::OpLogPage& p) {
    std::vector<std::string> out;
    for (const auto& item : p.List) out.push_back(item.at("args"));
    return out;
  };

  // Empty filter lists mean no restriction. The last two arguments are the limit and the offset.
  auto all = vela::QryOpLogX(*db_, {}, {}, 10, 0);
  EXPECT_EQ(all.Total, 3);
  EXPECT_EQ(memos(all),
            (std::vector<std::string>{"memo:b;target:SN2", "memo:c;target:SN3", "memo:a;target:SN1"}));
  EXPECT_EQ(all.List[0].at("timestamp"), "300");
  EXPECT_EQ(all.List[0].at("action"), "pub_fw_mgr");
  EXPECT_EQ(all.List[0].at("oper_id"), "42");
  EXPECT_EQ(all.List[0].at("cli_addr"), "10.0.0.9");

  // Values within one list are alternatives, but the two lists must both match: the targets allow
  // a and b, and the action then leaves a.
  auto both = vela::QryOpLogX(*db_, {"SN1", "SN2"}, {"fw_ver_mgr"}, 10, 0);
  EXPECT_EQ(both.Total, 1);
  EXPECT_EQ(memos(both), std::vector<std::string>{"memo:a;target:SN1"});

  // Two records match, c at 200 and a at 100. Offset 1 skips c, and Total still counts both,
  // regardless of the page size.
  auto paged = vela::QryOpLogX(*db_, {}, {"fw_ver_mgr"}, 1, 1);
  EXPECT_EQ(paged.Total, 2);
  EXPECT_EQ(memos(paged), std::vector<std::string>{"memo:a;target:SN1"});

  auto none = vela::QryOpLogX(*db_, {"SN9"}, {}, 10, 0);
  EXPECT_EQ(none.Total, 0);
  EXPECT_TRUE(none.List.empty());
}

TEST_F(OpLogDb, RecordsWhosePropsAreNotTextsAreCountedButNotListed) {
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"}, {"memo", "fine"}}}));
  const char* insert =
      "INSERT INTO oplog (oper_id, oper_name, action, props, timestamp) VALUES (1, 'x', 'fw_ver_mgr', ?, 1)";
  // Three kinds of props that cannot be read as an object of texts: null, an array, and an object
  // holding a number. They are inserted by SQL to bypass Submit.
  db_->Exec(insert, nullptr);
  db_->Exec(insert, "[1,2]");
  db_->Exec(insert, R"({"memo": 5})");

  auto page = vela::QryOpLogX(*db_, {}, {}, 10, 0);
  // Total comes out as 4 with a single listed item, so callers cannot take the length of the list
  // from it.
  EXPECT_EQ(page.Total, 4);
  ASSERT_EQ(page.List.size(), 1u);
  EXPECT_EQ(page.List[0].at("args"), "memo:fine");
}

TEST_F(OpLogDb, RetentionGoesByInsertTime) {
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"}, {"target", "old"}, {"memo", "old"}},
                       {{"action", "fw_ver_mgr"}, {"target", "new"}, {"memo", "new"}, {"timestamp", 1}}},
                      {"target"}));
  // "old" was inserted 31 days ago; "new" was inserted now but claims a time stamp from 1970.
  db_->Exec("UPDATE oplog SET created = NOW() - INTERVAL 31 DAY WHERE JSON_VALUE(props, '$.memo') = 'old'");

  // 31 days exceeds the 30 kept, so "old" goes along with its index entry. "new" stays although
  // its time stamp is 1, because the created column decides.
  ASSERT_FALSE(vela::PurgeOpLog(*db_, 30));
  auto left = sqo::FetchRows(db_->Query("SELECT JSON_VALUE(props, '$.memo') AS memo FROM oplog"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Str("memo"), "new");
  auto idx = sqo::FetchRows(db_->Query("SELECT idx FROM oplog_idx"));
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].Str("idx"), "new");

  // Kept for longer, the same record would have stayed.
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"}, {"memo", "older"}}}));
  db_->Exec("UPDATE oplog SET created = NOW() - INTERVAL 31 DAY WHERE JSON_VALUE(props, '$.memo') = 'older'");
  ASSERT_FALSE(vela::PurgeOpLog(*db_, 60));
  // "new" from the first half and "older", whose 31 days are within the 60 kept.
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 2);
}

TEST_F(OpLogDb, ListingEndpointShowsMemoAndTranslatedResult) {
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"},
                        {"target", "SN1"},
                        {"memo", "发布 1.2.0"},
                        {"result", "success"},
                        {"timestamp", 100}},
                       {{"action", "fw_ver_mgr"},
                        {"target", "SN1"},
                        {"memo", "撤回 1.2.0"},
                        {"result", "fail"},
                        {"reason", "Error 1062 (23000): Duplicate entry"},
                        {"timestamp", 200}},
                       {{"action", "pub_fw_mgr"}, {"target", "SN2"}, {"memo", "备注"}, {"timestamp", 300}}},
                      {"target"}));

  // The action filter takes a comma-separated list. The SN2 entry has a listed action but is still
  // left out by the target.
  auto body = get("/api/ui/oplog?t=tok&target=SN1&action=fw_ver_mgr,pub_fw_mgr");
  EXPECT_EQ(body["code"], 200);
  EXPECT_EQ(body["data"]["total"], 2);
  // Newest first. The endpoint shows the memo under "action" and translates the result tag; a
  // reason is appended to the translated text after a full-width colon.
  const json want = json::array({
      {{"action", "撤回 1.2.0"},
       {"cli_addr", "10.0.0.9"},
       {"oper_id", "42"},
       {"oper_name", "ops"},
       {"result", "失败：Error 1062 (23000): Duplicate entry"},
       {"timestamp", "200"}},
      {{"action", "发布 1.2.0"},
       {"cli_addr", "10.0.0.9"},
       {"oper_id", "42"},
       {"oper_name", "ops"},
       {"result", "成功"},
       {"timestamp", "100"}},
  });
  EXPECT_EQ(body["data"]["list"], want);

  // Without a result the result is empty.
  auto other = get("/api/ui/oplog?t=tok&target=SN2");
  ASSERT_EQ(other["data"]["list"].size(), 1u);
  EXPECT_EQ(other["data"]["list"][0]["action"], "备注");
  EXPECT_EQ(other["data"]["list"][0]["result"], "");

  auto none = get("/api/ui/oplog?t=tok&target=nothing");
  // No match gives an empty array and a zero total, not null or an error.
  EXPECT_EQ(none["data"], (json{{"list", json::array()}, {"total", 0}}));
}

TEST_F(OpLogDb, ListingEndpointRefusesBadArguments) {
  struct Case {
    const char* query;
    int code;
    const char* mesgOrData;
  };
  // The limits 0 and 101 lie just outside the accepted range of 1 to 100.
  const Case cases[] = {
      {"t=tok&limit=0", 400, "1~100之间的整数"},
      {"t=tok&limit=101", 400, "1~100之间的整数"},
      {"limit=5", 400, "missing required argument 't'"},
      {"t=tok&page=0", 400, "最小为1的整数"},  // never a negative offset
  };
  // With a record present, a request that was wrongly let through would have something to list.
  ASSERT_FALSE(submit({{{"action", "fw_ver_mgr"}, {"memo", "m"}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = get(std::string("/api/ui/oplog?") + c.query);
    EXPECT_EQ(body["code"], c.code);
    // Searches the whole serialised body, since the text may sit in either the message or the
    // data. dump() leaves non-ASCII characters unescaped by default, so the Chinese texts can be
    // found.
    EXPECT_NE(body.dump().find(c.mesgOrData), std::string::npos) << body.dump();
  }
}

TEST_F(OpLogDb, ActionEndpointListsTheKnownActionsWithLabels) {
  // Covers a repeated action, an unknown one, and a submit order that differs from the expected
  // listing order.
  ASSERT_FALSE(submit({{{"action", "user_mgr"}},
                       {{"action", "something_else"}},
                       {{"action", "fw_ver_mgr"}},
                       {{"action", "fw_ver_mgr"}}}));
  auto body = get("/api/ui/oplog/action?t=tok");
  EXPECT_EQ(body["code"], 200);
  EXPECT_EQ(body["data"], json::array({{{"key", "fw_ver_mgr"}, {"label", "固件版本管理"}},
                                       {{"key", "user_mgr"}, {"label", "用户管理"}}}));
  // The unknown action is still listed when filtered on.
  EXPECT_EQ(get("/api/ui/oplog?t=tok&action=something_else")["data"]["total"], 1);
}

// The check given at registration, on a router of the test's own.
TEST_F(OpLogDb, TheTokenCheckRunsFirst) {
  int checks = 0;
  zep::Mux mux;
  vela::RegisterOpLogAPIs(mux, [&checks](zep::Args& a, zep::ResponseWriter&, zep::Request&) -> zep::Result {
    ++checks;
    if (a.Get<std::string>("t") != "good") return zep::Reply::New(403).WithHelp("bad token");
    return zep::Next{};
  });
  auto refused = get(mux, "/api/ui/oplog?t=bad");
  auto refusedActions = get(mux, "/api/ui/oplog/action?t=bad");
  auto passed = get(mux, "/api/ui/oplog?t=good");

  EXPECT_EQ(checks, 3);
  EXPECT_EQ(refused["code"], 403);
  EXPECT_EQ(refused["mesg"], "bad token");
  EXPECT_EQ(refusedActions["code"], 403);
  EXPECT_EQ(passed["code"], 200);
}

// ---- At scale: totals kept per action, pages read along an index, retention in batches. Each test compares
// with the statements of the first version on the same data.

// Writes n records by bulk statement with distinct, shuffled time stamps; every third has an index row.
void bulkRecords(sqo::DB& db, int n, int ageDays) {
  db.Exec(
      "INSERT INTO oplog (oper_id, oper_name, action, props, timestamp, created) "
      "SELECT 1, 'bulk', ELT(s.n % 5 + 1, 'fw_ver_mgr', 'user_mgr', 'User_Mgr', 'pub_fw_mgr ', 'rare'), "
      "CONCAT('{\"memo\":\"m', s.n, '\"}'), (s.n * 7919) % 100003 * 10 + 1, NOW(3) - INTERVAL ? DAY "
      "FROM (SELECT a.d + 10*b.d + 100*c.d + 1000*e.d AS n FROM "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) a, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) b, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) c, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) e) s "
      "WHERE s.n < ?",
      ageDays, n);
  db.Exec("INSERT INTO oplog_idx (oplog_id, idx) SELECT id, CONCAT('T', id % 7) FROM oplog WHERE id % 3 = 0 AND "
          "id NOT IN (SELECT oplog_id FROM oplog_idx)");
}

struct Filter {
  std::vector<std::string> targets, actions;
  std::int64_t limit = 10, offset = 0;
};

// Total and page time stamps as the first version's statements give them.
std::pair<std::int64_t, std::vector<std::string>> firstVersion(sqo::DB& db, const Filter& f) {
  std::string where;
  std::vector<sqo::Value> args;
  auto in = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
  };
  if (!f.targets.empty()) {
    where = "id IN (SELECT oplog_id FROM oplog_idx WHERE idx IN (" + in(f.targets.size()) + "))";
    for (const auto& t : f.targets) args.emplace_back(t);
  }
  if (!f.actions.empty()) {
    where += (where.empty() ? "" : " AND ") + std::string("action IN (") + in(f.actions.size()) + ")";
    for (const auto& a : f.actions) args.emplace_back(a);
  }
  if (!where.empty()) where = " WHERE " + where;
  std::int64_t total = 0;
  sqo::Scan(db.QueryArgs("SELECT COUNT(*) FROM oplog" + where, args), total);
  args.emplace_back(f.limit);
  args.emplace_back(f.offset);
  std::vector<std::string> stamps;
  sqo::FetchRow(db.QueryArgs("SELECT timestamp FROM oplog" + where + " ORDER BY timestamp DESC LIMIT ? OFFSET ?", args),
                [&](const sqo::Record& r) {
                  stamps.push_back(r.Str("timestamp"));
                  return true;
                });
  return {total, stamps};
}

void expectFirstVersionAnswers(sqo::DB& db, const char* stage) {
  const Filter filters[] = {
      {},
      {.offset = 10},
      {.limit = 100, .offset = 2000},
      {.limit = 10, .offset = 100000},
      {.actions = {"user_mgr"}},  // also the records written "User_Mgr": the collation folds case
      {.actions = {"pub_fw_mgr"}, .offset = 30},  // and "pub_fw_mgr " with its trailing blank
      {.actions = {"rare", "fw_ver_mgr"}, .limit = 7, .offset = 7},
      {.actions = {"user_mgr", "user_mgr"}},
      {.actions = {"none"}},
      {.targets = {"T1"}},
      {.targets = {"T2", "T5"}, .actions = {"rare"}, .offset = 3},
  };
  for (const auto& f : filters) {
    std::string name = std::string(stage) + ": targets";
    for (const auto& t : f.targets) name += " " + t;
    name += ", actions";
    for (const auto& a : f.actions) name += " " + a;
    SCOPED_TRACE(name + ", offset " + std::to_string(f.offset));
    const auto [total, stamps] = firstVersion(db, f);
    const vela::OpLogPage page = vela::QryOpLogX(db, f.targets, f.actions, f.limit, f.offset);
    EXPECT_EQ(page.Total, total);
    std::vector<std::string> got;
    for (const auto& item : page.List) got.push_back(item.at("timestamp"));
    EXPECT_EQ(got, stamps);
  }
}

TEST_F(OpLogDb, TheListingAnswersWhatTheFirstVersionsStatementsAnswer) {
  bulkRecords(*db_, 3000, 0);
  ASSERT_FALSE(submit({{{"action", "rare"}, {"target", "T1"}, {"memo", "submitted"}}}, {"target"}));
  expectFirstVersionAnswers(*db_, "as written");

  // Changed and removed by hand, past the service: the totals follow.
  db_->Exec("UPDATE oplog SET action='rare' WHERE id % 11 = 0");
  db_->Exec("UPDATE oplog SET oper_name='renamed' WHERE id % 13 = 0");
  db_->Exec("DELETE FROM oplog WHERE id % 17 = 0");
  expectFirstVersionAnswers(*db_, "after changes by hand");
}

TEST_F(OpLogDb, RetentionRemovesOldRecordsInBatchesWithTheirIndexRows) {
  bulkRecords(*db_, 2500, 40);  // more than one batch
  bulkRecords(*db_, 300, 0);
  // Index rows of records gone before: in the first slice of the sweep, far past it, and the last.
  db_->Exec("INSERT INTO oplog_idx (id, oplog_id, idx) VALUES (1, 99999999, 'orphan'), (2000000, 99999998, NULL)");
  db_->Exec("INSERT INTO oplog_idx (oplog_id, idx) VALUES (99999997, 'orphan')");

  vela::PurgeReport rep;
  ASSERT_FALSE(vela::PurgeOpLog(*db_, 30, &rep));
  EXPECT_EQ(rep.removed, 2500);
  EXPECT_GE(rep.batches, 5);  // never more than 500 a transaction
  EXPECT_GT(rep.longestBatch.count(), 0);
  EXPECT_EQ(rep.swept, 3);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 300);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog WHERE created < NOW() - INTERVAL 30 DAY"), 0);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx i LEFT JOIN oplog o ON o.id=i.oplog_id "
                                 "WHERE o.id IS NULL"),
            0);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx"), 100);
  expectFirstVersionAnswers(*db_, "after retention");
}

// A stop ends a run between its transactions, whole ones kept, and the next run does the rest, to the same
// end as one run would. A record past the first batch is held by another transaction, so that the run cannot
// end on its own before the stop: asked for once the first batch is gone, then the record let go.
TEST_F(OpLogDb, AStoppedRetentionEndsBetweenBatchesAndTheNextOneFinishes) {
  bulkRecords(*db_, 2500, 40);  // one insert time: batches go by id
  bulkRecords(*db_, 300, 0);
  db_->Exec("INSERT INTO oplog_idx (oplog_id, idx) VALUES (99999997, 'orphan')");
  std::int64_t held = 0;
  sqo::Scan(db_->Query("SELECT id FROM oplog ORDER BY id LIMIT 1 OFFSET 200"), held);
  sqo::Tx holder = sqo::Begin(*db_);
  sqo::FetchRows(holder.Query("SELECT id FROM oplog WHERE id=? FOR UPDATE", held));
  std::stop_source stop;
  std::thread stopper([&] {
    // The first batch holds a quarter of the most (the bound is a safety net only).
    for (int i = 0; i < 5000 && persist::Count(*db_, "SELECT COUNT(*) FROM oplog") > 2800 - 125; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
    holder.Rollback();
  });
  vela::PurgeReport rep;
  auto err = vela::PurgeOpLog(*db_, 30, &rep, stop.get_token());
  stopper.join();
  ASSERT_FALSE(err);
  const std::int64_t first = rep.removed;
  EXPECT_GE(first, 125);
  EXPECT_LT(first, 2500);
  EXPECT_EQ(first, 2800 - persist::Count(*db_, "SELECT COUNT(*) FROM oplog"));
  EXPECT_EQ(rep.swept, 0);
  // No record went without its index rows: the only orphan is the one made above.
  EXPECT_EQ(persist::Count(*db_,
                           "SELECT COUNT(*) FROM oplog_idx i LEFT JOIN oplog o ON o.id=i.oplog_id "
                           "WHERE o.id IS NULL"),
            1);

  ASSERT_FALSE(vela::PurgeOpLog(*db_, 30, &rep));
  EXPECT_EQ(rep.removed, 2500 - first);
  EXPECT_EQ(rep.swept, 1);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 300);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx"), 100);
  expectFirstVersionAnswers(*db_, "after a stopped retention and a whole one");
}

TEST_F(OpLogDb, ATallyWithoutItsTriggersIsCountedAfresh) {
  bulkRecords(*db_, 200, 0);
  // As if an older version had written records while the triggers were missing.
  db_->Exec("DROP TRIGGER oplog_ti");
  bulkRecords(*db_, 50, 0);
  db_->Exec("DELETE FROM oplog_tally WHERE action='rare'");
  ASSERT_FALSE(vela::InitOpLogger(db_, "oplog", 30));
  expectFirstVersionAnswers(*db_, "counted afresh");
  bulkRecords(*db_, 20, 0);
  expectFirstVersionAnswers(*db_, "kept again");
}

}  // namespace

TEST(OpLogRetention, BatchesFollowTheTimeTheLastOneTook) {
  using std::chrono::microseconds;
  const auto target = vela::internal::kBatchTarget;
  struct Case {
    std::int64_t size;
    microseconds took;
    std::int64_t next;
  } cases[] = {
      {500, target + microseconds(1), 250},  // too long: halved
      {500, target * 5, 250},                // far too long: still only halved, then again next time
      {15, target * 5, 10},                  // not below the least
      {500, target, 500},                    // on the target: kept
      {200, target / 4, 200},                // a quarter: kept
      {200, target / 4 - microseconds(1), 400},  // quick: doubled
      {400, microseconds(0), 500},           // not above the most
      {5, target, 10},                       // a size outside the bounds comes back within them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vela::internal::NextBatch(c.size, c.took, 10, 500), c.next)
        << c.size << " rows in " << c.took.count() << " us";
  }
}

TEST_F(OpLogDb, RetentionReadsOnAcrossBatchesOfEqualAndDistinctTimes) {
  // Old records at three insert times, each group larger than a batch, so that batches end inside a group of
  // equal times and between groups; the records kept are younger than all of them.
  bulkRecords(*db_, 700, 50);
  bulkRecords(*db_, 1200, 40);
  bulkRecords(*db_, 600, 31);
  bulkRecords(*db_, 50, 29);
  vela::PurgeReport rep;
  ASSERT_FALSE(vela::PurgeOpLog(*db_, 30, &rep));
  EXPECT_EQ(rep.removed, 2500);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog"), 50);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog WHERE created < NOW() - INTERVAL 30 DAY"), 0);
}

// The console's device list answers exactly what the plain joined statements answer on the same data, before
// and after the devices and their owners change (totals come from kept counts, pages from an index walk).
#include "harness.h"
#include "sqo/testing/test_db.h"

namespace e2e {
namespace {

// The list as the service's first version read it: every device joined, then sorted and cut.
constexpr const char* kJoins =
    " FROM device t1 INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON "
    "t3.id=t1.servicer";
constexpr const char* kColumns =
    "SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status";

struct Query {
  std::string sn;
  std::int64_t distrib = 0;
  std::optional<std::int64_t> status;
  std::int64_t page = 1;
  std::int64_t limit = 7;
};

std::string label(std::int64_t status) {
  static const std::map<std::int64_t, std::string> kLabels = {{0, "未激活"}, {1, "激活中"}, {2, "已激活"}};
  auto it = kLabels.find(status);
  return it == kLabels.end() ? "" : it->second;
}

class ListPlansTest : public E2ETest {
 protected:
  // The reference answer: total and page from the joined statements.
  json reference(const Query& q) {
    std::string where;
    std::vector<sqo::Value> args;
    auto add = [&](const char* cond, sqo::Value v) {
      where += (where.empty() ? " WHERE " : " AND ") + std::string(cond);
      args.push_back(std::move(v));
    };
    if (!q.sn.empty()) {
      std::string up = q.sn;
      for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      add("t1.serial LIKE ?", "%" + up + "%");
    }
    if (q.distrib > 0) add("t1.distrib=?", q.distrib);
    if (q.status && *q.status >= 0) add("t1.status=?", *q.status);
    std::int64_t total = 0;
    sqo::Scan(db().QueryArgs(std::string("SELECT COUNT(*)") + kJoins + where, args), total);
    json list = json::array();
    args.emplace_back(q.limit);
    args.emplace_back(q.limit * (q.page - 1));
    sqo::FetchRow(db().QueryArgs(
                      std::string(kColumns) + kJoins + where + " ORDER BY t1.id DESC LIMIT ? OFFSET ?", args),
                  [&](const sqo::Record& r) {
                    list.push_back({{"serial", r.Str("serial")},
                                    {"distrib", r.Str("distrib")},
                                    {"servicer", r.Str("servicer")},
                                    {"network", r.Str("network")},
                                    {"status", label(r.Int("status"))}});
                    return true;
                  });
    return {{"total", total}, {"list", list}};
  }

  json served(const Query& q) {
    Form f{{"t", kAdminToken}, {"page", std::to_string(q.page)}, {"limit", std::to_string(q.limit)}};
    if (!q.sn.empty()) f.emplace_back("sn", q.sn);
    if (q.distrib) f.emplace_back("distrib", std::to_string(q.distrib));
    if (q.status) f.emplace_back("status", std::to_string(*q.status));
    Answer a = Call("GET", "/api/ui/device", f);
    EXPECT_EQ(a.code(), 200) << a.raw;
    return a.code() == 200 ? a.data() : json();
  }

  void expectSameAnswers(const char* stage) {
    const Query queries[] = {
        {},
        {.page = 2},
        {.page = 5},
        {.page = 40},
        {.limit = 100},
        {.sn = "cam"},
        {.sn = "-0001", .page = 2, .limit = 3},
        {.sn = "zzz"},
        {.distrib = 1001},
        {.distrib = 1002, .page = 2},
        {.distrib = 4242},
        {.distrib = 1003, .status = 2},
        {.status = 0},
        {.status = 1, .page = 2},
        {.status = 7},
        {.status = -1},
        {.sn = "bs", .distrib = 1001, .status = 1},
        {.sn = "5", .status = 2, .page = 2, .limit = 4},
    };
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(stage) + ": sn=" + q.sn + " distrib=" + std::to_string(q.distrib) +
                   " status=" + (q.status ? std::to_string(*q.status) : "-") +
                   " page=" + std::to_string(q.page) + " limit=" + std::to_string(q.limit));
      const json want = reference(q);
      EXPECT_EQ(served(q), want);
    }
  }

  // The devices per distributor and status, as "distrib/status: n": as the tally keeps them, and counted.
  std::vector<std::string> keptCounts() {
    return grouped(
        "SELECT distrib,status,SUM(n) AS n FROM device_tally GROUP BY distrib,status HAVING SUM(n)<>0 "
        "ORDER BY distrib,status");
  }
  std::vector<std::string> countedDevices() {
    return grouped("SELECT distrib,status,COUNT(*) AS n FROM device GROUP BY distrib,status ORDER BY distrib,status");
  }

 private:
  std::vector<std::string> grouped(const std::string& sql) {
    std::vector<std::string> out;
    sqo::FetchRow(db().Query(sql), [&](const sqo::Record& r) {
      out.push_back(r.Str("distrib") + "/" + r.Str("status") + ": " + r.Str("n"));
      return true;
    });
    return out;
  }
};

TEST_F(ListPlansTest, TheListAnswersWhatTheJoinedStatementsAnswer) {
  // Owners that exist and one that does not (4242), servicers that name a distributor, none, an unknown one
  // and a text that is not a number, statuses with and without a label.
  const std::int64_t owners[] = {1001, 1002, 1003, 4242};
  const char* servicers[] = {"", "1001", "1002", "9999", "x"};
  const std::int64_t statuses[] = {0, 1, 2, 7};
  const char* kinds[] = {"BS1", "CAM", "GW2"};
  for (int i = 0; i < 90; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "%s-24A1-%05d", kinds[i % 3], i);
    addDevice(serial, {owners[i % 4], servicers[i % 5], i % 6 == 0 ? "B:n" + std::to_string(i / 12) : "",
                       statuses[(i / 2) % 4]});
  }
  expectSameAnswers("as inserted");

  // Changes of status, of owner and of both; deletions by the console and by hand; new devices; an owner
  // gone.
  db().Exec("UPDATE device SET status=2 WHERE status=0 AND id%2=0");
  db().Exec("UPDATE device SET distrib=1003 WHERE serial LIKE 'CAM%' AND status=1");
  db().Exec("UPDATE device SET distrib=1002, status=0 WHERE serial LIKE 'GW2%' AND distrib=1001");
  db().Exec("UPDATE device SET network='B:moved' WHERE status=7");  // no count changes
  ASSERT_EQ(Call("DELETE", "/api/ui/device", {{"t", kAdminToken}, {"sn", "bs1-24a1-00003"}}).code(), 200);
  db().Exec("DELETE FROM device WHERE serial LIKE 'CAM-24A1-0001%'");
  addDevice("BS1-24A1-99998", {1001, "1002", "", 1});
  addDevice("BS1-24A1-99999", {4242, "", "", 2});
  expectSameAnswers("after changes");

  db().Exec("DELETE FROM distributor WHERE id=1002");
  expectSameAnswers("an owner gone");
}

// A search with more matches than one read of ids takes counts and pages as a list without a filter does.
TEST_F(ListPlansTest, ABroadSearchAnswersAsANarrowOne) {
  db().Exec(
      "INSERT INTO device (serial, distrib, servicer, status) SELECT CONCAT('ZZX-', LPAD(a.d + 10*b.d + "
      "100*c.d + "
      "1000*e.d, 5, '0')), IF(a.d = 3, 4242, 1001 + a.d % 3), IF(b.d = 1, '1002', ''), c.d % 3 FROM "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) a, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) b, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) c, "
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2) e");
  // 3,000 devices of which 2,700 have an owner; "ZZX-0" matches 1,000 and "ZZX-00" 100 of them, before
  // owners.
  const Query queries[] = {
      {.sn = "zzx"},
      {.sn = "zzx", .page = 9, .limit = 100},
      {.sn = "zzx", .page = 28, .limit = 100},
      {.sn = "zzx-0"},
      {.sn = "zzx-0", .page = 10, .limit = 100},
      {.sn = "zzx-0", .status = 1, .page = 2, .limit = 50},
      {.sn = "zzx-00", .distrib = 1002},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE("sn=" + q.sn + " page=" + std::to_string(q.page));
    EXPECT_EQ(served(q), reference(q));
  }
}

// The search compares printable-ASCII patterns byte-wise against upper-cased ASCII serials, and everything else
// in the column's collation. Serials and patterns with letters the collation folds (accents, sharp s, full-width
// forms, the Kelvin and ohm signs, dotless and dotted i), controls, blanks and the LIKE wildcards and escape
// find exactly what the plain statement finds.
TEST_F(ListPlansTest, ASearchFindsWhatTheCollationFinds) {
  const char* serials[] = {
      "bs1-24a1-00001",       "CAFÉ-24A1-00002",      "Straße-24A1-00003",   "ＡＢＣ-24A1-00004",
      "\u212a-24A1-00005",   "A_B-24A1-00006",       "A%B-24A1-00007",      "A\\B-24A1-00008",
      "AXB-24A1-00009",       "X\x01Y-24A1-00010",   "X\tY-24A1-00011",    "XY Z-24A1-00012",
      "ı-24A1-00013",         "İ-24A1-00014",         "ǆ-24A1-00015",        "\u2126-24A1-00016",
      "x\x7fy-24A1-00017",   "mixed-Case-00018",     "cafe-24B1-00019",     "ss-24B1-00020",
      "K-24B1-00021",         "i-24B1-00022",         "w-24B1-00023",        "XY-24B1-00024",
  };
  int i = 0;
  for (const char* serial : serials) {
    addDevice(serial, {i % 5 == 4 ? 4242 : 1001 + i % 3, i % 2 ? "1002" : "", "", i % 3});
    ++i;
  }
  const char* patterns[] = {
      "a",  "-24a1-0000", "é",        "e",         "cafe",   "café",   "CAF",      "ss",   "ß",
      "strasse", "k-24",  "\u212a",  "abc",       "ＡＢＣ", "_",      "%",        "\\",  "a_b",
      "a\\_b", "a\\%b", "a\\\\b", "x y",  "x\x01y", "x\ty",  "\x01",    "xy",   "i-24",
      "ı",  "İ",          "dž",       "ǆ",         "ω",      "\u2126", "x\x7fy",  "mixed-case",
      "@",  "-000",       "y-24",     "24b1-0002", "ǅ",      "Ω",      "\x7f",     "__-24",
  };
  for (const char* sn : patterns) {
    const Query queries[] = {{.sn = sn}, {.sn = sn, .page = 2, .limit = 3}, {.sn = sn, .distrib = 1001},
                             {.sn = sn, .status = 1}};
    for (const auto& q : queries) {
      SCOPED_TRACE("sn=" + q.sn + " distrib=" + std::to_string(q.distrib) + " page=" + std::to_string(q.page));
      EXPECT_EQ(served(q), reference(q));
    }
  }
}

TEST_F(ListPlansTest, KeptCountsMatchTheDevicesAfterTheirChanges) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  addDevice("BS1-24A1-00002", {1001, "", "", 0});
  db().Exec("UPDATE device SET status=1 WHERE serial='BS1-24A1-00001'");
  db().Exec("UPDATE device SET distrib=1002, status=2 WHERE serial='BS1-24A1-00002'");
  db().Exec("UPDATE device SET status=status WHERE serial='BS1-24A1-00002'");
  addDevice("BS1-24A1-00003", {1003, "", "", 2});
  db().Exec("DELETE FROM device WHERE serial='BS1-24A1-00003'");
  const auto kept = keptCounts();
  EXPECT_EQ(kept, countedDevices());
  EXPECT_EQ(kept, (std::vector<std::string>{"1001/1: 1", "1002/2: 1"}));
}

// Loading the schema again brings a tally that went wrong (changed by hand, a row of no device) back to the
// devices, without a change to the devices themselves.
TEST_F(ListPlansTest, LoadingTheSchemaAgainRecountsTheDevices) {
  for (int i = 0; i < 20; ++i) addDevice("BS1-24A1-" + std::to_string(10000 + i), {1001 + i % 3, "", "", i % 3});
  db().Exec("UPDATE device_tally SET n=n+5 WHERE distrib=1001 AND status=0");
  db().Exec("DELETE FROM device_tally WHERE distrib=1002 AND status=1 LIMIT 1");
  db().Exec("INSERT INTO device_tally (distrib,status,slot,n) VALUES (4242,2,3,7) ON DUPLICATE KEY UPDATE n=n+7");
  ASSERT_NE(keptCounts(), countedDevices());
  for (const auto& stmt : sqo::testing::SqlStatements(TOLVA_SOURCE_DIR "/db/schema.sql")) db().Exec(stmt);
  EXPECT_EQ(keptCounts(), countedDevices());
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 20);
}

// The gray list's total without a filter is kept, not counted: it follows inserts and deletions by any
// writer, and its page reads newest first as the sorted statement does.
TEST_F(ListPlansTest, TheGrayListAnswersWhatTheSortedStatementAnswers) {
  auto served = [](const Form& extra) {
    Form f{{"t", kAdminToken}, {"limit", "5"}};
    f.insert(f.end(), extra.begin(), extra.end());
    Answer a = Call("GET", "/api/ui/pub/fw/device", f);
    EXPECT_EQ(a.code(), 200) << a.raw;
    return a.code() == 200 ? a.data() : json();
  };
  auto reference = [&](const std::string& where, std::int64_t offset) {
    json list = json::array();
    sqo::FetchRow(
        db().Query("SELECT device_sn AS sn, full_ver AS ver, network FROM pub_fw_device" + where +
                       " ORDER BY updated DESC LIMIT 5 OFFSET ?",
                   offset),
        [&](const sqo::Record& r) {
          list.push_back({{"serial", r.Str("sn")}, {"ver", r.Str("ver")}, {"network", r.Str("network")}});
          return true;
        });
    return json{{"total", count("SELECT COUNT(*) FROM pub_fw_device" + where)}, {"list", list}};
  };
  // Distinct update times, so that the order is fixed: one row at a time, each a millisecond apart.
  for (int i = 0; i < 12; ++i) {
    db().Exec(
        "INSERT INTO pub_fw_device (device_sn, board_sn, full_ver, network, updated) VALUES (?, ?, '1.1.0', "
        "?, "
        "NOW(3) - INTERVAL ? SECOND)",
        "GRAY-" + std::to_string(100 + i), "BD-" + std::to_string(i), i % 3 ? "" : "B:g", (i * 7) % 12);
  }
  EXPECT_EQ(served({}), reference("", 0));
  EXPECT_EQ(served({{"page", "3"}}), reference("", 10));
  db().Exec("DELETE FROM pub_fw_device WHERE device_sn IN ('GRAY-101', 'GRAY-105', 'GRAY-110')");
  db().Exec("UPDATE pub_fw_device SET full_ver='1.2.0' WHERE device_sn='GRAY-102'");
  EXPECT_EQ(served({}), reference("", 0));
  EXPECT_EQ(served({{"page", "2"}}), reference("", 5));
  EXPECT_EQ(served({{"ident", "B:g"}}),
            reference(" WHERE device_sn like '%B:g%' OR network like '%B:g%'", 0));
}

}  // namespace
}  // namespace e2e

// Device activation and release as the distributors' apps and servers use them, against the running service.
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "harness.h"

namespace e2e {
namespace {

constexpr const char* kSn = "BS1-24A1-00001";  // sold to 1001 according to the ERP
constexpr const char* kFailure =
    "Request failed due to a technical issue. Please retry later or contact support.";

Answer activate(const std::string& sid, const std::string& secret, const std::string& sn,
                const std::string& netid, const std::string& operate) {
  Form f{{"sid", sid}, {"secret", secret}, {"sn", sn}, {"operate", operate}};
  if (!netid.empty()) f.emplace_back("netid", netid);
  return Call("POST", "/api/device/active", f);
}

Answer release(const std::string& sid, const std::string& secret, const std::string& sn) {
  return Call("POST", "/api/device/unactive", {{"sid", sid}, {"secret", secret}, {"sn", sn}});
}

using DeviceTest = E2ETest;

TEST_F(DeviceTest, ActivationStateMachine) {
  const Device fresh{1001, "", "", 0};
  const Device asked{1001, "1001", "B:n1", 1};
  const Device done{1001, "1001", "B:n1", 2};
  struct Case {
    const char* name;
    std::optional<Device> before;  // none: the service has never seen the serial
    const char* sid;
    const char* secret;
    const char* sn;
    const char* netid;
    const char* operate;
    int code;
    std::string mesg;
    std::optional<Device> after;
  };
  const Case cases[] = {
      {"first ask registers the device from the ERP and takes it", std::nullopt, "1001", kSecretA, kSn,
       "B:n1", "ask", 200, "", asked},
      {"first report registers the device but it is not activating", std::nullopt, "1001", kSecretA, kSn, "",
       "report", 425, "当前设备状态不在激活中", fresh},
      {"wrong secret on first contact still leaves the new row", std::nullopt, "1001", kSecretB, kSn, "B:n1",
       "ask", 403, "当前APP不能激活设备BS1-24A1-00001", fresh},
      {"secret compared byte for byte", fresh, "1001", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", kSn, "B:n1", "ask",
       403, "当前APP不能激活设备BS1-24A1-00001", fresh},
      {"report by the holding server", asked, "1001", kSecretA, kSn, "", "report", 200, "", done},
      {"report by another server", asked, "1002", kSecretA, kSn, "", "report", 424,
       "前置服务器不是当前服务器", asked},
      {"report when already activated", done, "1001", kSecretA, kSn, "", "report", 425,
       "当前设备状态不在激活中", done},
      {"report when not activated", fresh, "1001", kSecretA, kSn, "", "report", 425, "当前设备状态不在激活中",
       fresh},
      {"ask takes an activated device over", done, "1002", kSecretA, kSn, "B:n2", "ask", 200, "",
       Device{1001, "1002", "B:n2", 1}},
      {"ask without netid", fresh, "1001", kSecretA, kSn, "", "ask", 400, "netid不能为空", fresh},
      {"operate in another case", fresh, "1001", kSecretA, kSn, "B:n1", "Ask", 400, "invalid 'operate'",
       fresh},
      {"unknown operate", asked, "1001", kSecretA, kSn, "B:n1", "bind", 400, "invalid 'operate'", asked},
      {"unknown server", std::nullopt, "9999", kSecretA, kSn, "B:n1", "ask", 403, "invalid 'sid'",
       std::nullopt},
      {"serial unknown here and at the ERP", std::nullopt, "1001", kSecretA, "BS1-24A1-09999", "B:n1", "ask",
       404, "设备'BS1-24A1-09999'不存在", std::nullopt},
      {"blanks around the values", std::nullopt, " 1001 ", kSecretA, " BS1-24A1-00001\t", " B:n1 ", "ask",
       200, "", asked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.before) addDevice(kSn, *c.before);
    Answer a = activate(c.sid, c.secret, c.sn, c.netid, c.operate);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.code(), c.code) << a.raw;
    if (c.code != 200) {
      EXPECT_EQ(a.mesg(), c.mesg);
    }
    EXPECT_EQ(device(kSn), c.after);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device"), c.after ? 1 : 0);
  }
}

TEST_F(DeviceTest, ReleaseFreesTheDeviceAndLeavesItsGrayRelease) {
  addDevice(kSn, {1001, "1002", "B:n2", 2});
  addGrayRelease(kSn);
  addGrayRelease("BS1-24A1-00002");
  // Another distributor's server may release it: only the app must belong to the owner.
  Answer a = release("1003", kSecretA, " bs1-24a1-1 ");
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(device(kSn), (Device{1001, "", "", 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device WHERE device_sn='BS1-24A1-00001'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device WHERE device_sn='BS1-24A1-00002'"), 1);
}

TEST_F(DeviceTest, ReleaseRefusals) {
  struct Case {
    const char* name;
    const char* sid;
    const char* secret;
    const char* sn;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"unknown serial changes nothing", "1001", kSecretA, "BS1-24A1-00777", 200, ""},
      {"a text that is no serial", "1001", kSecretA, "not a serial", 500, kFailure},
      {"unknown server", "9999", kSecretA, kSn, 400, "invalid 'sid'"},
      {"app of another distributor, message with the canonical serial", "1002", kSecretB, "bs1-24a1-00001",
       403, "当前APP不能操作设备'BS1-24A1-00001'"},
  };
  const Device held{1001, "1001", "B:n1", 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    addDevice(kSn, held);
    addGrayRelease(kSn);
    Answer a = release(c.sid, c.secret, c.sn);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.code(), c.code) << a.raw;
    EXPECT_EQ(a.mesg(), c.mesg);
    EXPECT_EQ(device(kSn), held);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device"), 1);
  }
}

// Many first contacts for one unknown serial at once: one row, every caller answered, the service still up.
TEST_F(DeviceTest, ConcurrentFirstContactsCreateOneRow) {
  constexpr int kCallers = 16;
  std::vector<Answer> answers(kCallers);
  std::latch go(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = activate("1001", kSecretA, "BS1-24A1-00005", "B:n1", "ask");
    });
  }
  for (auto& t : callers) t.join();

  int ok = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.code(), 200) << a.raw;  // the losers of the insert go on with the winner's row
    ok += a.code() == 200;
  }
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device WHERE serial='BS1-24A1-00005'"), 1);
  EXPECT_EQ(device("BS1-24A1-00005"), (Device{1001, "1001", "B:n1", 1}));
  EXPECT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
  EXPECT_EQ(activate("1001", kSecretA, "BS1-24A1-00005", "", "report").code(), 200);
}

// A first contact whose insert meets the row of another first contact (through another instance, say) that
// committed after this one read "no row": the caller is answered as if the row had been there. The other
// contact's insert is held open in a transaction until the service's insert waits for it.
TEST_F(DeviceTest, AFirstContactThatLosesTheInsertGoesOnWithTheWinnersRow) {
  constexpr const char* kNew = "BS1-24A1-00004";
  Answer ask;
  {
    std::jthread asker;  // declared first: a failure below rolls the insert back before waiting for the ask
    sqo::Tx other = sqo::Begin(db());
    other.Exec("INSERT INTO device (serial,distrib,servicer,network,status) VALUES (?,?,?,?,?)", kNew, 1001, "1002",
               "B:n2", 1);
    asker = std::jthread([&] { ask = activate("1001", kSecretA, kNew, "B:n1", "ask"); });
    base::testing::Eventually(
        [&] {
          return count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                       "INFO LIKE 'INSERT INTO device (serial,distrib) VALUES%'") != 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5));
    other.Done();
  }
  ASSERT_EQ(ask.status, 200) << ask.raw;
  EXPECT_EQ(ask.code(), 200) << ask.raw;
  EXPECT_EQ(count("SELECT COUNT(*) FROM device WHERE serial='BS1-24A1-00004'"), 1);
  // The ask took the device over from the other contact's server.
  EXPECT_EQ(device(kNew), (Device{1001, "1001", "B:n1", 1}));
}

// Server 1001 reports a device it holds while server 1002 takes it over (or an app releases it) between the
// report's read and its write. The newer state must stand, and the report is answered as if it had seen it.
// The interfering change is held open in a transaction until the report has read the row and is writing.
TEST_F(DeviceTest, AReportLosesToAChangeBetweenItsReadAndItsWrite) {
  struct Case {
    const char* name;
    const char* change;
    std::vector<std::string> args;
    int code;
    std::string mesg;
    Device after;
  };
  const Case cases[] = {
      {"another server asks", "UPDATE device SET servicer=?,network=?,status=? WHERE serial=?",
       {"1002", "B:n2", "1", kSn}, 424, "前置服务器不是当前服务器", Device{1001, "1002", "B:n2", 1}},
      {"the device is released", "UPDATE device SET network=?,servicer=?,status=? WHERE serial=?",
       {"", "", "0", kSn}, 425, "当前设备状态不在激活中", Device{1001, "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    addDevice(kSn, {1001, "1001", "B:n1", 1});
    Answer report;
    {
      std::jthread reporter;  // declared first: a failure below rolls the change back before waiting for it
      sqo::Tx change = sqo::Begin(db());
      change.Exec(c.change, c.args[0], c.args[1], c.args[2], c.args[3]);
      reporter = std::jthread([&] { report = activate("1001", kSecretA, kSn, "", "report"); });
      // The report's write runs only after its read, which saw the row still held by 1001 (the change is not
      // committed); the service connects as this test does, so its statements are in the process list.
      base::testing::Eventually(
          [&] {
            return count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                         "INFO LIKE 'UPDATE device SET status=%'") != 0;
          },
          std::chrono::seconds(20), std::chrono::milliseconds(5));
      change.Done();
    }
    ASSERT_EQ(report.status, 200) << report.raw;
    EXPECT_EQ(report.code(), c.code) << report.raw;
    EXPECT_EQ(report.mesg(), c.mesg);
    EXPECT_EQ(device(kSn), c.after);
  }
}

// Two servers asking and reporting at once: whoever wins, server and network come from the same ask.
TEST_F(DeviceTest, ConcurrentAsksAndReportsLeaveAConsistentRow) {
  addDevice(kSn, {1001, "", "", 0});
  constexpr int kRounds = 20;
  std::vector<std::thread> callers;
  for (const char* sid : {"1001", "1002"}) {
    const std::string network = std::string("B:") + sid;
    callers.emplace_back([=] {
      for (int i = 0; i < kRounds; ++i) activate(sid, kSecretA, kSn, network, "ask");
    });
    callers.emplace_back([=] {
      for (int i = 0; i < kRounds; ++i) activate(sid, kSecretA, kSn, "", "report");
    });
  }
  for (auto& t : callers) t.join();

  auto d = device(kSn);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->servicer == "1001" || d->servicer == "1002") << d->servicer;
  EXPECT_EQ(d->network, "B:" + d->servicer);
  EXPECT_TRUE(d->status == 1 || d->status == 2) << d->status;
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 1);
}

}  // namespace
}  // namespace e2e

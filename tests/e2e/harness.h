// The whole service for end-to-end tests: a fresh database with the business schema on the private MariaDB,
// the peer stand-ins (user management, ERP, firmware repository) on free loopback ports, and the real tolva
// binary started on a generated configuration. Tests speak HTTP to it and look into the database directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sqo/sqo.h"

namespace e2e {

using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

// What the ERP stand-in knows: device serials and the distributor each was sold to, and its customers.
inline const std::map<std::string, std::int64_t> kErpDevices = {
    {"BS1-24A1-00001", 1001}, {"BS1-24A1-00002", 1001}, {"BS1-24A1-00003", 1001}, {"BS1-24A1-00004", 1001},
    {"BS1-24A1-00005", 1001}, {"BS1-24A1-00006", 1002}, {"BS1-24A1-00007", 1002}, {"BS1-24A1-00008", 1002},
    {"CAM-24B1-00101", 1001}, {"CAM-24B1-00102", 1001},
};
// Board serials the ERP stand-in gives for device serials (the firmware tests' devices).
inline const std::map<std::string, std::string> kErpBoards = {
    {"DEV-24A1-00001", "X1-2401-00001"}, {"DEV-24A1-00002", "X1-2401-00002"},
    {"DEV-24A1-00003", "X2-2401-00003"}, {"DEV-24A1-00004", "X1-2401-00004"},
    {"DEV-24F9-00012", "F9-2401-00012"},  // the fleet tests' device that checks in by its device serial
};
inline constexpr const char* kErpCustomers = R"([
  {"id": 1001, "name": "北方渠道有限公司"},
  {"id": 1002, "name": "Southern Distribution Ltd"},
  {"id": 1003, "name": "北方通讯"}
])";

// A console token the user-management stand-in accepts for this service's realm.
inline constexpr const char* kAdminToken = "tok-e2e-admin";
// Console tokens of this realm holding one role each (role 0: none): user id, token, role index.
struct RoleToken {
  int id;
  const char* token;
  int role;
};
inline constexpr RoleToken kRoleTokens[] = {
    {31, "tok-e2e-none", 0}, {32, "tok-e2e-r1", 1}, {33, "tok-e2e-r2", 2}, {34, "tok-e2e-r4", 4}, {35, "tok-e2e-r24", 24},
};
// A token the stand-in knows but that belongs to another realm.
inline constexpr const char* kForeignToken = "tok-e2e-crm";

struct Answer {
  int status = 0;  // HTTP status; 0 when the connection closed without an answer
  json body;       // the parsed envelope (null when the body is not JSON)
  std::string raw;

  int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : 0; }
  std::string mesg() const { return body.is_object() ? body.value("mesg", "") : ""; }
  const json& data() const { return body["data"]; }
};

// What a test binary changes in the service's configuration.
struct StackOptions {
  unsigned short dbPort = 0;  // the service reaches the database through this loopback port (a proxy)
  std::string dsnArgs;        // a YAML mapping of DSN args, such as "{readTimeout: 3s}"
  std::string dsnConn;        // a YAML mapping of pool limits, such as "{max_idle: 2, fail_fast: 1s}"
  std::string fwMgr;          // further keys of the fw_mgr mapping, such as "sync_every: 1, routes: {updfw: ''}"
  json fwrepo = json::object();  // the firmware repository stand-in's data at start
  std::string guiPath = "no-ui";  // the console's folder (relative to the configuration's folder, or absolute)
  json umsUsers = json::array();  // further accounts of the user-management stand-in
  json loginSpec;                 // the stand-in's login options (none when null)
  // The per-peer shares; the default is wide enough never to refuse the bursts of checks that tests send to
  // stand-ins on a loaded machine. Empty: the service's own.
  std::string peerLimits = "{ums: 256, erp: 256, fwrepo: 256}";
};

// Process-wide stack, started once for the test binary.
class Stack : public ::testing::Environment {
 public:
  explicit Stack(StackOptions options = {}) : options_(std::move(options)) {}
  void SetUp() override;
  void TearDown() override;

  // Null when the test database is not configured (scripts/db start); tests then skip.
  static Stack* Get();

  sqo::DB& Db() { return *db_; }
  unsigned short Port() const { return port_; }
  // The service's folder: its configuration in etc/tolva.yaml, the upload store in etc/store, the queue in
  // etc/queue.
  const std::string& Dir() const { return dir_; }
  // Whether the service process is still running.
  bool Alive();
  // What the service wrote to standard error, for failure messages; once Alive has seen it end, how it ended
  // (its exit status or the signal that ended it), which a process killed by a signal never writes itself.
  std::string ServiceErrors() const;
  // Base address of a peer stand-in ("ums", "erp", "fwrepo").
  std::string Peer(const std::string& name) const { return peers_.at(name); }
  // The service's configuration file; its logs and upload store lie beside it ("logs", "store").
  std::string ConfigPath() const { return dir_ + "/etc/tolva.yaml"; }
  // Starts one more service process on the same database and peers, from a copy of the configuration with
  // its own port, logs and store under dir; returns its process id (ended with the test binary or by Stop).
  // extraConfig: YAML lines appended to the copy (keys the stack's configuration does not set).
  int StartAnother(const std::string& dir, unsigned short port, const std::string& extraConfig = "");
  // Starts the service binary in dir on the configuration dir/etc/tolva.yaml that the caller wrote, with its
  // output in dir/tolva.out and dir/tolva.err; its process id (ended with the test binary or by Stop).
  static int StartIn(const std::string& dir);
  // Ends a process started by the stack and reaps it: Stop asks (SIGTERM), Kill gives it no chance to tidy up
  // (SIGKILL). Both leave pid at 0 and do nothing for a pid already 0.
  static void Stop(int& pid);
  static void Kill(int& pid);
  // Stops the peer stand-ins (all three at once), and starts them again on the same addresses with their
  // starting data.
  void StopPeers();
  void StartPeers();

 private:
  void startPeers();
  void startService();

  StackOptions options_;
  std::string dir_;
  std::string dbName_;
  std::shared_ptr<sqo::DB> admin_;
  std::shared_ptr<sqo::DB> db_;
  int peersPid_ = 0;
  int servicePid_ = 0;
  std::string ended_;  // how the service process ended, as Alive found it
  unsigned short port_ = 0;
  std::map<std::string, std::string> peers_;  // name -> base address
};

// A device row as the tests read and write it.
struct Device {
  std::int64_t distrib = 0;
  std::string servicer;
  std::string network;
  std::int64_t status = 0;
  bool operator==(const Device&) const = default;
};
void PrintTo(const Device& d, std::ostream* os);

// Secrets of the app products the fixture defines; AppA belongs to distributor 1001, AppB to 1002.
inline constexpr const char* kSecretA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
inline constexpr const char* kSecretB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
inline constexpr const char* kSecretC = "ccccccccccccccccccccccccccccccc3";

// Every test starts from the same business data: distributors 1001 (app AppA), 1002 (app AppB) and 1003 (no
// app), the products AppA, AppB and AppC, and no devices or gray-release rows.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Back to the starting data, for tests that loop over cases.
  void reset();

  sqo::DB& db() { return Stack::Get()->Db(); }
  void addDevice(const std::string& serial, const Device& d);
  std::optional<Device> device(const std::string& serial);
  void addGrayRelease(const std::string& serial);
  std::int64_t count(const std::string& sql);
};

// One request to the service; a GET carries the form in the query, other methods in a form body.
Answer Call(const std::string& method, const std::string& path, const Form& form = {});
// The same to the service process listening on port (0: the stack's own).
Answer CallAt(unsigned short port, const std::string& method, const std::string& path, const Form& form = {});

// Percent-encoding for query strings and form bodies.
std::string Escape(const std::string& s);

// The value of one series (name and labels, as the page writes them) of a service's /metrics page; -1 when
// the page does not have it.
double MetricValue(unsigned short port, const std::string& series);

// How WaitUntilAnswering asks: the path polled and the headers each probe carries.
struct Probe {
  std::string path = "/api/version";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Polls the probe's path on the port every 50 ms until it answers 200; false once process pid has ended (pid 0:
// no process watched) or `within` ran out. The process is not reaped, so its owner can still learn how it ended.
bool WaitUntilAnswering(unsigned short port, int pid, std::chrono::seconds within = std::chrono::seconds(60),
                        const Probe& probe = {});

}  // namespace e2e

#define E2E_REQUIRE_STACK() \
  if (!::e2e::Stack::Get()) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)"

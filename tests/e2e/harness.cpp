#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devpeers/testing/launch.h"
#include "sqo/testing/test_db.h"
#include "zep/testing/http_client.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

// Set as the last step of SetUp and cleared first in TearDown, so a non-null value means database,
// peers and service all came up.
Stack* gStack = nullptr;

// Stand-in credentials of this service at the ERP; the stand-in seals its tokens with them.
constexpr const char* kErpKey = "tolva-e2e";
constexpr const char* kErpSecret = "0e40-JPAhpcHc1Q71ZVr4hq2Ns3sd45xprS2nuMwSVU";
constexpr const char* kErpTotp = "IR3LDZSJYWFMA5CSXUK3QNKZHANYHCHT";
constexpr const char* kDefaultAppSecret = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, so failure messages can use this before
// the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a program in dir with standard output and standard error to files. The child dies with the test binary,
// so a crashed run leaves nothing behind.
int spawn(const std::string& dir, const std::vector<std::string>& argv, const std::string& outFile,
          const std::string& errFile) {
  // The parent gets the child's id at once, or -1 when the fork failed. A failed chdir or exec
  // does not show in the return value, but as exit status 127 of the child.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The setting survives the execv below, so it holds for the started program too.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // _exit, not exit: the child is a copy of the test binary and must not run its exit handlers or
  // flush its buffered output a second time.
  if (chdir(dir.c_str()) != 0) _exit(127);
  int out_fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  std::vector<char*> args;
  // execv wants non-const pointers. They point into argv's own strings, which live until the
  // program image is replaced.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void stop(int& pid) {
  Stack::Stop(pid);
}

json peerData(const StackOptions& options) {
  json ums = {
      {"realms", json::array({{{"tag", "tolva"}, {"name", "tolva"}, {"id", 1}},
                              {{"tag", "crm"}, {"name", "crm"}, {"id", 2}}})},
      {"roles", {{"1", "vela:role_admin"}, {"2", "role_proj_admin"}}},
      {"users", json::array({{{"id", 1},
                              {"login", "admin"},
                              {"password", "admin-pass"},
                              {"name", "管理员"},
                              {"realm", "tolva"},
                              {"roles", {1, 2, 4, 24}},
                              {"tokens", {kAdminToken}}},
                             {{"id", 101},
                              {"login", "crmuser"},
                              {"password", "crm-pass"},
                              {"realm", "crm"},
                              {"roles", {2}},
                              {"tokens", {kForeignToken}}}})},
  };
  // One account per role the endpoints require, and one without roles.
  for (const auto& [id, token, role] : kRoleTokens) {
    // Login, name and token are the same text. Role 0 gives an empty list: id 31 gets roles [],
    // while id 35 gets [24].
    ums["users"].push_back({{"id", id},
                            {"login", token},
                            {"name", token},
                            {"realm", "tolva"},
                            {"roles", role ? json::array({role}) : json::array()},
                            {"tokens", {token}}});
  }
  for (const auto& u : options.umsUsers) ums["users"].push_back(u);
  if (!options.loginSpec.is_null()) ums["login_spec"] = options.loginSpec;
  json erp = {
      {"clients",
       json::array(
           {{{"id", 7}, {"api_key", kErpKey}, {"api_secret", kErpSecret}, {"totp_secret", kErpTotp}}})},
      {"devices", kErpDevices},
      {"boards", kErpBoards},
      {"distributors", json::parse(kErpCustomers)},
  };
  return json{{"ums", ums}, {"erp", erp}, {"fwrepo", options.fwrepo}};
}

}  // namespace

Stack* Stack::Get() {
  return gStack;
}

// When no test server is configured this returns early without a failure, leaving the global
// pointer null.
void Stack::SetUp() {
  auto server = sqo::testing::ServerDsn();
  if (!server) return;
  // The process id in the folder and database names keeps test binaries that run side by side
  // apart; leftovers of an earlier run that had the same id are removed first.
  dir_ = (fs::temp_directory_path() / ("tolva_e2e_" + std::to_string(getpid()))).string();
  fs::remove_all(dir_);
  fs::create_directories(fs::path(dir_) / "etc");

  dbName_ = "tolva_test_e2e_" + std::to_string(getpid());
  admin_ = server->Connect();
  admin_->Exec("DROP DATABASE IF EXISTS `" + dbName_ + "`");
  admin_->Exec("CREATE DATABASE `" + dbName_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  // The copy differs in the database name alone. The admin connection stays open beside it because
  // TearDown drops the database through it.
  sqo::DSN dsn = *server;
  dsn.Name = dbName_;
  db_ = dsn.Connect();
  for (const auto& stmt : sqo::testing::SqlStatements(TOLVA_SOURCE_DIR "/db/schema.sql")) db_->Exec(stmt);

  startPeers();
  // An ASSERT inside startPeers returns from that function only, so the failure has to be checked
  // here before going on.
  if (::testing::Test::HasFatalFailure()) return;
  startService();
  if (::testing::Test::HasFatalFailure()) return;
  gStack = this;
}

// Also runs after a SetUp that stopped halfway: ids still 0 are ignored, and an unset connection
// or folder is skipped. The service goes first, so it does not lose its peers or its database
// while running.
void Stack::TearDown() {
  gStack = nullptr;
  stop(servicePid_);
  stop(peersPid_);
  db_.reset();
  if (admin_) admin_->Exec("DROP DATABASE IF EXISTS `" + dbName_ + "`");
  // After any failure the folder stays, with the configuration, logs and error output needed to
  // look into it.
  if (!dir_.empty() && !::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(dir_);
}

void Stack::startPeers() {
  const fs::path data = fs::path(dir_) / "peers.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // peers are launched.
  std::ofstream(data) << peerData(options_).dump(2);
  // A restart keeps the addresses the service was configured with.
  auto addr = [this](const std::string& name) {
    auto it = peers_.find(name);
    return it == peers_.end() ? std::string("127.0.0.1:0") : it->second.substr(it->second.find("//") + 2);
  };
  // Read before the clear below, which would otherwise lose the old addresses.
  const std::string ums = addr("ums"), erp = addr("erp"), fwrepo = addr("fwrepo");
  peers_.clear();
  auto launched = devpeers::testing::Launch(
      DEVPEERS_BINARY, {"--ums", ums, "--erp", erp, "--fwrepo", fwrepo, "--data", data.string(), "--quiet"},
      (fs::path(dir_) / "peers.err").string(), 3);
  peersPid_ = launched.pid;
  peers_ = std::move(launched.urls);
  ASSERT_EQ(peers_.size(), 3u) << "devpeers did not start: " << slurp(fs::path(dir_) / "peers.err");
}

void Stack::startService() {
  const sqo::DSN d = *sqo::testing::ServerDsn();
  port_ = zep::testing::FreePort();
  // Options left empty add no key, so the service's own default applies. With fwMgr "sync_every:
  // 1" the fw_mgr mapping gets ", sync_every: 1" after licmgr. http_port must stay on a line of
  // its own, since StartAnother replaces it by its prefix. A dbPort redirects the service alone;
  // the tests' own connection still goes straight to the server.
  std::ofstream(fs::path(dir_) / "etc" / "tolva.yaml")
      << "dsn: {host: '" << (options_.dbPort ? "127.0.0.1" : d.Host) << "', port: "
      << (options_.dbPort ? options_.dbPort : d.Port) << ", user: '" << d.User << "', pass: '" << d.Pass
      << "', name: '" << dbName_ << "'" << (options_.dsnArgs.empty() ? "" : ", args: " + options_.dsnArgs)
      << (options_.dsnConn.empty() ? "" : ", conn: " + options_.dsnConn) << "}\n"
      << "logging: {path: logs}\n"
      << "upload: {store: store, queue: queue, limit: 268435456, chunk: 1048576}\n"
      << "gui_path: '" << options_.guiPath << "'\n"
      << "http_port: " << port_ << "\n"
      << (options_.peerLimits.empty() ? "" : "peer_limits: " + options_.peerLimits + "\n")
      << "ums: " << peers_["ums"] << "\n"
      << "default_app_secret: " << kDefaultAppSecret << "\n"
      << "fw_mgr: {licmgr: '" << peers_["fwrepo"] << "'" << (options_.fwMgr.empty() ? "" : ", " + options_.fwMgr)
      << "}\n"
      << "erp: {addr: '" << peers_["erp"] << "', api_key: " << kErpKey << ", api_secret: " << kErpSecret
      << ", totp_secret: " << kErpTotp << "}\n";
  servicePid_ = StartIn(dir_);

  // The deadline only ends a run whose service never comes up.
  if (WaitUntilAnswering(port_, servicePid_)) return;
  // Alive comes first because it records how the process ended, which ServiceErrors then adds to
  // the message.
  ASSERT_TRUE(Alive()) << "tolva exited during start-up:\n" << ServiceErrors();
  GTEST_FAIL() << "tolva did not answer:\n" << ServiceErrors();
}

namespace {
void endProcess(int& pid, int signal) {
  // Guards more than a repeated stop: kill with 0 would signal the test binary's own process
  // group, and -1, left by a failed fork, every process it may signal.
  if (pid <= 0) return;
  kill(pid, signal);
  // Blocks until the process is gone, so after a SIGTERM it lasts as long as the shutdown does.
  waitpid(pid, nullptr, 0);
  pid = 0;
}
}  // namespace

void Stack::Stop(int& pid) {
  endProcess(pid, SIGTERM);
}

void Stack::Kill(int& pid) {
  endProcess(pid, SIGKILL);
}

void Stack::StopPeers() {
  stop(peersPid_);
}

void Stack::StartPeers() {
  startPeers();
}

int Stack::StartAnother(const std::string& dir, unsigned short port, const std::string& extraConfig) {
  fs::create_directories(fs::path(dir) / "etc");
  std::istringstream in(slurp(ConfigPath()));
  std::ofstream out(fs::path(dir) / "etc" / "tolva.yaml");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix: "http_port: 4001" is replaced, other lines are
    // copied as they are.
    out << (line.rfind("http_port:", 0) == 0 ? "http_port: " + std::to_string(port) : line) << "\n";
  }
  out << extraConfig;
  // Closed by hand, because the stream's destructor would run after StartIn and the new process
  // could read a half-written file.
  out.close();
  return StartIn(dir);
}

int Stack::StartIn(const std::string& dir) {
  return spawn(dir, {TOLVA_BINARY, "-conf", "etc/tolva.yaml"}, (fs::path(dir) / "tolva.out").string(),
               (fs::path(dir) / "tolva.err").string());
}

bool Stack::Alive() {
  if (servicePid_ <= 0) return false;
  int st = 0;
  // WNOHANG returns 0 while the process runs. Once it has ended, this call reaps it, so its status
  // can be read just this once and is kept in ended_.
  const pid_t got = waitpid(servicePid_, &st, WNOHANG);
  if (got == 0) return true;
  if (got < 0) {
    ended_ = std::string("tolva: waitpid failed: ") + std::strerror(errno);
  } else if (WIFSIGNALED(st)) {
    ended_ = std::string("tolva was ended by signal ") + std::to_string(WTERMSIG(st)) + " (" +
             strsignal(WTERMSIG(st)) + ")" + (WCOREDUMP(st) ? ", core dumped" : "");
  } else {
    ended_ = "tolva exited with status " + std::to_string(WEXITSTATUS(st));
  }
  servicePid_ = 0;  // reaped: never signal that id again
  return false;
}

std::string Stack::ServiceErrors() const {
  std::string text = slurp(fs::path(dir_) / "tolva.err");
  // Adds a line break when the output lacks one, so the ending stands on its own line.
  if (!ended_.empty()) text += (text.empty() || text.back() == '\n' ? "" : "\n") + ended_ + "\n";
  return text;
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would break both isalnum and the index into hex. A space
  // becomes "%20", and "甲" its three UTF-8 bytes, "%E7%94%B2".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Answer Call(const std::string& method, const std::string& path, const Form& form) {
  return CallAt(0, method, path, form);
}

Answer CallAt(unsigned short port, const std::string& method, const std::string& path, const Form& form) {
  std::string encoded;
  // {sn: X1}, {ver: "a,b"} becomes "sn=X1&ver=a%2Cb"; order and repeated keys are kept.
  for (const auto& [k, v] : form) encoded += (encoded.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
  // Other methods, DELETE included, carry the form in the query, so their path must not already
  // contain a "?".
  const bool inBody = method == "POST" || method == "PUT" || method == "PATCH";
  std::string target = path;
  if (!inBody && !encoded.empty()) target += "?" + encoded;

  Answer a;
  // With port 0 the stack must be up, as its pointer is followed unchecked.
  zep::testing::Client c(port ? port : gStack->Port());
  zep::testing::Response r =
      inBody ? c.Do(method, target, {{"Content-Type", "application/x-www-form-urlencoded"}}, encoded)
             : c.Do(method, target);
  a.status = r.status;
  a.raw = r.body;
  // Parses without throwing; a body that is not JSON ends up as null, and raw still holds its
  // text.
  a.body = json::parse(r.body, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

void PrintTo(const Device& d, std::ostream* os) {
  *os << "{distrib " << d.distrib << ", servicer '" << d.servicer << "', network '" << d.network
      << "', status " << d.status << "}";
}

void E2ETest::SetUp() {
  // The macro's skip returns from SetUp, so reset never runs without a database.
  E2E_REQUIRE_STACK();
  reset();
}

void E2ETest::reset() {
  // Tables not listed here keep their rows from one test to the next.
  for (const char* table : {"device", "distributor", "distrib_app", "def_app", "pub_fw_device"}) {
    db().Exec(std::string("DELETE FROM ") + table);
  }
  db().Exec("INSERT INTO def_app (prod,name,secret) VALUES ('AppA','甲',?),('AppB','乙',?),('AppC','丙',?)",
            kSecretA, kSecretB, kSecretC);
  db().Exec(
      "INSERT INTO distributor (id,name) VALUES (1001,'北方渠道有限公司'),(1002,'Southern Distribution Ltd'),"
      "(1003,'Idle Trading')");
  db().Exec("INSERT INTO distrib_app (distrib,appid) VALUES (1001,'AppA'),(1002,'AppB')");
}

void E2ETest::addDevice(const std::string& serial, const Device& d) {
  db().Exec("INSERT INTO device (serial,distrib,servicer,network,status) VALUES (?,?,?,?,?)", serial,
            d.distrib, d.servicer, d.network, d.status);
}

std::optional<Device> E2ETest::device(const std::string& serial) {
  Device d;
  // BINARY: the column's collation would also match another letter case.
  if (!sqo::Scan(
          db().Query("SELECT distrib,servicer,network,status FROM device WHERE serial=BINARY ?", serial),
          d.distrib, d.servicer, d.network, d.status)) {
    return std::nullopt;
  }
  return d;
}

void E2ETest::addGrayRelease(const std::string& serial) {
  // The board serial reuses the last five characters: "DEV-24A1-00001" gives "X1-2401-00001", as
  // in kErpBoards. A shorter serial makes substr throw.
  db().Exec("INSERT INTO pub_fw_device (device_sn,board_sn,full_ver,network) VALUES (?,?,?,?)", serial,
            "X1-2401-" + serial.substr(serial.size() - 5), "1.1.0", "B:n1");
}

std::int64_t E2ETest::count(const std::string& sql) {
  // Starts at -1 so that a query yielding nothing is not taken for a count of 0.
  std::int64_t n = -1;
  sqo::Scan(db().Query(sql), n);
  return n;
}

double MetricValue(unsigned short port, const std::string& series) {
  zep::testing::Client c(port);
  // The added line break lets the first line match like the others. Break and space around the
  // name rule out longer names, and are the 2 skipped before the number.
  const std::string page = "\n" + c.Do("GET", "/metrics").body;
  const auto at = page.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(page.substr(at + series.size() + 2));
}

bool WaitUntilAnswering(unsigned short port, int pid, std::chrono::seconds within, const Probe& probe) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid staying 0
    // tells the two apart.
    siginfo_t ended{};
    // WNOWAIT: seen, not reaped.
    if (pid > 0 && waitid(P_PID, pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) return false;
    // An exception, such as from a port nobody listens on yet, counts as "not yet", as does any
    // status but 200. The deadline is checked between probes, so a slow one can overrun it.
    try {
      zep::testing::Client c(port);
      if (c.Do("GET", probe.path, probe.headers).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace e2e

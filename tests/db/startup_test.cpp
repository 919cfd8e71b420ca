// The tolva binary on a reachable database: seeding runs inside configuration loading, before the firmware
// section is checked; a full start (with the ERP stand-in) creates the message and operation-log tables and
// serves the log endpoints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "zep/testing/http_client.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Startup : public ::testing::Test {
 public:
  void SetUp() override {
    PERSIST_REQUIRE_DB(db);
    db_ = db;
    dir_ = fs::temp_directory_path() / ("tolva_startup_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    db_->Exec("DELETE FROM menu");
    db_->Exec("DELETE FROM def_app");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A complete configuration on this binary's database, plus the extra lines.
  void writeConf(const std::string& extra, const std::string& ums = "http://127.0.0.1:1",
                 const std::string& logging = "{path: logs}") {
    auto d = *persist::SchemaDatabase::Dsn();
    std::ofstream(dir_ / "etc" / "tolva.yaml")
        << "dsn: {host: '" << d.Host << "', port: " << d.Port << ", user: '" << d.User << "', pass: '"
        << d.Pass << "', name: '" << d.Name << "'}\n"
        << "logging: " << logging << "\n"
        << "ums: '" << ums << "'\n"
        << "upload: {store: store}\n"
        << "gui_path: no-ui\n"
        << extra;
  }

  // Runs the binary to its end; returns the exit status and standard error.
  std::pair<int, std::string> run() {
    std::string cmd =
        "cd '" + dir_.string() + "' && '" TOLVA_BINARY "' -conf etc/tolva.yaml >out.txt 2>err.txt";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir_ / "err.txt")};
  }

  const fs::path& dir() const { return dir_; }

 protected:
  std::shared_ptr<sqo::DB> db_;
  fs::path dir_;
};

TEST_F(Startup, SeedingComesBeforeTheFirmwareCheck) {
  writeConf("default_app_secret: " + std::string(kSecret) + "\n");
  auto [status, err] = run();
  EXPECT_NE(status, 0);
  EXPECT_EQ(err.rfind("config: missing 'fw_mgr'", 0), 0u) << err;
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM menu"), 8);
  std::string secret;
  sqo::Scan(db_->Query("SELECT secret FROM def_app WHERE prod = 'Ostra'"), secret);
  EXPECT_EQ(secret, kSecret);
}

TEST_F(Startup, AnEmptyDefAppWithoutSecretStopsStartUp) {
  writeConf("fw_mgr: {licmgr: x}\n");
  auto [status, err] = run();
  EXPECT_NE(status, 0);
  EXPECT_EQ(err.rfind("config: invalid or missing 'default_app_secret'", 0), 0u) << err;
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM def_app"), 0);
}

// A child process started by a test, ended by its pid when the test ends.
class Child {
 public:
  // Runs argv from cwd with standard error to err; with captureOut, standard output comes back through
  // Line().
  Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& err, bool captureOut) {
    int fds[2] = {-1, -1};
    if (captureOut && pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      if (captureOut) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      } else if (!freopen("out.txt", "w", stdout)) {
        _exit(127);
      }
      if (!freopen(err.c_str(), "w", stderr)) _exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (captureOut) {
      close(fds[1]);
      out_ = fdopen(fds[0], "r");
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  bool Started() const { return pid_ > 0; }
  // One line of standard output without its line end; empty at the end.
  std::string Line() {
    char buf[512];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool Exited() {
    if (!exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // Sends the signal and waits; returns the wait status.
  int Stop(int sig) {
    int status = 0;
    kill(pid_, sig);
    waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool exited_ = false;
};

// The stand-ins and the service on a complete configuration, started for one test.
struct FullStack {
  std::optional<Child> peers, service;
  unsigned short port = 0;
  unsigned short erpPort = 0;
  std::string firstAnswer;  // body of the request that showed the service is up
};

// Starts the stand-ins and tolva; waits until `probe` answers (at most a minute).
void startFull(Startup& t, FullStack& st, const std::string& probe, const std::string& logging) {
  st.peers.emplace(
      std::vector<std::string>{DEVPEERS_BINARY, "-ums", "127.0.0.1:0", "-erp", "127.0.0.1:0", "-data", DEVPEERS_DATA,
                               "-quiet"},
      t.dir(), t.dir() / "peers.txt", true);
  ASSERT_TRUE(st.peers->Started());
  const std::string ums = st.peers->Line(), erp = st.peers->Line();  // "ums http://127.0.0.1:PORT", then erp
  ASSERT_EQ(ums.rfind("ums ", 0), 0u) << ums << slurp(t.dir() / "peers.txt");
  ASSERT_EQ(erp.rfind("erp ", 0), 0u) << erp << slurp(t.dir() / "peers.txt");
  auto creds = json::parse(slurp(DEVPEERS_DATA))["erp"]["clients"][0];
  st.erpPort = static_cast<unsigned short>(std::stoi(erp.substr(erp.rfind(':') + 1)));

  st.port = zep::testing::FreePort();
  const std::string erpSection = "erp: {addr: '" + erp.substr(4) + "', api_key: '" +
                                 creds["api_key"].get<std::string>() + "', api_secret: '" +
                                 creds["api_secret"].get<std::string>() + "', totp_secret: '" +
                                 creds["totp_secret"].get<std::string>() + "'}\n";
  t.writeConf("fw_mgr: {licmgr: 'http://127.0.0.1:1'}\ndefault_app_secret: " + std::string(kSecret) +
                  "\nhttp_port: " + std::to_string(st.port) + "\n" + erpSection,
              ums.substr(4), logging);
  st.service.emplace(std::vector<std::string>{TOLVA_BINARY, "-conf", "etc/tolva.yaml"}, t.dir(),
                     t.dir() / "err.txt", false);
  ASSERT_TRUE(st.service->Started());

  zep::testing::Response r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !st.service->Exited()) {
    try {
      zep::testing::Client c(st.port);
      r = c.Do("GET", probe);
      if (r.status != 0) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.status, 200) << slurp(t.dir() / "err.txt");
  st.firstAnswer = r.body;
}

TEST_F(Startup, AFullStartServesTheOperationLog) {
  db_->Exec("DROP TABLE IF EXISTS oplog_idx");
  db_->Exec("DROP TABLE IF EXISTS oplog");
  // Start-up ends with an ERP login and the console endpoints check tokens: the stand-ins serve both.
  FullStack st;
  startFull(*this, st, "/api/ui/oplog/action?t=tok-viewer", "{path: logs}");
  if (HasFatalFailure()) return;
  auto body = json::parse(st.firstAnswer);
  EXPECT_EQ(body["code"], 200);
  EXPECT_EQ(body["data"], json::array());
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx"), 0);  // created at start-up
  EXPECT_GE(persist::Count(*db_, "SELECT COUNT(*) FROM lang"), 20);
}

// The ERP login at the end of start-up names the program and its version, like every later call.
TEST_F(Startup, TheErpLoginAtStartUpCarriesTheVersion) {
  FullStack st;
  startFull(*this, st, "/api/version", "{path: logs}");
  if (HasFatalFailure()) return;
  const std::string version = json::parse(st.firstAnswer)["data"]["core"];
  ASSERT_EQ(version.rfind("V", 0), 0u) << version;

  zep::testing::Client erp(st.erpPort);
  auto logins = json::parse(erp.Do("GET", "/debug/requests?path=/api/um/login").body)["data"];
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0]["headers"]["user-agent"], "tolva " + version);
}

// Log records wait in a buffer for a moment. A stop signal right after a request must still leave that
// request's records in the file, the process must stop cleanly (status 0), and the credentials that passed through
// (the console token, the ERP secrets) must not be in the file.
TEST_F(Startup, AStopSignalWritesOutBufferedRecordsWithoutSecrets) {
  FullStack st;
  startFull(*this, st, "/api/version", "{path: logs, debug: true}");
  if (HasFatalFailure()) return;
  zep::testing::Client c(st.port);
  ASSERT_EQ(c.Do("GET", "/api/ui/rights?t=tok-admin").status, 200);
  const int status = st.service->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  const std::string log = slurp(dir_ / "etc" / "logs" / "log");  // relative to the configuration file
  EXPECT_NE(log.find("/api/um/token/verify?t=***"), std::string::npos) << log;  // the check of this request
  auto creds = json::parse(slurp(DEVPEERS_DATA))["erp"]["clients"][0];
  for (const std::string& secret : {std::string("tok-admin"), creds["api_secret"].get<std::string>(),
                                   creds["totp_secret"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

}  // namespace

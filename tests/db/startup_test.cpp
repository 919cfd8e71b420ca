// The tolva binary on a reachable database: seeding runs inside configuration loading, before the firmware
// section is checked; a full start creates the message and operation-log tables and serves the log endpoints.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

unsigned short freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Startup : public ::testing::Test {
 protected:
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
  void writeConf(const std::string& extra) {
    auto d = *persist::SchemaDatabase::Dsn();
    std::ofstream(dir_ / "etc" / "tolva.yaml")
        << "dsn: {host: '" << d.Host << "', port: " << d.Port << ", user: '" << d.User << "', pass: '"
        << d.Pass << "', name: '" << d.Name << "'}\n"
        << "logging: {path: logs}\n"
        << "ums: http://127.0.0.1:1\n"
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

// Disabled until the full start brings up the ERP stand-in it now logs in to.
TEST_F(Startup, DISABLED_AFullStartServesTheOperationLog) {
  db_->Exec("DROP TABLE IF EXISTS oplog_idx");
  db_->Exec("DROP TABLE IF EXISTS oplog");
  const unsigned short port = freePort();
  writeConf("fw_mgr: {licmgr: x}\ndefault_app_secret: " + std::string(kSecret) +
            "\nhttp_port: " + std::to_string(port) + "\n");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    freopen("out.txt", "w", stdout);
    freopen("err.txt", "w", stderr);
    execl(TOLVA_BINARY, TOLVA_BINARY, "-conf", "etc/tolva.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }

  // Wait for the listener; the deadline only ends a run whose service never comes up.
  zep::testing::Response r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      break;
    }
    try {
      zep::testing::Client c(port);
      r = c.Do("GET", "/api/ui/oplog/action?t=x");
      if (r.status != 0) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(exited) << slurp(dir_ / "err.txt");
  ASSERT_EQ(r.status, 200) << slurp(dir_ / "err.txt");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["code"], 200);
  EXPECT_EQ(body["data"], json::array());
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM oplog_idx"), 0);  // created at start-up
  EXPECT_GE(persist::Count(*db_, "SELECT COUNT(*) FROM lang"), 20);
}

}  // namespace

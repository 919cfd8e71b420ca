// The tolva binary as an operator meets it: flags, configuration checks, and serving its front over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "zep/testing/http_client.h"

namespace {
namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary to completion with the given arguments, from the given folder.
Run run(const std::vector<std::string>& args, const fs::path& cwd) {
  fs::path out = cwd / "out.txt", err = cwd / "err.txt";
  std::string cmd = "cd '" + cwd.string() + "' && '" TOLVA_BINARY "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
  Run r;
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tolva_cli_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeConf(const std::string& text) { std::ofstream(dir_ / "etc" / "tolva.yaml") << text; }

  fs::path dir_;
};

TEST_F(CliTest, VersionWinsOverAMissingConfiguration) {
  auto r = run({"-version", "-conf", "missing.yaml"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("V", 0), 0u);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(CliTest, FlagsAndMissingConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  } cases[] = {
      {{}, 1, "ERROR: missing configuration (-conf)\n"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-h"}, 0, "-conf string"},
      {{"-conf", "svc.yaml"}, 1, "ERROR: configuration 'svc.yaml' not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.errHas);
    auto r = run(k.args, dir_);
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE(r.err.find(k.errHas), std::string::npos) << r.err;
  }
}

// The checks that come before the database is first used; the firmware-section checks follow the seeding and are
// exercised against the private database in tests/db.
TEST_F(CliTest, ConfigurationChecksStopStartUpWithTheirMessage) {
  const std::string dsn = "dsn: {host: 127.0.0.1, port: 1, user: u, name: n}\n";
  const std::string upload = "upload: {store: store}\n";
  const std::string logging = "logging: {path: logs}\n";
  struct Case {
    std::string conf;
    std::string message;
  } cases[] = {
      {logging + "ums: http://127.0.0.1:1\n" + upload + "fw_mgr: {licmgr: x}\n", "config: missing 'dsn'"},
      {logging + dsn + upload + "fw_mgr: {licmgr: x}\n", "config: missing 'ums'"},
      {logging + dsn + "ums: http://127.0.0.1:1\nfw_mgr: {licmgr: x}\n", "config: invalid or missing 'upload'"},
      {logging + dsn + "ums: http://127.0.0.1:1\n" + upload + "cidr: [10.0.0.0/33]\nfw_mgr: {licmgr: x}\n",
       "invalid CIDR address: 10.0.0.0/33"},
      {"port: [\n", "yaml:"},
      // A port that does not fit in 16 bits would wrap to another one.
      {logging + "port: 70000\n", "config: 'port' 70000 is out of range (0 to 65535)\n"},
      {logging + "config: {http_port: 65536}\n", "config: 'http_port' 65536 is out of range (0 to 65535)\n"},
      {logging + "dsn: {host: 127.0.0.1, port: 70000, user: u, name: n}\n",
       "config: 'dsn.port' 70000 is out of range (0 to 65535)\n"},
      // The top-level body cap is read like the nested one.
      {logging + "max_body: 0\n", "config: max_body must be positive"},
      {logging + "config: {max_body: -1}\n", "config: max_body must be positive"},
      // API-log filters are checked before anything starts; the upper-case subject of the first is accepted.
      {logging + "api_log: {logger: '127.0.0.1:1', filter: [{subj: UA, expr: 'x*'}, {subj: host, expr: x}]}\n",
       "ApiLog.Init(#1): invalid 'subj': host"},
      {logging + "api_log: {logger: '127.0.0.1:1', filter: [{expr: '*.'}]}\n", "ApiLog.Init(#0): bad pattern '*.'"},
      // Without a collector the filters are not looked at: loading goes on to the next check.
      {logging + "api_log: {filter: [{subj: host, expr: '*.'}]}\nums: http://127.0.0.1:1\n" + upload +
           "fw_mgr: {licmgr: x}\n",
       "config: missing 'dsn'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    writeConf(k.conf);
    auto r = run({"-conf", "etc/tolva.yaml"}, dir_);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << r.err;
  }
}

}  // namespace

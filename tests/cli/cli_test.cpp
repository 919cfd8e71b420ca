// The tolva binary as an operator meets it: flags, configuration checks, and serving its front over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

// Output to a reader that has gone (a pipe closed by its reader, as "tolva -version | head -c0" leaves it)
// fails the write; it does not end the process by SIGPIPE.
TEST_F(CliTest, AWriteToAClosedPipeDoesNotEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int fd;  // the output that goes to the closed pipe
  } cases[] = {
      {{"-version"}, STDOUT_FILENO},
      {{"-h"}, STDERR_FILENO},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // no reader from the start: every write to the pipe fails
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[1], k.fd);
      close(fds[1]);
      signal(SIGPIPE, SIG_DFL);  // as a shell starts it: what the binary does itself is what is seen
      std::vector<char*> argv{const_cast<char*>(TOLVA_BINARY)};
      for (const auto& a : k.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TOLVA_BINARY, argv.data());
      _exit(127);
    }
    close(fds[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(st)) << "ended by " << strsignal(WTERMSIG(st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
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

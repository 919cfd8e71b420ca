// The server is killed (SIGKILL, no chance to tidy up) while it joins an upload's chunks and while it fetches
// a firmware image from the repository. Whatever it leaves, no file under a final name is partial: a chunk,
// an uploaded file or a cached image is either absent or whole. Started again, it finishes the job.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "../e2e/fw_support.h"
#include "../e2e/harness.h"
#include "faults.h"
#include "hoist/hoist.h"
#include "hoist/testing/upload_client.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kTokenQuery = std::string("t=") + kAdminToken;

// A second service process with its own folders, killed the hard way.
class Victim {
 public:
  explicit Victim(const std::string& name)
      : dir_(fs::path(Stack::Get()->Dir()) / name), port_(zep::testing::FreePort()) {
    fs::remove_all(dir_);
  }
  ~Victim() { Kill(); }
  bool Start() {
    pid_ = Stack::Get()->StartAnother(dir_.string(), port_);
    return WaitUntilAnswering(port_, pid_);
  }
  void Kill() { Stack::Kill(pid_); }
  unsigned short Port() const { return port_; }
  fs::path Store() const { return dir_ / "etc" / "store"; }
  fs::path Queue() const { return dir_ / "etc" / "queue" / hoist::KeyFolder(kAdminToken); }

 private:
  fs::path dir_;
  unsigned short port_;
  int pid_ = 0;
};

int postChunk(unsigned short port, const std::string& name, int idx, int cnt, const std::string& content) {
  try {
    zep::testing::Client c(port);
    auto r = hoist::testing::PostChunk(c, "/api/upload", kTokenQuery, name, idx, cnt, content);
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("code", 0) : 0;
  } catch (const std::exception&) {
    return 0;  // the server died under the request
  }
}

// Chunk files under their finished names, by index; each must hold exactly its chunk.
std::set<int> completeChunks(const fs::path& queue, const std::string& name, const std::vector<std::string>& parts) {
  std::set<int> done;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(queue, ec)) {
    const std::string f = e.path().filename().string();
    if (f.ends_with(".tmp")) continue;  // a temporary name: never taken for a chunk
    const std::string prefix = name + ".chunk_";
    EXPECT_TRUE(f.starts_with(prefix)) << f;
    const int idx = std::stoi(f.substr(prefix.size()));
    EXPECT_TRUE(fw::slurpFile(e.path()) == parts.at(idx - 1)) << "partial chunk under its final name: " << f;
    done.insert(idx);
  }
  return done;
}

using ServerKilled = E2ETest;

TEST_F(ServerKilled, DuringAnUploadNoPartialChunkOrFileIsLeft) {
  constexpr int kChunks = 64;  // 64 MiB: a join long enough to be caught
  const std::string name = "killed.bin";
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < kChunks; ++i) {
    parts.push_back(hoist::testing::Pattern(1 << 20, 300 + i));
    whole += parts.back();
  }
  Victim svc("killed-upload");
  ASSERT_TRUE(svc.Start());

  // Chunks arrive four at a time; the server dies in the middle of them.
  {
    std::atomic<int> next{1};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i; (i = next++) < kChunks;) postChunk(svc.Port(), name, i, kChunks, parts[i - 1]);
      });
    }
    // Names only, so that the kill follows the count closely.
    auto arrived = [&] {
      std::error_code ec;
      int n = 0;
      for (const auto& e : fs::directory_iterator(svc.Queue(), ec)) {
        n += !e.path().filename().string().ends_with(".tmp");
      }
      return n;
    };
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && arrived() < kChunks / 4) std::this_thread::sleep_for(200us);
    svc.Kill();
    for (auto& t : senders) t.join();
  }
  std::set<int> have = completeChunks(svc.Queue(), name, parts);
  EXPECT_LT(have.size(), std::size_t(kChunks - 1)) << "the kill came after the last chunk";

  // Killed while joining the chunks: as soon as the join's own file shows, up to three tries.
  bool killedInMerge = false;
  for (int attempt = 0; attempt < 3 && !killedInMerge && !HasFailure(); ++attempt) {
    ASSERT_TRUE(svc.Start());
    for (int i = 1; i < kChunks; ++i) {
      if (!have.count(i)) {
        ASSERT_EQ(postChunk(svc.Port(), name, i, kChunks, parts[i - 1]), 100) << i;
      }
    }
    std::thread last([&] { postChunk(svc.Port(), name, kChunks, kChunks, parts.back()); });
    const fs::path joining = svc.Store() / ("." + name), final = svc.Store() / name;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !fs::exists(joining) && !fs::exists(final)) std::this_thread::sleep_for(200us);
    killedInMerge = fs::exists(joining) && !fs::exists(final);
    svc.Kill();
    last.join();
    if (fs::exists(final)) {
      EXPECT_EQ(fw::md5Hex(fw::slurpFile(final)), fw::md5Hex(whole)) << "a partial file under the final name";
      fs::remove(final);  // the next try needs the join again
    }
    have = completeChunks(svc.Queue(), name, parts);
  }
  EXPECT_TRUE(killedInMerge) << "the join ended every time before the kill: the case was not exercised";

  // Started again, the last chunk completes the upload.
  ASSERT_TRUE(svc.Start());
  for (int i = 1; i < kChunks; ++i) {
    if (!have.count(i)) {
      ASSERT_EQ(postChunk(svc.Port(), name, i, kChunks, parts[i - 1]), 100) << i;
    }
  }
  EXPECT_EQ(postChunk(svc.Port(), name, kChunks, kChunks, parts.back()), 200);
  EXPECT_EQ(fw::md5Hex(fw::slurpFile(svc.Store() / name)), fw::md5Hex(whole));
}

TEST_F(ServerKilled, DuringAFirmwareDownloadNoPartialImageIsLeft) {
  for (const char* t : {"rel_fw", "pub_fw", "fwver_interim", "fwver_mismatch"}) {
    db().Exec(std::string("DELETE FROM ") + t);
  }
  // The device runs 1.0.0 and is given 2.0.0 by a gray release; its rom image is large enough to be caught
  // on its way.
  for (const auto& [full, mcu] : {std::pair{"1.0.0", "0.5.0"}, std::pair{"2.0.0", "0.6.0"}}) {
    db().Exec("INSERT INTO pub_fw (full_ver,public,memo,updated) VALUES (?,2,'[]','2024-01-01 00:00:00')", full);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')", full,
              full);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'mcu','X1','')", full, mcu);
  }
  db().Exec("INSERT INTO pub_fw_device (device_sn,board_sn,full_ver) VALUES ('DEV-24A1-00001','X1-2401-00001','2.0.0')");
  constexpr std::size_t kRomSize = 96u << 20;
  const json files = json::array({
      {{"ftype", "ap"}, {"vtype", "rom"}, {"ver", "DEFAULT_2.0.0"}, {"name", "rom.bin"}, {"size", kRomSize}},
      {{"ftype", "ap"}, {"vtype", "app"}, {"ver", "DEFAULT_2.0.0"}, {"name", "app.bin"}, {"content", "app\n"}},
      {{"ftype", "mcu"}, {"vtype", "ota"}, {"ver", "X1_0.6.0"}, {"name", "mcu.bin"}, {"content", "mcu\n"}},
  });
  fw::peer("fwrepo", "POST", "/debug/reset");
  fw::peer("fwrepo", "POST", "/debug/load", json{{"files", files}}.dump());
  const std::string romMd5 = fw::md5Hex(fw::pattern(kRomSize));

  Victim svc("killed-fw");
  auto fwupd = [&svc] {
    zep::testing::Client c(svc.Port());
    auto r = c.Do("GET", "/api/fwupd?sn=DEV-24A1-00001&ver=" + Escape("mcu:0.5.0,rom:1.0.0,app:1.0.0"));
    return json::parse(r.body, nullptr, false);
  };
  const fs::path romFolder = svc.Store() / "fw" / "ap" / "2.0.0" / "DEFAULT" / "rom";
  bool killedInDownload = false;
  for (int attempt = 0; attempt < 3 && !killedInDownload; ++attempt) {
    ASSERT_TRUE(svc.Start());
    std::thread asking([&] {
      try {
        fwupd();
      } catch (const std::exception&) {
      }
    });
    // Killed as soon as the image's temporary file has bytes in it.
    auto downloading = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(romFolder, ec)) {
        if (e.path().filename().string().starts_with(".") && fs::file_size(e.path(), ec) > 0) return true;
      }
      return false;
    };
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !downloading() && !fs::exists(romFolder / "rom.bin"))
      std::this_thread::sleep_for(200us);
    killedInDownload = downloading() && !fs::exists(romFolder / "rom.bin");
    svc.Kill();
    asking.join();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(romFolder, ec)) {
      const std::string f = e.path().filename().string();
      if (f.starts_with(".")) continue;  // temporary names are never served
      EXPECT_EQ(f, "rom.bin");
      EXPECT_EQ(fw::md5Hex(fw::slurpFile(e.path())), romMd5) << "a partial image under its final name: " << f;
      fs::remove(e.path());  // the next try needs the download again
    }
  }
  EXPECT_TRUE(killedInDownload) << "the download ended every time before the kill: the case was not exercised";

  // Started again, the service fetches the image whole, the dead process's temporary file notwithstanding.
  ASSERT_TRUE(svc.Start());
  json answer = fwupd();
  ASSERT_EQ(answer.value("code", 0), 200) << answer.dump();
  std::string md5;
  for (const auto& p : answer["data"]["parts"]) {
    if (p.value("type", "") == "rom") md5 = p.value("md5", "");
  }
  EXPECT_EQ(md5, romMd5);
  EXPECT_EQ(fw::md5Hex(fw::slurpFile(romFolder / "rom.bin")), romMd5);
}

}  // namespace

// The image cache against a repository that speaks raw HTTP from the test: answers cut short, stalled
// downloads with many checks waiting, and header values that try to leave the cache folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fwmgr/internal/repo.h"
#include "fwmgr/internal/state.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "base/testing/process_tag.h"
#include "base/testing/raw_peer.h"

namespace fwmgr::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request as the stand-in saw it.
struct Seen {
  std::string method;
  std::string target;  // path and query
};

// A repository stand-in: each request's head goes to the answer function with the connection, which writes what
// it likes and returns whether the connection stays open. Counts requests by method.
class RawRepo {
 public:
  using Answer = std::function<bool(const Seen&, int fd)>;
  explicit RawRepo(Answer answer)
      : answer_(std::move(answer)),
        peer_([this](const std::string& head, int fd) { return serve(head, fd); }, "raw repository") {}
  const std::string& Base() const { return peer_.Base(); }
  int Count(const std::string& method) {
    std::lock_guard lock(mu_);
    return counts_[method];
  }
  static void Send(int fd, std::string_view bytes) { base::testing::RawPeer::Send(fd, bytes); }

 private:
  bool serve(const std::string& head, int fd) {
    Seen seen;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    seen.method = head.substr(0, sp1);
    seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      ++counts_[seen.method];
    }
    return answer_(seen, fd);
  }

  Answer answer_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  base::testing::RawPeer peer_;  // last: its threads stop before the members they use go
};

// The master-key HEAD: 200 with the key when there is one.
bool headAnswer(int fd, const std::string& key) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  if (!key.empty()) out += "X-MasterKey: " + key + "\r\n";
  RawRepo::Send(fd, out + "\r\n");
  return true;
}

std::string fileHead(const std::string& name, const std::string& framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-FileName: " + name + "\r\n" + framing +
         "\r\n";
}

std::string md5Of(std::string_view data) {
  Md5 m;
  m.Update(data);
  return m.Hex();
}

// A pattern the size of a small image.
std::string image(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// Every path below root.
std::vector<fs::path> everything(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
  return out;
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Waits (60 s at most, a safety net) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  return base::testing::Eventually(cond, 60s, 5ms);
}

// A repository that sends the answer for an image up to sendFirst(answer size) bytes and holds the rest until
// Release (or until `most` has passed, a safety net that ends the hold of a test gone wrong); once released, it
// answers whole at once.
class HeldImage {
 public:
  HeldImage(std::string whole, std::function<std::size_t(std::size_t)> sendFirst,
            std::chrono::seconds most = std::chrono::seconds(60))
      : whole_(std::move(whole)), sendFirst_(std::move(sendFirst)), most_(most) {}
  RawRepo::Answer Answer() {
    return [this](const Seen& s, int fd) {
      if (s.method == "HEAD") return headAnswer(fd, "");
      const std::string out =
          fileHead("rom.bin", "Content-Length: " + std::to_string(whole_.size()) + "\r\n") + whole_;
      const std::size_t first = sendFirst_(out.size());
      RawRepo::Send(fd, std::string_view(out).substr(0, first));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, most_, [&] { return released_; });
      RawRepo::Send(fd, std::string_view(out).substr(first));
      return true;
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::string whole_;
  const std::function<std::size_t(std::size_t)> sendFirst_;
  const std::chrono::seconds most_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Holds back the last kilobyte of an answer.
std::size_t allButTheLastKilobyte(std::size_t n) { return n - 1000; }

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fwcache-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "pub" / "fw");
  }
  void TearDown() override {
    setStalledWaitLimit(std::chrono::seconds(10));
    fs::remove_all(root_);
  }
  void useRepo(const RawRepo& repo) {
    state_.opts.Licmgr = repo.Base();
    state_.opts.PreDir = (root_ / "pub").string();
    state_.opts.FwDir = (root_ / "pub" / "fw").string();
    state_.opts.DomainPfx = "";
  }
  // The rom folder of DEFAULT 1.0.0 without a master key.
  fs::path romFolder() const { return root_ / "pub" / "fw" / "ap" / "1.0.0" / "DEFAULT" / "rom"; }
  // A check of that rom image, as the device X1-2401-00001 asks for it.
  Desc checkRom() { return downloadFw(state_, "ap", "DEFAULT", "", "1.0.0", "rom", "X1-2401-00001"); }
  // got.size() checks of the rom image at once, each answer into its place in got; their threads.
  std::vector<std::thread> checksAtOnce(std::vector<Desc>& got) {
    std::vector<std::thread> checks;
    for (std::size_t i = 0; i < got.size(); ++i) checks.emplace_back([&, i] { got[i] = checkRom(); });
    return checks;
  }

  fs::path root_;
  State state_;  // the module's state as the cache reads it: no database, only the folders and the repository
};

TEST(OneComponent, RefusesWhatIsNotOnePathComponent) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"MK_MK04", true},
      {"X1", true},
      {"1.0.0", true},
      {"a..b", true},
      {"...", true},
      {".hidden", true},
      {"\xe5\x9b\xba\xe4\xbb\xb6", true},  // UTF-8 text
      {std::string(255, 'k'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"x/../../OUTSIDE", false},
      {"/etc", false},
      {"a/", false},
      {"a\\b", false},
      {"..\\..", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"\x7f", false},
      {"a\rb", false},
      {std::string(256, 'k'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(logText(c.text));
    EXPECT_EQ(OneComponent(c.text), c.ok);
  }
}

// A body is cached only when the answer's framing confirms it whole; otherwise nothing stays in the folder, and
// the next check, with the repository repaired, caches the whole file.
TEST_F(CacheTest, OnlyABodyWhoseLengthIsConfirmedIsCached) {
  const std::string whole = image(100000);
  const std::string half = whole.substr(0, whole.size() / 2);
  struct Case {
    const char* name;
    std::function<void(int fd)> send;  // the download's answer; the connection closes after it
    bool cached;
  };
  auto chunk = [](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  };
  const Case cases[] = {
      {"no length, half the body, then the connection closes",
       [&](int fd) { RawRepo::Send(fd, fileHead("rom.bin", "Connection: close\r\n") + half); }, false},
      {"a length, half the body, then the connection closes",
       [&](int fd) {
         RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") + half);
       },
       false},
      {"chunked, cut before the last chunk",
       [&](int fd) { RawRepo::Send(fd, fileHead("rom.bin", "Transfer-Encoding: chunked\r\n") + chunk(half)); },
       false},
      {"a length the body matches",
       [&](int fd) {
         RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") + whole);
       },
       true},
      {"chunked up to the last chunk",
       [&](int fd) {
         RawRepo::Send(fd, fileHead("rom.bin", "Transfer-Encoding: chunked\r\n") + chunk(half) +
                               chunk(whole.substr(half.size())) + "0\r\n\r\n");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "pub" / "fw" / "ap");
    std::atomic<bool> repaired{false};
    RawRepo repo([&](const Seen& s, int fd) {
      if (s.method == "HEAD") return headAnswer(fd, "");
      if (repaired) {
        RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") + whole);
        return true;
      }
      c.send(fd);
      return false;
    });
    useRepo(repo);
    const Desc first = checkRom();
    if (c.cached) {
      EXPECT_EQ(first.at("md5"), md5Of(whole));
      EXPECT_EQ(first.at("addr"), "/dl/fw/ap/1.0.0/DEFAULT/rom/rom.bin?DEFAULT");
    } else {
      EXPECT_TRUE(first.empty()) << first.at("md5");
      EXPECT_TRUE(filesIn(romFolder()).empty()) << "a partial file stayed: " << filesIn(romFolder()).front();
    }
    repaired = true;
    const Desc again = checkRom();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.at("md5"), md5Of(whole));
    std::ifstream in(romFolder() / "rom.bin", std::ios::binary);
    EXPECT_EQ(md5Of(std::string(std::istreambuf_iterator<char>(in), {})), md5Of(whole)) << "the file on disk";
    EXPECT_EQ(repo.Count("GET"), c.cached ? 1 : 2);
  }
}

// Many checks of one image while its download stalls: one GET, and when it fails every waiting check fails
// with it at once; the next check downloads again.
TEST_F(CacheTest, ChecksOfAFolderBeingFilledShareTheOneDownload) {
  setStalledWaitLimit(std::chrono::minutes(10));  // the waiters stay until the test lets the download fail
  constexpr int kChecks = 12;
  const std::string whole = image(50000);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool mended = false;
  RawRepo repo([&](const Seen& s, int fd) {
    if (s.method == "HEAD") return headAnswer(fd, "");
    std::unique_lock lock(mu);
    if (mended) {
      lock.unlock();
      RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") + whole);
      return true;
    }
    // Half the image, then nothing until the test lets the connection drop.
    RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") +
                          whole.substr(0, whole.size() / 2));
    cv.wait(lock, [&] { return release; });
    return false;
  });
  useRepo(repo);

  const std::uint64_t waitsBefore = cacheWaits();
  std::vector<Desc> got(kChecks);
  std::vector<std::thread> checks = checksAtOnce(got);
  // All but the one downloading wait for it. The downloader may be counted as filling before its GET has
  // reached the repository, so both are waited for.
  eventually([&] { return cacheWaits() - waitsBefore >= kChecks - 1 && repo.Count("GET") >= 1; });
  EXPECT_EQ(cacheWaits() - waitsBefore, static_cast<std::uint64_t>(kChecks - 1));
  EXPECT_EQ(repo.Count("GET"), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : checks) t.join();
  for (const auto& d : got) EXPECT_TRUE(d.empty()) << d.at("md5");
  EXPECT_EQ(repo.Count("GET"), 1) << "a waiting check downloaded again";
  EXPECT_TRUE(filesIn(romFolder()).empty());

  {
    std::lock_guard lock(mu);
    mended = true;
  }
  const Desc next = checkRom();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.at("md5"), md5Of(whole));
  EXPECT_EQ(repo.Count("GET"), 2);
}

// Waiting checks share a successful download too: they get the cached file's description.
TEST_F(CacheTest, WaitingChecksGetTheDownloadedFile) {
  setStalledWaitLimit(std::chrono::minutes(10));
  constexpr int kChecks = 8;
  const std::string whole = image(30000);
  HeldImage held(whole, allButTheLastKilobyte);
  RawRepo repo(held.Answer());
  useRepo(repo);
  const std::uint64_t waitsBefore = cacheWaits();
  std::vector<Desc> got(kChecks);
  std::vector<std::thread> checks = checksAtOnce(got);
  eventually([&] { return cacheWaits() - waitsBefore >= kChecks - 1; });
  held.Release();
  for (auto& t : checks) t.join();
  EXPECT_EQ(repo.Count("GET"), 1);
  int fresh = 0;
  for (const auto& d : got) {
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.at("md5"), md5Of(whole));
    if (d.at("addr").ends_with("?DEFAULT")) ++fresh;
  }
  EXPECT_EQ(fresh, 1) << "only the check that downloaded gives the address of a fresh download";
}

// A download that receives nothing keeps no waiting check: they give up without it, while the download goes on
// and its file serves the checks after it.
TEST_F(CacheTest, WaitingChecksGiveUpOnADownloadThatReceivesNothing) {
  setStalledWaitLimit(std::chrono::milliseconds(50));
  constexpr int kWaiters = 6;
  const std::string whole = image(20000);
  // Half is sent, the rest held until the waiters are back; should they never give up, the hold ends after a
  // while and they fail the test with the file in hand instead of hanging it.
  HeldImage held(whole, [](std::size_t n) { return n / 2; }, 20s);
  RawRepo repo(held.Answer());
  useRepo(repo);
  Desc first;
  std::thread leader([&] { first = checkRom(); });
  eventually([&] { return repo.Count("GET") >= 1; });
  ASSERT_EQ(repo.Count("GET"), 1);

  // The download is held: the waiters come back without it.
  std::vector<Desc> got(kWaiters);
  std::vector<std::thread> waiters = checksAtOnce(got);
  for (auto& t : waiters) t.join();
  for (const auto& d : got) EXPECT_TRUE(d.empty()) << d.at("md5");
  EXPECT_EQ(repo.Count("GET"), 1);

  held.Release();
  leader.join();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("md5"), md5Of(whole));
  const Desc after = checkRom();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.at("md5"), md5Of(whole));
  EXPECT_EQ(repo.Count("GET"), 1);
}

// A repository that always sends the whole image at once.
RawRepo::Answer wholeImage(const std::string& whole) {
  return [whole](const Seen& s, int fd) {
    if (s.method == "HEAD") return headAnswer(fd, "");
    RawRepo::Send(fd, fileHead("rom.bin", "Content-Length: " + std::to_string(whole.size()) + "\r\n") + whole);
    return true;
  };
}

// Another process sharing the cache folder holds the folder's download (its marker is there): a check of this
// process waits for that process's file instead of downloading the image again, and shares its failure.
TEST_F(CacheTest, AnotherProcesssDownloadIsAwaitedNotRepeated) {
  setStalledWaitLimit(std::chrono::minutes(10));
  const std::string whole = image(40000), theirs = image(41000);
  RawRepo repo(wholeImage(whole));
  useRepo(repo);
  const fs::path marker = romFolder() / ".firmware-fetching";

  struct Case {
    const char* name;
    bool placesFile;  // the other process ends with its file in place, or without one
  };
  const Case cases[] = {{"their download lands", true}, {"their download fails", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(romFolder());
    fs::create_directories(romFolder());
    std::ofstream(marker).put('\n');
    const std::uint64_t waitsBefore = cacheWaits();
    Desc got;
    std::thread check([&] { got = checkRom(); });
    EXPECT_TRUE(eventually([&] { return cacheWaits() > waitsBefore; }));
    if (c.placesFile) std::ofstream(romFolder() / "rom.bin", std::ios::binary) << theirs;
    fs::remove(marker);
    check.join();
    EXPECT_EQ(repo.Count("GET"), 0) << "this process downloaded what another one was downloading";
    if (c.placesFile) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.at("md5"), md5Of(theirs));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // After the failure the next check downloads itself, and takes the folder's marker meanwhile.
  const Desc next = checkRom();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.at("md5"), md5Of(whole));
  EXPECT_EQ(repo.Count("GET"), 1);
  EXPECT_EQ(filesIn(romFolder()), std::vector<std::string>{"rom.bin"}) << "the marker or a temporary file stayed";
}

// The process downloading holds the marker until its file is in place, and touches it as bytes arrive; a
// process waiting on a marker nobody touches gives up after the stall limit, and a marker already that old
// when first seen (its process died) is taken over.
TEST_F(CacheTest, TheMarkerIsHeldWhileBytesArriveAndAnAbandonedOneIsTakenOver) {
  setStalledWaitLimit(std::chrono::minutes(10));
  const std::string whole = image(30000);
  HeldImage held(whole, allButTheLastKilobyte);
  RawRepo repo(held.Answer());
  useRepo(repo);
  const fs::path marker = romFolder() / ".firmware-fetching";
  Desc first;
  std::thread leader([&] { first = checkRom(); });
  EXPECT_TRUE(eventually([&] { return repo.Count("GET") == 1; }));
  EXPECT_TRUE(fs::exists(marker)) << "a download runs without claiming its folder";
  held.Release();
  leader.join();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(fs::exists(marker));

  // A fresh marker nobody touches: the check waits for the stall limit, then gives up without downloading.
  const fs::path app = root_ / "pub" / "fw" / "ap" / "1.0.0" / "DEFAULT" / "app";
  fs::create_directories(app);
  // Dated ahead, so that however late the check starts it finds the marker fresh and waits.
  std::ofstream(app / ".firmware-fetching").put('\n');
  fs::last_write_time(app / ".firmware-fetching", fs::file_time_type::clock::now() + std::chrono::hours(1));
  setStalledWaitLimit(std::chrono::milliseconds(300));
  const Desc stalled = downloadFw(state_, "ap", "DEFAULT", "", "1.0.0", "app", "X1-2401-00001");
  EXPECT_TRUE(stalled.empty());
  EXPECT_EQ(repo.Count("GET"), 1);
  // The marker older than the limit when the next check comes: its process is taken for dead, the folder filled.
  fs::last_write_time(app / ".firmware-fetching", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const Desc taken = downloadFw(state_, "ap", "DEFAULT", "", "1.0.0", "app", "X1-2401-00001");
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.at("md5"), md5Of(whole));
  EXPECT_EQ(repo.Count("GET"), 2);
  EXPECT_EQ(filesIn(app), std::vector<std::string>{"rom.bin"});
}

// A fresh marker that names an ended process of this host (killed while downloading) is taken over at once; one
// that names a living process is waited for.
TEST_F(CacheTest, AMarkerOfAnEndedProcessIsTakenOverAtOnce) {
  setStalledWaitLimit(std::chrono::minutes(10));
  const std::string whole = image(22000);
  RawRepo repo(wholeImage(whole));
  useRepo(repo);
  const pid_t ended = base::testing::EndedPid();
  ASSERT_GT(ended, 0);
  fs::create_directories(romFolder());
  std::ofstream(romFolder() / ".firmware-fetching") << base::testing::TagWithPid(std::to_string(ended));
  fs::last_write_time(romFolder() / ".firmware-fetching", fs::file_time_type::clock::now() + std::chrono::hours(1));
  const Desc got = checkRom();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.at("md5"), md5Of(whole));
  EXPECT_EQ(repo.Count("GET"), 1);
  EXPECT_EQ(filesIn(romFolder()), std::vector<std::string>{"rom.bin"});
}

// Where the file system has no hard links the file is published by a rename: the download still lands, leaves
// no temporary file, and never replaces a file another process placed.
TEST_F(CacheTest, WithoutHardLinksTheFileIsPublishedByRename) {
  setHardLinks(false);
  struct Restore {
    ~Restore() { setHardLinks(true); }
  } restore;
  const std::string whole = image(25000);
  RawRepo repo(wholeImage(whole));
  useRepo(repo);
  const Desc got = checkRom();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.at("md5"), md5Of(whole));
  EXPECT_EQ(filesIn(romFolder()), std::vector<std::string>{"rom.bin"});
  std::ifstream in(romFolder() / "rom.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole);
}

// Values from the repository or the caller that would make the cache leave its folder: refused before anything
// is written or downloaded, and nothing appears outside the cache folder.
TEST_F(CacheTest, ValuesThatAreNoSinglePathComponentAreRefused) {
  struct Case {
    const char* name;
    std::string masterKey;  // sent by the repository's HEAD
    std::string fileName;   // sent with the download
    std::string model;
    std::string fmodel;
    bool downloads;  // whether the GET is sent at all
  };
  const Case cases[] = {
      {"master key climbing out", "x/../../../../../../OUTSIDE", "rom.bin", "X1", "", false},
      {"master key with a backslash", "x\\..\\..\\OUTSIDE", "rom.bin", "X1", "", false},
      {"master key with a control byte", "MK\x01", "rom.bin", "X1", "", false},
      {"master key with a tab", "MK\tX", "rom.bin", "X1", "", false},
      {"model ..", "", "rom.bin", "..", "", false},
      {"no model: a level would go missing", "", "rom.bin", "", "", false},
      {"model with a slash", "", "rom.bin", "X1/../../../OUTSIDE", "", false},
      {"firmware model ..", "", "rom.bin", "X1", "..", false},
      {"firmware model climbing out", "", "rom.bin", "X1", "../../../../OUTSIDE", false},
      {"file name ..", "", "..", "X1", "", true},
      {"file name with a control byte", "", "rom\x02.bin", "X1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "pub" / "fw");
    RawRepo repo([&](const Seen& s, int fd) {
      if (s.method == "HEAD") return headAnswer(fd, c.masterKey);
      RawRepo::Send(fd, fileHead(c.fileName, "Content-Length: 5\r\n") + "bytes");
      return true;
    });
    useRepo(repo);
    const Desc d = downloadFw(state_, "mcu", c.model, c.fmodel, "1.0.0", "ota", "X1-2401-00001");
    EXPECT_TRUE(d.empty()) << d.at("addr");
    EXPECT_EQ(repo.Count("GET"), c.downloads ? 1 : 0);
    const fs::path cache = fs::weakly_canonical(root_ / "pub" / "fw");
    for (const auto& p : everything(root_)) {
      const fs::path real = fs::weakly_canonical(p);
      const bool inside = real == cache || real.string().starts_with(cache.string() + "/");
      const bool parent = real == fs::weakly_canonical(root_ / "pub");
      EXPECT_TRUE(inside || parent) << "written outside the cache: " << p;
      EXPECT_EQ(real.string().find("OUTSIDE"), std::string::npos) << p;
      if (fs::is_regular_file(p)) ADD_FAILURE() << "a file was left: " << p;
    }
  }
}

}  // namespace
}  // namespace fwmgr::internal

// Chunked uploads and the download area against the running service: the token check in front of the upload
// handler, files landing in the store, "/dl/" serving them, and uploads that survive a killed server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/testing/eventually.h"
#include "harness.h"
#include "hoist/hoist.h"
#include "hoist/testing/upload_client.h"
#include "zep/testing/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using hoist::testing::Md5Hex;
using hoist::testing::Multipart;
using hoist::testing::MultipartType;
using hoist::testing::Pattern;
using zep::testing::Client;

// Sends uploads over HTTP and checks both the JSON replies and the files that end up on disk. The
// helpers open a connection per call: chunk posts one numbered piece, check asks how far an upload
// has come, and both hand the reply to parse. Code 100 means the upload is still waiting, with the
// next wanted chunk number in "data"; code 200 means the file is in the store. Most tests talk to
// the shared service of the stack, while those that need other limits or a kill run an Instance,
// which must be started before use.
const std::string kTokenQuery = std::string("t=") + kAdminToken;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a digest
// mismatch and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The HTTP status is expected to be 200 even for refused uploads; the outcome is in the body's
// "code". A body that is not JSON comes back as a discarded value instead of throwing here.
json parse(const zep::testing::Response& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

// Chunk numbers start at 1, and idx must not exceed cnt. Extra form fields, such as a chunk's md5,
// go in through extra. The connection is local to the call, so threads can call this at the same
// time.
json chunk(unsigned short port, const std::string& name, int idx, int cnt, std::string_view content,
           const hoist::testing::Fields& extra = {}, const std::string& query = kTokenQuery) {
  Client c(port);
  return parse(hoist::testing::PostChunk(c, "/api/upload", query, name, idx, cnt, content, extra));
}

// The Content-Type is sent although a GET has no body: RefusedRequests expects a request without
// one to be turned away.
json check(unsigned short port, const std::string& query) {
  Client c(port);
  return parse(c.Do("GET", "/api/upload?" + kTokenQuery + "&" + query,
                    {{"Content-Type", "application/x-www-form-urlencoded"}}));
}

// A second service process on the same database and peers, with its own folders and `upload` section; made
// from the main service's configuration file.
class Instance {
 public:
  // Only prepares the folders and the configuration; Start launches the process. Whatever an
  // earlier run left under the same name is deleted first, so no old chunks are counted.
  Instance(const std::string& name, const std::string& upload) {
    dir_ = fs::path(Stack::Get()->Dir()) / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    port_ = zep::testing::FreePort();
    std::ifstream in(fs::path(Stack::Get()->Dir()) / "etc" / "tolva.yaml");
    std::ofstream out(dir_ / "etc" / "tolva.yaml");
    for (std::string line; std::getline(in, line);) {
      // Matches keys in the first column only and replaces a single line, so the original section
      // has to fit on one line, as the replacement does.
      if (line.starts_with("upload:")) line = "upload: " + upload;
      if (line.starts_with("http_port:")) line = "http_port: " + std::to_string(port_);
      out << line << "\n";
    }
  }
  ~Instance() { Kill(); }

  void Start() {
    pid_ = Stack::StartIn(dir_.string());
    if (WaitUntilAnswering(port_, pid_)) return;
    int st = 0;
    ASSERT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "tolva exited: " << slurp(dir_ / "tolva.err");
    GTEST_FAIL() << "tolva did not answer: " << slurp(dir_ / "tolva.err");
  }
  // The hard way: no chance to tidy up.
  void Kill() { Stack::Kill(pid_); }
  unsigned short Port() const { return port_; }
  // Relative folders of the configuration are taken from the file's folder.
  fs::path Queue() const { return dir_ / "etc" / "queue" / hoist::KeyFolder(kAdminToken); }
  fs::path Store() const { return dir_ / "etc" / "store"; }

 private:
  fs::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = 0;
};

class UploadTest : public E2ETest {
 protected:
  unsigned short port() { return Stack::Get()->Port(); }
  fs::path store() { return fs::path(Stack::Get()->Dir()) / "etc" / "store"; }
  fs::path queue() { return fs::path(Stack::Get()->Dir()) / "etc" / "queue" / hoist::KeyFolder(kAdminToken); }
};

TEST_F(UploadTest, WholeFileIsStoredAndDownloadable) {
  const std::string body = Pattern(300000, 1);
  json r = chunk(port(), "whole.bin", 1, 1, body);
  EXPECT_EQ(r, json({{"data", ""}, {"mesg", "file uploaded successfully"}, {"code", 200}}));
  EXPECT_EQ(Md5Hex(slurp(store() / "whole.bin")), Md5Hex(body));
  EXPECT_FALSE(fs::exists(queue())) << "work files left behind";

  Client c(port());
  auto d = c.Do("GET", "/dl/whole.bin");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(Md5Hex(d.body), Md5Hex(body));
  // Both ends of a range are inclusive: 100-199 is 100 bytes, hence substr(100, 100).
  auto part = c.Do("GET", "/dl/whole.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, body.substr(100, 100));
  // Two ranges: the file's bytes between the part heads on the same kept connection; a HEAD sends none.
  auto two = c.Do("GET", "/dl/whole.bin", {{"Range", "bytes=0-9,200000-200009"}});
  EXPECT_EQ(two.status, 206);
  // Looking for the ten bytes together with the delimiter that follows shows that the part stops
  // right after byte 9.
  EXPECT_NE(two.body.find(body.substr(0, 10) + "\r\n--"), std::string::npos);
  EXPECT_NE(two.body.find(body.substr(200000, 10) + "\r\n--"), std::string::npos);
  auto head = c.Do("HEAD", "/dl/whole.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "300000");
  EXPECT_TRUE(head.body.empty());
  auto again = c.Do("GET", "/dl/whole.bin", {{"If-Modified-Since", d.header("last-modified")}});
  EXPECT_EQ(again.status, 304);
  // Nothing outside the store.
  for (const char* path : {"/dl/../tolva.yaml", "/dl/%2e%2e/tolva.yaml", "/dl/..%2ftolva.yaml", "/dl/app/../../tolva.yaml"}) {
    SCOPED_TRACE(path);
    auto out = c.Do("GET", path);
    // The store lies in etc, so "../tolva.yaml" would be the service's own configuration. The body
    // is searched as well, to catch its contents being sent under an error status.
    EXPECT_NE(out.status, 200);
    EXPECT_EQ(out.body.find("dsn:"), std::string::npos);
  }
  auto folder = c.Do("GET", "/dl/app");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("location"), "/dl/app/");
}

TEST_F(UploadTest, ChunksOutOfOrderAndCheck) {
  const std::string a = Pattern(1 << 20, 2), b = Pattern(1 << 20, 3), c = Pattern(5000, 4);
  EXPECT_EQ(chunk(port(), "three.bin", 1, 3, a)["data"], "2");
  // "data" names the lowest missing chunk, not the one after the last received: with 1 and 3
  // present it stays "2".
  EXPECT_EQ(chunk(port(), "three.bin", 3, 3, c)["data"], "2");
  json r = check(port(), "name=three.bin&cnt=3");
  EXPECT_EQ(r["code"], 100);
  EXPECT_EQ(r["data"], "2");
  EXPECT_EQ(r["mesg"], "awaiting next chunk");
  // Filling the gap completes the set, so this request triggers the merge although its number is
  // not the highest. The result must follow chunk numbers, not arrival order.
  EXPECT_EQ(chunk(port(), "three.bin", 2, 3, b)["code"], 200);
  EXPECT_EQ(Md5Hex(slurp(store() / "three.bin")), Md5Hex(a + b + c));
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(UploadTest, RefusedRequests) {
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int code;
    std::string mesg;
  };
  const std::string mp = MultipartType();
  // The two oversized bodies straddle two limits. 1048576 + 1000 bytes still fits the body cap and
  // fails on the chunk size with 400; 1048576 + 3000 bytes fails on the cap itself with 413.
  const Case cases[] = {
      {"a check without Content-Type", kTokenQuery + "&name=x.bin", {}, "", 400, "mime: no media type"},
      {"no token", "name=x.bin", {{"Content-Type", mp}}, Multipart({}, "x.bin", "abc"), 403,
       "HTTP/401 无有效访问令牌"},
      {"a token of another realm", std::string("t=") + kForeignToken, {{"Content-Type", mp}},
       Multipart({}, "x.bin", "abc"), 403, "HTTP/401 无有效访问令牌"},
      {"name with a slash", kTokenQuery, {{"Content-Type", mp}}, Multipart({{"name", "a/b"}}, "x.bin", "abc"), 400,
       "'name' must be a plain file name, given \"a/b\""},
      {"name with a backslash", kTokenQuery, {{"Content-Type", mp}},
       Multipart({{"name", "a\\b"}}, "x.bin", "abc"), 400, "'name' must be a plain file name, given \"a\\\\b\""},
      {"name dot", kTokenQuery + "&name=.", {{"Content-Type", "application/octet-stream"}}, "abc", 400,
       "'name' must be a plain file name, given \".\""},
      {"name dot dot", kTokenQuery + "&name=..", {{"Content-Type", "application/octet-stream"}}, "abc", 400,
       "'name' must be a plain file name, given \"..\""},
      {"a chunk over the chunk size", kTokenQuery, {{"Content-Type", mp}},
       Multipart({{"name", "big.bin"}, {"cnt", "2"}}, "big.bin", Pattern((1 << 20) + 1000, 5)), 400,
       "chunk size 1049576 exceeds limit 1048576"},
      {"a body over the cap", kTokenQuery, {{"Content-Type", mp}},
       Multipart({{"name", "big.bin"}, {"cnt", "2"}}, "big.bin", Pattern((1 << 20) + 3000, 6)), 413,
       "read limit exceeded"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(port());
    json r = parse(c.Do("POST", "/api/upload?" + k.query, k.headers, k.body));
    EXPECT_EQ(r["code"], k.code);
    EXPECT_EQ(r["mesg"], k.mesg);
  }
  EXPECT_FALSE(fs::exists(store() / "x.bin"));
  EXPECT_FALSE(fs::exists(store() / "big.bin"));
  EXPECT_FALSE(fs::exists(queue() / "big.bin.chunk_1_of_2"));
  // This is where "a/b" would land if the name were cut down to its last component instead of
  // refused.
  EXPECT_FALSE(fs::exists(store() / "b"));
}

TEST_F(UploadTest, FiftyMegabytesInParallelOutOfOrder) {
  constexpr int kChunks = 50;
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < kChunks; ++i) {
    parts.push_back(Pattern(kMiB, 1000 + i));
    whole += parts.back();
  }
  // Four senders take chunks from a shuffled order.
  std::vector<int> order(kChunks);
  // 37 and 50 share no factor, so each chunk number comes up exactly once: 1, 38, 25, 12 and so
  // on. A chunk count divisible by 37 would repeat numbers and leave others unsent.
  for (int i = 0; i < kChunks; ++i) order[i] = (i * 37) % kChunks + 1;
  std::atomic<int> next{0}, done{0}, bad{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // The atomic increment gives each position to one sender; a sender stops when its position
      // reaches kChunks.
      for (int k; (k = next++) < kChunks;) {
        const int idx = order[k];
        json r = chunk(port(), "fifty.bin", idx, kChunks, parts[idx - 1], {{"md5", Md5Hex(parts[idx - 1])}});
        if (r["code"] == 200) {
          ++done;
        } else if (r["code"] != 100) {
          ++bad;
          ADD_FAILURE() << r.dump();
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(bad, 0);
  // At least one reply must report the finished file; the test does not insist on exactly one
  // among parallel senders.
  EXPECT_GE(done, 1);
  Client c(port());
  auto d = c.Do("GET", "/dl/fifty.bin");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(Md5Hex(d.body), Md5Hex(whole));
  EXPECT_FALSE(fs::exists(queue()));
  fs::remove(store() / "fifty.bin");
}

// A counter of the service's metrics page; -1 when it is missing.
std::int64_t metric(unsigned short port, const std::string& name) {
  Client c(port);
  const std::string page = "\n" + c.Do("GET", "/metrics").body;
  const auto at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoll(page.substr(at + name.size() + 2));
}

// Two instances share the store and queue folders (as on a shared file system) and one database. The last chunk
// of each upload reaches both at once, as when a client's retry goes through the balancer to the other
// instance: each upload is merged once, by one of them, and both requests are answered with the whole file.
TEST_F(UploadTest, TheLastChunkAtTwoInstancesIsMergedOnce) {
  Instance other("shared_store", "{store: '" + store().string() + "', queue: '" +
                                     (fs::path(Stack::Get()->Dir()) / "etc" / "queue").string() +
                                     "', limit: 268435456, chunk: 1048576}");
  other.Start();
  constexpr int kChunks = 24;
  constexpr int kUploads = 3;
  const unsigned short ports[2] = {port(), other.Port()};
  auto merges = [&](const char* counter) { return metric(ports[0], counter) + metric(ports[1], counter); };
  const std::int64_t mergedBefore = merges("upload_merges_total");
  const std::int64_t failedBefore = merges("upload_merge_failures_total");
  ASSERT_GE(mergedBefore, 0);
  ASSERT_GE(failedBefore, 0);
  for (int u = 0; u < kUploads; ++u) {
    const std::string name = "twice" + std::to_string(u) + ".bin";
    SCOPED_TRACE(name);
    std::vector<std::string> parts;
    std::string whole;
    for (int i = 0; i < kChunks; ++i) {
      parts.push_back(Pattern(1 << 20, 2000 + 100 * u + i));
      whole += parts.back();
    }
    // The chunks before the last one alternate between the instances.
    for (int i = 1; i < kChunks; ++i) {
      EXPECT_EQ(chunk(ports[i % 2], name, i, kChunks, parts[i - 1])["code"], 100);
    }
    json answers[2];
    std::thread second([&] { answers[1] = chunk(ports[1], name, kChunks, kChunks, parts.back()); });
    answers[0] = chunk(ports[0], name, kChunks, kChunks, parts.back());
    second.join();
    for (const json& a : answers) EXPECT_EQ(a["code"], 200) << a.dump();
    EXPECT_EQ(Md5Hex(slurp(store() / name)), Md5Hex(whole));
    fs::remove(store() / name);
  }
  EXPECT_EQ(merges("upload_merges_total") - mergedBefore, kUploads);
  EXPECT_EQ(merges("upload_merge_failures_total") - failedBefore, 0);
  EXPECT_EQ(sqo::FetchRows(Stack::Get()->Db().Query("SELECT name FROM upload_lease")).size(), 0u)
      << "a finished merge leaves its lease behind";
}

TEST_F(UploadTest, VerifyModeAndRateControl) {
  Instance strict("strict", "{store: store, queue: queue, limit: 10485760, chunk: 65536, conns: 1, verify: true}");
  strict.Start();
  if (HasFatalFailure()) return;
  const unsigned short p = strict.Port();
  const std::string a = Pattern(60000, 7), b = Pattern(1000, 8);
  EXPECT_EQ(chunk(p, "v.apk", 1, 2, a)["data"], "2");
  json r = chunk(p, "v.apk", 2, 2, b);
  EXPECT_EQ(r["code"], 100);
  EXPECT_EQ(r["data"], "0");
  EXPECT_FALSE(fs::exists(strict.Store() / "v.apk"));
  r = check(p, "name=v.apk&md5=" + Md5Hex(a));
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "file md5 mismatch");
  EXPECT_FALSE(fs::exists(strict.Store() / "v.apk.chunk_1_of_1"));

  EXPECT_EQ(chunk(p, "w.apk", 1, 1, a + b)["code"], 100);
  r = check(p, "name=w.apk&md5=" + Md5Hex(a + b));
  EXPECT_EQ(r["code"], 200);
  EXPECT_EQ(Md5Hex(slurp(strict.Store() / "w.apk")), Md5Hex(a + b));

  // A named pipe in place of a chunk holds the merge, and the upload that asked for it, until the test
  // writes into it.
  fs::create_directories(strict.Queue());
  const fs::path pipe = strict.Queue() / "slow.apk.chunk_1_of_2";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  json first;
  std::thread t([&] { first = chunk(p, "slow.apk", 2, 2, "tail"); });
  int fd = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  r = chunk(p, "other.apk", 1, 1, "abc");
  EXPECT_EQ(r["code"], 429);
  EXPECT_EQ(r["mesg"], "rate control: too many requests");
  ASSERT_EQ(::write(fd, "head-", 5), 5);
  ::close(fd);
  t.join();
  EXPECT_EQ(first["code"], 100);  // verify mode: merged, awaiting the digest
  EXPECT_EQ(check(p, "name=slow.apk&md5=" + Md5Hex("head-tail"))["code"], 200);
  EXPECT_EQ(chunk(p, "other.apk", 1, 1, "abc")["code"], 100) << "accepted once the first upload finished";

  // An upload whose body is still arriving holds the token's slot too.
  const std::string body = Pattern(50000, 9);
  Client arriving(p);
  arriving.Send("POST /api/upload?" + kTokenQuery + "&name=body.apk HTTP/1.1\r\nHost: x\r\n"
             "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body.substr(0, 1000));
  // Its content is being written once its slot is taken.
  const fs::path incoming = strict.Queue().parent_path() / ".incoming";
  auto receiving = [&] {
    std::error_code ec;
    return fs::exists(incoming) && !fs::is_empty(incoming, ec);
  };
  ASSERT_TRUE(base::testing::Eventually(receiving, std::chrono::seconds(30)));
  r = chunk(p, "later.apk", 1, 1, "abc");
  EXPECT_EQ(r["code"], 429);
  EXPECT_EQ(r["mesg"], "rate control: too many requests");
  r = parse(arriving.Raw(body.substr(1000)));
  EXPECT_EQ(r["code"], 100);  // verify mode: merged, awaiting the digest
  EXPECT_EQ(check(p, "name=body.apk&md5=" + Md5Hex(body))["code"], 200);
}

// Uploaded files are served on the console's origin: nothing in them may run there, and the store is no
// directory of the uploaders.
TEST_F(UploadTest, DownloadAreaSendsActiveContentAsDownloadsAndListsNothing) {
  struct Case {
    const char* name;
    const char* content;
    bool attachment;
  };
  const Case cases[] = {
      {"page.html", "<script>alert(1)</script>", true},
      {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", true},
      {"index.html", "<script>alert(1)</script>", true},
      {"note.txt", "plain words", false},
      {"pkg.apk", "PK\x03\x04 an archive", false},
  };
  Client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(chunk(port(), k.name, 1, 1, k.content)["code"], 200);
    auto d = c.Do("GET", std::string("/dl/") + k.name);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, k.content);
    EXPECT_EQ(d.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(d.header("content-security-policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(d.header("content-disposition"), k.attachment ? "attachment" : "");
  }
  // Folders have neither listings (off unless configured) nor index pages.
  for (const char* path : {"/dl/", "/dl/app/", "/dl/.page.html", "/dl/missing.bin"}) {
    SCOPED_TRACE(path);
    auto d = c.Do("GET", path);
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body.find("page.html"), std::string::npos);
    EXPECT_EQ(d.header("content-security-policy"), "sandbox; default-src 'none'");
  }
  for (const auto& k : cases) fs::remove(store() / k.name);
}

// Isolated uploads land in a folder named by a digest of the token, never by the token; a listing (when
// switched on) shows neither hidden names nor master-key folders; a file stored under a token's folder before
// stays where devices find it.
TEST_F(UploadTest, IsolatedFoldersNameNoTokenAndListingsHideWhatIsNotTheStore) {
  Instance iso("iso", "{store: store, queue: queue, limit: 10485760, isolated: true, listing: true}");
  const fs::path st = iso.Store();
  fs::create_directories(st / kAdminToken);
  std::ofstream(st / kAdminToken / "old.bin") << "stored before";
  fs::create_directories(st / "fw" / "MK_secret");
  std::ofstream(st / ".partial.bin") << "half";
  iso.Start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(chunk(iso.Port(), "f.bin", 1, 1, "isolated")["code"], 200);
  const std::string folder = hoist::KeyFolder(kAdminToken);
  EXPECT_EQ(slurp(st / folder / "f.bin"), "isolated");
  EXPECT_EQ(folder.size(), 32u);
  EXPECT_EQ(folder.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(folder.find(kAdminToken), std::string::npos);

  Client c(iso.Port());
  auto root = c.Do("GET", "/dl/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find(folder + "/"), std::string::npos) << root.body;
  EXPECT_EQ(root.body.find(".partial"), std::string::npos) << root.body;
  EXPECT_EQ(root.header("content-security-policy"), "sandbox; default-src 'none'");
  auto fw = c.Do("GET", "/dl/fw/");
  EXPECT_EQ(fw.status, 200);
  EXPECT_EQ(fw.body.find("MK_"), std::string::npos) << fw.body;
  EXPECT_EQ(c.Do("GET", "/dl/" + folder + "/f.bin").body, "isolated");
  auto old = c.Do("GET", std::string("/dl/") + kAdminToken + "/old.bin");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, "stored before");
  EXPECT_EQ(c.Do("GET", "/dl/.partial.bin").status, 404);
}

// Names the store cannot hold, or that name its own folders, are refused; nothing is left in the queue and
// no answer names a server path.
TEST_F(UploadTest, NamesThatCannotBeStoredAreRefusedWithoutPaths) {
  for (const std::string& name : {std::string("app"), std::string("fw"), std::string(250, 'x')}) {
    SCOPED_TRACE(name.substr(0, 8));
    Client c(port());
    auto raw = hoist::testing::PostChunk(c, "/api/upload", kTokenQuery, name, 1, 1, "abc");
    json r = parse(raw);
    EXPECT_EQ(r["code"], 400) << raw.body;
    EXPECT_EQ(raw.body.find(Stack::Get()->Dir()), std::string::npos) << raw.body;
  }
  EXPECT_FALSE(fs::exists(queue()) && !fs::is_empty(queue()));
}

TEST_F(UploadTest, ResumesAfterTheServerWasKilled) {
  Instance svc("resume", "{store: store, queue: queue, limit: 104857600, chunk: 4194304}");
  svc.Start();
  if (HasFatalFailure()) return;
  constexpr int kChunks = 4;
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < kChunks; ++i) {
    parts.push_back(Pattern(4 << 20, 2000 + i));
    whole += parts.back();
  }
  EXPECT_EQ(chunk(svc.Port(), "r.bin", 1, kChunks, parts[0])["data"], "2");
  EXPECT_EQ(chunk(svc.Port(), "r.bin", 2, kChunks, parts[1])["data"], "3");
  // Chunk 4 is on its way when the server dies: half of its request has arrived.
  {
    const std::string body = Multipart({{"name", "r.bin"}, {"idx", "4"}, {"cnt", "4"}}, "r.bin", parts[3]);
    Client c(svc.Port());
    c.Send("POST /api/upload?" + kTokenQuery + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + MultipartType() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    // Gives the half request time to arrive. The client is still open when the server is killed,
    // so the server does not see a disconnect first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    svc.Kill();
  }
  // What a server killed while writing chunk 3 leaves: its temporary file, cut short.
  std::ofstream(svc.Queue() / "r.bin.chunk_3_of_4.tmp", std::ios::binary) << parts[2].substr(0, 1 << 20);

  svc.Start();
  if (HasFatalFailure()) return;
  json r = check(svc.Port(), "name=r.bin&cnt=4");
  EXPECT_EQ(r["code"], 100);
  // Chunks 1 and 2 were found again on disk, while the .tmp file does not count as chunk 3.
  EXPECT_EQ(r["data"], "3") << "a partial chunk is never taken for a complete one";
  EXPECT_EQ(chunk(svc.Port(), "r.bin", 4, kChunks, parts[3])["data"], "3");
  // Chunk 3 is sent whole again with the cut-off .tmp still in place, and it must neither block
  // the upload nor leak into the result.
  EXPECT_EQ(chunk(svc.Port(), "r.bin", 3, kChunks, parts[2], {{"md5", Md5Hex(parts[2])}})["code"], 200);
  EXPECT_EQ(Md5Hex(slurp(svc.Store() / "r.bin")), Md5Hex(whole));
  EXPECT_FALSE(fs::exists(svc.Queue()));
}

}  // namespace
}  // namespace e2e

// The upload end point over real HTTP: a zep server in the test process with the handler mounted, files and
// folders looked at directly.
#include "hoist/hoist.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "hoist/testing/upload_client.h"
#include "zep/server.h"

namespace hoist {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Fields;
using testing::Md5Hex;
using testing::Multipart;
using testing::MultipartType;
using testing::Pattern;
using testing::PostChunk;
using zep::testing::Client;

// The uploader key the helpers send as `t`. work() builds its path from it, and some tests spell
// it out as "tok1" in their queries, so the two must change together.
constexpr const char* kToken = "tok1";

// Reads in binary, byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with real content fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// A client that sends a request's head and as much of its body as the test wants, when it wants, and reads
// the answer (a 30 s receive limit is only a safety net against a server that never answers).
class Conn {
 public:
  explicit Conn(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Conn() { ::close(fd_); }
  bool Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The answer's body parsed as JSON; null when none came.
  json Answer() {
    std::string got;
    char buf[4096];
    std::size_t headEnd = std::string::npos, length = 0;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        std::string head = got.substr(0, headEnd);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length: ");
        length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      }
      if (headEnd != std::string::npos && got.size() >= headEnd + length) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return nullptr;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return json::parse(got.substr(headEnd, length), nullptr, false);
  }

 private:
  int fd_;
};

std::string head(const std::string& target, const std::string& type, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Peak resident memory of this process since the last reset, in bytes; -1 when the kernel does not tell.
long peakRss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}
bool resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class HoistTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server goes first because it calls into the handler, and the folder last, after both
    // have been let go.
    server_.reset();
    handler_.reset();
    // dir_ is still empty when start() did not run in this process, as in the parent of the death
    // test; then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start(Config c, BeforeUploadFunc hook = {}) {
    dir_ = (fs::temp_directory_path() / ("hoist_test_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    c.Queue = dir_ + "/queue";
    c.Store = dir_ + "/store";
    handler_ = NewHandler(&c);
    if (hook) handler_->OnBeforeUpload(std::move(hook));
    zep::ServerOptions o;
    o.host = "127.0.0.1";
    // As the service mounts it: the body goes to the handler as it arrives.
    o.bodyReader = [h = handler_.get()](const zep::Request&) { return h->Reader(); };
    o.bodyLimit = 1ull << 31;  // the handler's own caps are under test
    server_ = std::make_unique<zep::Server>(o, handler_->AsHandler());
    server_->Start();
  }

  static Config basic() {
    Config c;
    // 64 MiB, or 67108864 bytes. It has to be set, since the default of 0 refuses every non-empty
    // file.
    c.Limit = 64 << 20;
    c.CORS = true;
    return c;
  }

  // Refusals also travel with HTTP status 200; the outcome is the `code` inside the JSON, which is
  // what the tests compare. The status check is not fatal, and a body that is no JSON parses to a
  // discarded value instead of throwing at this point.
  json call(const std::string& method, const std::string& target, const zep::Headers& h, const std::string& body) {
    Client c(server_->Port());
    std::vector<std::pair<std::string, std::string>> hs;
    for (const auto& [k, v] : h.Fields()) hs.emplace_back(k, v);
    auto r = c.Do(method, target, hs, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Sends one chunk as a multipart form. idx counts from 1 to cnt, and 1 of 1 is a whole file.
  // extra adds form fields such as `size` or `md5`; query replaces the token, and an empty one
  // sends no query at all.
  json chunk(const std::string& name, int idx, int cnt, std::string_view content, const Fields& extra = {},
             const std::string& query = std::string("t=") + kToken) {
    Client c(server_->Port());
    auto r = PostChunk(c, "/up", query, name, idx, cnt, content, extra);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body, nullptr, false);
  }
  // Asks about an upload without sending data. The Content-Type is needed although the body is
  // empty: without it the request is refused with "mime: no media type". query is appended as it
  // stands, so it must already be URL-encoded.
  json check(const std::string& query) {
    zep::Headers h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return call("GET", "/up?t=" + std::string(kToken) + "&" + query, h, "");
  }

  fs::path store() const { return fs::path(dir_) / "store"; }
  // Chunk content being received (or left behind by a request).
  int tempFiles() const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(dir_) / "queue" / ".incoming", ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->path().filename().string().ends_with(".tmp");
    }
    return n;
  }
  fs::path work() const { return fs::path(dir_) / "queue" / KeyFolder(kToken); }

  std::string dir_;
  // Kept beside the server so that a test can call the handler directly, as the queue sweeper test
  // does.
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<zep::Server> server_;
};

TEST_F(HoistTest, RefusesBadArguments) {
  Config c = basic();
  c.Chunk = 1000;
  start(c);
  const std::string form = "application/x-www-form-urlencoded";
  std::string twoFiles = Multipart({{"name", "a.bin"}}, "a.bin", "x");
  // The second file part has to go in front of the closing delimiter, which is the last place
  // where the boundary is followed by two dashes. Appended after it, the part would lie outside
  // the form.
  twoFiles.insert(twoFiles.rfind("--" + std::string(testing::kBoundary) + "--"),
                  "--" + std::string(testing::kBoundary) +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\ny\r\n");
  struct Case {
    const char* what;
    std::string method, query, type, body;
    int code;
    std::string mesg;
    // Null means that the details of the reply are not compared for this case.
    json data = nullptr;
  };
  // Expected messages are exact texts. %2F and %5C stand for a slash and a backslash, so these
  // names turn bad only once decoded. The message quotes the name with escapes: a\b is shown with
  // two backslashes, which takes four in the C++ literal.
  const Case cases[] = {
      {"check without Content-Type", "GET", "name=a.bin", "", "", 400, "mime: no media type"},
      {"malformed Content-Type", "POST", "name=a.bin", "text/", "", 400, "mime: expected token after slash"},
      {"octet-stream without name", "POST", "", "application/octet-stream", "abc", 400, "missing 'name'"},
      {"form without name", "POST", "", form, "cnt=1", 400, "missing 'name'"},
      {"two file parts", "POST", "", MultipartType(), twoFiles, 400,
       "invalid multipart form (file header count not 1)"},
      {"no file part", "POST", "", MultipartType(), Multipart({{"name", "a.bin"}}, "", ""), 400,
       "invalid multipart form (no matching file component)"},
      {"count not a number", "GET", "name=a.bin&cnt=x", form, "", 400, "not a valid integer",
       json{{"key", "cnt"}, {"val", "x"}, {"err", "strconv.Atoi: parsing \"x\": invalid syntax"}}},
      {"count zero", "GET", "name=a.bin&cnt=0", form, "", 400, "'cnt' must be positive, given '0'"},
      {"index zero", "GET", "name=a.bin&idx=0", form, "", 400, "'idx' must be positive, given '0'"},
      {"index beyond count", "GET", "name=a.bin&idx=4&cnt=3", form, "", 400, "'idx' must not exceed 'cnt', given '4'"},
      {"negative size", "GET", "name=a.bin&size=-1", form, "", 400, "'size' must not be negative, given '-1'"},
      {"name with slash", "POST", "name=a%2Fb", "application/octet-stream", "x", 400,
       "'name' must be a plain file name, given \"a/b\""},
      {"name with backslash", "POST", "name=a%5Cb", "application/octet-stream", "x", 400,
       "'name' must be a plain file name, given \"a\\\\b\""},
      {"name dot", "POST", "name=.", "application/octet-stream", "x", 400,
       "'name' must be a plain file name, given \".\""},
      {"name dot dot", "POST", "name=..", "application/octet-stream", "x", 400,
       "'name' must be a plain file name, given \"..\""},
      {"multipart file name dot dot", "POST", "", MultipartType(), Multipart({}, "..", "x"), 400,
       "'name' must be a plain file name, given \"..\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    zep::Headers h;
    // An empty type leaves the header out altogether, which is a different case from a header that
    // is present but malformed.
    if (!k.type.empty()) h.Set("Content-Type", k.type);
    json r = call(k.method, "/up?t=tok1&" + k.query, h, k.body);
    EXPECT_EQ(r["code"], k.code);
    EXPECT_EQ(r["mesg"], k.mesg);
    if (!k.data.is_null()) {
      EXPECT_EQ(r["data"], k.data);
    }
  }
  // A failure that is not a refusal keeps its code and message, but the call trace stays in the service.
  zep::Headers noBoundary;
  noBoundary.Set("Content-Type", "multipart/form-data");
  json r = call("POST", "/up?t=tok1&name=a.bin", noBoundary, "x");
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["mesg"], "no multipart boundary param in Content-Type");
  // Accepts both ways of saying that there are no details.
  EXPECT_TRUE(r["data"].is_null() || r["data"] == "") << r.dump();
  // A call trace would name source positions such as "form.cpp:12", so the whole reply is searched
  // for that pattern and not just one field.
  EXPECT_EQ(r.dump().find(".cpp:"), std::string::npos) << r.dump();
  // Holds for all requests above together: no refused upload left an entry in the store.
  EXPECT_TRUE(fs::is_empty(store()));
}

TEST_F(HoistTest, LimitsQueryAndPreflight) {
  Config c = basic();
  c.Chunk = 4096;
  c.Conns = 3;
  c.Verify = true;
  start(c);
  Client cl(server_->Port());
  auto spec = cl.Do("GET", "/up?spec");
  EXPECT_EQ(spec.header("content-type"), "application/json");
  // The parsed objects are compared whole, so key order does not matter but an extra or missing
  // key fails.
  EXPECT_EQ(json::parse(spec.body),
            json({{"check", false}, {"chunk", 4096}, {"conns", 3}, {"limit", 64 << 20}, {"verify", true}}));
  // CORS is on in basic(), yet the limits answer is expected without this header; the preflight
  // below does carry it.
  EXPECT_EQ(spec.header("access-control-allow-origin"), "");
  auto pre = cl.Do("OPTIONS", "/up");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "DELETE, POST, GET, OPTIONS");
}

TEST_F(HoistTest, WholeFileAndChunksInAnyOrder) {
  start(basic());
  const std::string one = Pattern(5000, 1);
  json r = chunk("one.bin", 1, 1, one);
  // The full reply is pinned here, including that `data` is an empty string when a file is
  // finished.
  EXPECT_EQ(r, json({{"data", ""}, {"mesg", "file uploaded successfully"}, {"code", 200}}));
  EXPECT_EQ(slurp(store() / "one.bin"), one);
  EXPECT_FALSE(fs::exists(work())) << "work files left behind";

  const std::string a = Pattern(3000, 2), b = Pattern(3000, 3), c = Pattern(100, 4);
  // `data` names the first missing chunk, as text. With chunk 1 stored that is 2, and it is still
  // 2 once chunk 3 has arrived, because the gap stays.
  EXPECT_EQ(chunk("three.bin", 1, 3, a)["data"], "2");
  EXPECT_EQ(chunk("three.bin", 3, 3, c)["data"], "2");
  // The count is passed along because the gap can only be told against a known number of chunks.
  r = check("name=three.bin&cnt=3");
  EXPECT_EQ(r["code"], 100);
  EXPECT_EQ(r["mesg"], "awaiting next chunk");
  EXPECT_EQ(r["data"], "2");
  // Chunk 2 arrives last and completes the set, so this request is the one answered with 200 after
  // the merge.
  EXPECT_EQ(chunk("three.bin", 2, 3, b)["code"], 200);
  EXPECT_EQ(slurp(store() / "three.bin"), a + b + c);
  EXPECT_FALSE(fs::exists(work()));
  // The dotted name is that of the partial file during a merge; it must be gone once the finished
  // name exists.
  EXPECT_FALSE(fs::exists(store() / ".three.bin"));
  // Asking again: the finished file is there, with a whole-file digest it is compared.
  EXPECT_EQ(check("name=three.bin")["code"], 200);
  EXPECT_EQ(check("name=three.bin&md5=" + Md5Hex(a + b + c))["code"], 200);
  r = check("name=three.bin&md5=" + Md5Hex("other"));
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "file md5 mismatch");
  EXPECT_EQ(check("name=never.bin")["mesg"], "file not found");
}

TEST_F(HoistTest, OtherBodyForms) {
  start(basic());
  zep::Headers h;
  h.Set("Content-Type", "application/octet-stream");
  // A raw body has no room for fields, so the file name comes from the query.
  EXPECT_EQ(call("PUT", "/up?t=tok1&name=raw.bin", h, "raw bytes")["code"], 200);
  EXPECT_EQ(slurp(store() / "raw.bin"), "raw bytes");
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  // In a URL-encoded form the field `file` holds the content itself, and "+" decodes to a space.
  EXPECT_EQ(call("POST", "/up?t=tok1", h, "name=text.txt&file=hello+there")["code"], 200);
  EXPECT_EQ(slurp(store() / "text.txt"), "hello there");
  // Cookies are read first; the form and then the query replace them.
  h.Set("Content-Type", MultipartType());
  // Each cookie value would show if it won: the name would put the file elsewhere, and a count of
  // 9 would leave the upload waiting with code 100. The form replaces the name and the query the
  // count. The part's own file name, x.bin, yields to the `name` field.
  h.Set("Cookie", "name=fromcookie.bin; cnt=9");
  EXPECT_EQ(call("POST", "/up?t=tok1&cnt=1", h, Multipart({{"name", "form.bin"}}, "x.bin", "abc"))["code"], 200);
  EXPECT_EQ(slurp(store() / "form.bin"), "abc");
}

TEST_F(HoistTest, ChunkJudgementsAndBodyCap) {
  Config c = basic();
  c.Chunk = 1000;
  start(c);
  const std::string ok = Pattern(1000, 5);
  json r = chunk("j.bin", 1, 2, ok, {{"size", "999"}});
  EXPECT_EQ(r["mesg"], "size mismatch");
  r = chunk("j.bin", 1, 2, ok, {{"md5", "ABCDEF"}});
  EXPECT_EQ(r["mesg"], "md5 mismatch, given: abcdef, actual: " + Md5Hex(ok));
  r = chunk("j.bin", 1, 2, Pattern(1500, 6), {{"md5", "00"}});
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "chunk size 1500 exceeds limit 1000");
  EXPECT_EQ(tempFiles(), 0);
  EXPECT_FALSE(fs::exists(work() / "j.bin.chunk_1_of_2"));
  // Right size and digest (in upper case) pass.
  EXPECT_EQ(chunk("j.bin", 1, 2, ok, {{"size", "1000"}, {"md5", Md5Hex(ok)}})["code"], 100);

  r = chunk("j.bin", 2, 2, Pattern(3100, 7));
  EXPECT_EQ(r["code"], 413);
  EXPECT_EQ(r["mesg"], "read limit exceeded");
  // An octet-stream body over the cap fails while it is stored; what it wrote goes, the chunks other requests
  // delivered stay.
  zep::Headers h;
  h.Set("Content-Type", "application/octet-stream");
  r = call("POST", "/up?t=tok1&name=j.bin&idx=2&cnt=2", h, Pattern(3100, 7));
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["mesg"], "internal server error");
  EXPECT_TRUE(fs::exists(work() / "j.bin.chunk_1_of_2"));
  EXPECT_EQ(tempFiles(), 0);
}

TEST_F(HoistTest, FileLimitAndEmptyUpload) {
  Config c = basic();
  c.Limit = 2500;
  start(c);
  // 2000 bytes are within the limit of 2500. The second chunk brings the sum to 3000, so the
  // refusal comes with the request that completes the set, although each chunk alone would fit.
  EXPECT_EQ(chunk("big.bin", 1, 2, Pattern(2000, 8))["code"], 100);
  json r = chunk("big.bin", 2, 2, Pattern(1000, 9));
  EXPECT_EQ(r["code"], 413);
  EXPECT_EQ(r["mesg"], "file too large");
  EXPECT_FALSE(fs::exists(store() / "big.bin"));
  r = chunk("empty.bin", 1, 1, "");
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "empty upload");
  EXPECT_FALSE(fs::exists(store() / "empty.bin"));
  EXPECT_FALSE(fs::exists(store() / ".empty.bin"));
}

TEST_F(HoistTest, VerifyWaitsForTheWholeFileDigest) {
  Config c = basic();
  c.Verify = true;
  start(c);
  const std::string a = Pattern(700, 10), b = Pattern(300, 11);
  EXPECT_EQ(chunk("v.bin", 1, 2, a)["data"], "2");
  json r = chunk("v.bin", 2, 2, b);
  EXPECT_EQ(r["code"], 100);
  // "0" says that no chunk is missing and that only the digest is awaited.
  EXPECT_EQ(r["data"], "0");
  // Until it is confirmed, the merged file waits in the store under the name of chunk 1 of 1, so
  // nobody finds it under its finished name.
  EXPECT_TRUE(fs::exists(store() / "v.bin.chunk_1_of_1"));
  EXPECT_FALSE(fs::exists(store() / "v.bin"));
  r = check("name=v.bin");
  EXPECT_EQ(r["code"], 100) << "no digest: still waiting";
  r = check("name=v.bin&md5=" + Md5Hex(a + b));
  EXPECT_EQ(r["code"], 200);
  EXPECT_EQ(slurp(store() / "v.bin"), a + b);
  EXPECT_FALSE(fs::exists(store() / "v.bin.chunk_1_of_1"));

  // An upload in one piece has to wait for the digest as well.
  EXPECT_EQ(chunk("w.bin", 1, 1, a)["code"], 100);
  r = check("name=w.bin&md5=" + Md5Hex(b));
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "file md5 mismatch");
  EXPECT_FALSE(fs::exists(store() / "w.bin.chunk_1_of_1"));
  // The wrong digest above discarded the waiting file, so even the right one now finds nothing and
  // the client must upload again.
  EXPECT_EQ(check("name=w.bin&md5=" + Md5Hex(a))["code"], 404);
}

TEST_F(HoistTest, DigestRequiredWhenChecking) {
  Config c = basic();
  c.Check = true;
  start(c);
  // x.bin does not exist, yet the answer is 400 and not 404: the missing digest is refused first,
  // for queries as for uploads.
  json r = check("name=x.bin");
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "missing 'md5'");
}

// A named pipe in place of chunk 1 keeps the merge, and with it the request that delivered the last chunk,
// waiting until the test writes into the pipe: an upload in flight without any timing.
TEST_F(HoistTest, RateControlRefusesASecondUploadInFlight) {
  Config c = basic();
  c.Conns = 1;
  start(c);
  // Made by hand because the pipe must be in place before the first request of this uploader.
  fs::create_directories(work());
  const fs::path pipe = work() / "slow.bin.chunk_1_of_2";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  json first;
  // The thread alone writes first, and the test reads it only after join(), so no lock is needed.
  std::thread t([&] { first = chunk("slow.bin", 2, 2, "tail"); });
  // The merge opens the pipe for reading; opening it for writing returns once it has.
  int fd = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Same key as the upload that is held up, and with Conns at 1 its only slot is taken.
  json second = chunk("other.bin", 1, 1, "abc");
  EXPECT_EQ(second["code"], 429);
  EXPECT_EQ(second["mesg"], "rate control: too many requests");
  // Other uploaders are not refused (this chunk needs no merge, which waits for the pipe like every merge).
  EXPECT_EQ(chunk("other.bin", 1, 2, "abc", {}, "t=tok2")["code"], 100);
  // These bytes become the content of chunk 1. Closing the pipe then gives the merge its end of
  // file, and it goes on to chunk 2, hence "head-tail".
  ASSERT_EQ(::write(fd, "head-", 5), 5);
  ::close(fd);
  t.join();
  EXPECT_EQ(first["code"], 200);
  EXPECT_EQ(slurp(store() / "slow.bin"), "head-tail");
  EXPECT_EQ(chunk("other.bin", 1, 1, "abc")["code"], 200) << "the slot came back";
}

TEST_F(HoistTest, HalfWrittenChunkIsNeverTakenAndFullSetIsMergedOnCheck) {
  start(basic());
  fs::create_directories(work());
  const std::string a = Pattern(400, 13), b = Pattern(400, 14);
  // What a server killed during a write leaves: a complete first chunk and half of the second.
  std::ofstream(work() / "r.bin.chunk_1_of_2", std::ios::binary) << a;
  // The stream is a temporary, so the file is written and closed by the end of the statement,
  // before the request below looks at the folder. The .tmp suffix keeps the half chunk from being
  // counted, so 2 is reported as missing.
  std::ofstream(work() / "r.bin.chunk_2_of_2.tmp", std::ios::binary) << b.substr(0, 200);
  json r = check("name=r.bin&cnt=2");
  EXPECT_EQ(r["code"], 100);
  EXPECT_EQ(r["data"], "2");
  EXPECT_EQ(chunk("r.bin", 2, 2, b)["code"], 200);
  EXPECT_EQ(slurp(store() / "r.bin"), a + b);

  // Killed after the last chunk was stored but before the merge: the check finishes the job.
  fs::create_directories(work());
  // Both chunks carry their final names, so the set is complete and the check itself has to start
  // the merge.
  std::ofstream(work() / "s.bin.chunk_1_of_2", std::ios::binary) << a;
  std::ofstream(work() / "s.bin.chunk_2_of_2", std::ios::binary) << b;
  r = check("name=s.bin&cnt=2");
  EXPECT_EQ(r["code"], 200);
  EXPECT_EQ(slurp(store() / "s.bin"), a + b);
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(HoistTest, HookTokensAndIsolation) {
  Config c = basic();
  c.Iso = true;
  start(c, [](std::string& token, const zep::Request&) -> std::optional<std::string> {
    if (token == "bad") return std::string("HTTP/401 no");
    return std::nullopt;
  });
  json r = chunk("i.bin", 1, 1, "abc", {}, "t=bad");
  EXPECT_EQ(r["code"], 403);
  EXPECT_EQ(r["mesg"], "HTTP/401 no");
  EXPECT_EQ(chunk("i.bin", 1, 1, "abc")["code"], 200);
  EXPECT_EQ(slurp(store() / KeyFolder(kToken) / "i.bin"), "abc");
  // Without a token the uploader is the client's address with the file name.
  EXPECT_EQ(chunk("k.bin", 1, 2, "abc", {}, "")["code"], 100);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "queue" / KeyFolder(Md5Hex("127.0.0.1:k.bin")) / "k.bin.chunk_1_of_2"));
  // A key that is no plain name would lead out of the queue.
  r = chunk("k.bin", 1, 2, "abc", {}, "t=..");
  EXPECT_EQ(r["code"], 400);
}

TEST_F(HoistTest, QueueSweeperRemovesOnlyAbandonedUploads) {
  Config c = basic();
  c.QueueKeep = 2;
  start(c);
  EXPECT_EQ(chunk("old.bin", 1, 2, "abc")["code"], 100);
  EXPECT_EQ(chunk("new.bin", 1, 2, "abc", {}, "t=tok2")["code"], 100);
  const auto now = std::chrono::system_clock::now();
  // Age the first uploader's folder and chunk by three hours.
  for (const auto& p : {work(), work() / "old.bin.chunk_1_of_2"}) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(3));
  }
  EXPECT_EQ(handler_->SweepQueue(now), 1);
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "queue" / KeyFolder("tok2") / "new.bin.chunk_1_of_2"));
  EXPECT_EQ(handler_->SweepQueue(now + std::chrono::hours(2)), 1);
}

// Once the handler's merges stop, a merge is refused and leaves nothing in the store: no finished name, no
// partial file. The stop belongs to that handler: a handler made afterwards merges as usual.
TEST_F(HoistTest, NoMergeAfterTheStop) {
  start(basic());
  EXPECT_EQ(chunk("a.bin", 1, 2, "aaaa")["code"], 100);
  EXPECT_TRUE(handler_->StopMerges(std::chrono::seconds(5)));
  json last = chunk("a.bin", 2, 2, "bbbb");
  EXPECT_EQ(last["code"], 503) << last;
  EXPECT_FALSE(fs::exists(store() / "a.bin"));
  EXPECT_FALSE(fs::exists(store() / ".a.bin"));

  server_.reset();
  handler_.reset();
  start(basic());
  EXPECT_EQ(chunk("a.bin", 1, 2, "aaaa")["code"], 100);
  EXPECT_EQ(chunk("a.bin", 2, 2, "bbbb")["code"], 200);
  EXPECT_TRUE(fs::exists(store() / "a.bin"));
}

// Merges under a guard across processes: a guard held elsewhere leaves the merge to that process (the request
// waits for its file), a guard lost while copying abandons the merge without a partial file, and a held guard
// is given up once the file is in place.
TEST_F(HoistTest, MergesRunUnderTheirGuard) {
  struct Probe {
    std::mutex mu;
    std::vector<std::string> asked;
    std::atomic<int> released{0};
    std::atomic<bool> grant{true};
    std::atomic<bool> keep{true};
  };
  auto probe = std::make_shared<Probe>();
  class Guard final : public MergeGuard {
   public:
    explicit Guard(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
    ~Guard() override { ++p_->released; }
    bool Hold() override { return p_->keep; }

   private:
    std::shared_ptr<Probe> p_;
  };
  start(basic());
  handler_->WithMergeGuard([probe](const std::string& key) -> std::unique_ptr<MergeGuard> {
    std::lock_guard lock(probe->mu);
    probe->asked.push_back(key);
    if (!probe->grant) return nullptr;
    return std::make_unique<Guard>(probe);
  });
  auto asked = [&] {
    std::lock_guard lock(probe->mu);
    return probe->asked.size();
  };

  // Held: merged, and the guard given up by the time of the answer.
  EXPECT_EQ(chunk("g.bin", 1, 2, "gggg")["code"], 100);
  EXPECT_EQ(chunk("g.bin", 2, 2, "hhhh")["code"], 200);
  EXPECT_EQ(slurp(store() / "g.bin"), "gggghhhh");
  EXPECT_EQ(probe->released, 1);
  ASSERT_EQ(asked(), 1u);
  EXPECT_LE(probe->asked[0].size(), 64u);
  EXPECT_EQ(probe->asked[0].find("g.bin"), std::string::npos) << "the key names the upload only by a digest";

  // Lost while copying: no file, no partial file, the chunks stay for a later merge.
  probe->keep = false;
  EXPECT_EQ(chunk("l.bin", 1, 2, "llll")["code"], 100);
  json lost = chunk("l.bin", 2, 2, "mmmm");
  EXPECT_EQ(lost["code"], 500) << lost;
  EXPECT_FALSE(fs::exists(store() / "l.bin"));
  EXPECT_FALSE(fs::exists(store() / ".l.bin"));
  EXPECT_EQ(probe->released, 2);
  probe->keep = true;
  EXPECT_EQ(check("name=l.bin&cnt=2")["code"], 200);
  EXPECT_EQ(slurp(store() / "l.bin"), "llllmmmm");

  // Held elsewhere: this handler merges nothing; the request is answered once the other process's file is there.
  probe->grant = false;
  EXPECT_EQ(chunk("e.bin", 1, 2, "eeee")["code"], 100);
  const std::size_t before = asked();
  std::thread other([&] {
    for (int i = 0; i < 3000 && asked() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(store() / "e.bin") << "theirs";
  });
  json waited = chunk("e.bin", 2, 2, "ffff");
  other.join();
  EXPECT_EQ(waited["code"], 200) << waited;
  EXPECT_EQ(slurp(store() / "e.bin"), "theirs");
  EXPECT_EQ(asked(), before + 1);
  // One key per upload.
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(std::set<std::string>(probe->asked.begin(), probe->asked.end()).size(), 3u);
}

// A guard held by a process that died lapses later, and no one else produces the file: the request that waits
// for it takes the merge over once the guard can be had, after the last chunk and on a check alike.
TEST_F(HoistTest, AWaiterTakesOverAMergeWhoseGuardLapses) {
  struct Probe {
    std::atomic<int> asked{0};
    std::atomic<int> refuse{0};  // asks refused (held by the dead process) before its guard lapses
    std::atomic<int> released{0};
  };
  auto probe = std::make_shared<Probe>();
  class Guard final : public MergeGuard {
   public:
    explicit Guard(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
    ~Guard() override { ++p_->released; }
    bool Hold() override { return true; }

   private:
    std::shared_ptr<Probe> p_;
  };
  start(basic());
  handler_->WithMergeGuard([probe](const std::string&) -> std::unique_ptr<MergeGuard> {
    if (++probe->asked <= probe->refuse) return nullptr;
    return std::make_unique<Guard>(probe);
  });

  const std::string a = Pattern(300, 21), b = Pattern(300, 22);
  struct Case {
    const char* name;
    bool byCheck;  // every chunk is in the queue (stored before the holder died) and a check asks for the file
    int refuse;
  };
  for (const Case& c : {Case{"w.bin", false, 3}, Case{"v.bin", true, 2}}) {
    SCOPED_TRACE(c.name);
    probe->asked = 0;
    probe->released = 0;
    probe->refuse = c.refuse;
    json r;
    if (c.byCheck) {
      fs::create_directories(work());
      std::ofstream(work() / (std::string(c.name) + ".chunk_1_of_2"), std::ios::binary) << a;
      std::ofstream(work() / (std::string(c.name) + ".chunk_2_of_2"), std::ios::binary) << b;
      r = check(std::string("name=") + c.name + "&cnt=2");
    } else {
      ASSERT_EQ(chunk(c.name, 1, 2, a)["code"], 100);
      r = chunk(c.name, 2, 2, b);
    }
    EXPECT_EQ(r["code"], 200) << r;
    EXPECT_EQ(slurp(store() / c.name), a + b);
    EXPECT_EQ(probe->asked, c.refuse + 1) << "asked again once the guard could be had, and no more";
    EXPECT_EQ(probe->released, 1);
    EXPECT_FALSE(fs::exists(work() / (std::string(c.name) + ".chunk_1_of_2")));
  }
}

TEST_F(HoistTest, ParallelChunksOutOfOrderMergeToTheSource) {
  start(basic());
  const int kChunks = 24;
  const std::size_t kSize = 256 * 1024;
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < kChunks; ++i) {
    // The last chunk is 1000 bytes shorter than the others, as in a real file whose size is no
    // multiple of the chunk size. The whole is 24 * 262144 - 1000 = 6290456 bytes.
    parts.push_back(Pattern(kSize - (i == kChunks - 1 ? 1000 : 0), 100 + i));
    whole += parts.back();
  }
  std::atomic<int> next{0}, completed{0}, bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // The atomic increment gives each k to one thread only, and a thread stops when it draws 24
      // or more.
      for (int k; (k = next++) < kChunks;) {
        // k = 0 gives chunk 24 and k = 23 gives chunk 1. parts counts from zero, hence idx - 1
        // below.
        const int idx = kChunks - k;  // last chunk first
        json r = chunk("par.bin", idx, kChunks, parts[idx - 1], {{"md5", Md5Hex(parts[idx - 1])}});
        // 200 means the file is finished and 100 that chunks are still missing; any other code is
        // counted as a failure.
        if (r["code"] == 200) ++completed;
        else if (r["code"] != 100) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);
  // Not exactly one: the test leaves room for several of the racing requests to be told that the
  // file is finished.
  EXPECT_GE(completed, 1);
  // Comparing digests keeps a failure message short; comparing the contents would print megabytes.
  EXPECT_EQ(Md5Hex(slurp(store() / "par.bin")), Md5Hex(whole));
  EXPECT_FALSE(fs::exists(work()));
}

// The key is judged from the head (or the form's fields before the file part): a refused upload is answered
// while its body has not been sent, which a server holding bodies whole would wait for.
TEST_F(HoistTest, KeyIsRefusedBeforeTheBodyArrives) {
  start(basic(), [](std::string& token, const zep::Request&) -> std::optional<std::string> {
    if (token != kToken) return std::string("HTTP/401 no");
    return std::nullopt;
  });
  const std::string b = testing::kBoundary;
  struct Case {
    const char* what;
    std::string target, type, start;
  };
  const Case cases[] = {
      {"octet-stream", "/up?t=bad&name=a.bin", "application/octet-stream", "abc"},
      {"multipart, key in the query", "/up?t=bad", MultipartType(), "--" + b + "\r\n"},
      {"multipart, key in the first field", "/up", MultipartType(),
       "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nbad\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(server_->Port());
    ASSERT_TRUE(conn.Send(head(c.target, c.type, 100u << 20) + c.start));
    json r = conn.Answer();
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["code"], 403);
    EXPECT_EQ(r["mesg"], "HTTP/401 no");
  }
  EXPECT_FALSE(fs::exists(work()));
}

// While one upload's body still arrives, its key's slot is taken: a second upload of the key is refused, and
// the first completes.
TEST_F(HoistTest, RateControlCountsUploadsWhoseBodyStillArrives) {
  Config c = basic();
  c.Conns = 1;
  start(c);
  const std::string content = Pattern(300000, 21);
  Conn first(server_->Port());
  ASSERT_TRUE(first.Send(head("/up?t=" + std::string(kToken) + "&name=f.bin&md5=" + Md5Hex(content),
                              "application/octet-stream", content.size()) +
                         content.substr(0, 1000)));
  // Its temporary file exists once its slot is taken.
  for (int i = 0; i < 3000 && tempFiles() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tempFiles(), 1);
  json second = chunk("g.bin", 1, 1, "abc");
  EXPECT_EQ(second["code"], 429);
  EXPECT_EQ(second["mesg"], "rate control: too many requests");
  EXPECT_EQ(chunk("g.bin", 1, 1, "abc", {}, "t=tok2")["code"], 200);
  ASSERT_TRUE(first.Send(content.substr(1000)));
  EXPECT_EQ(first.Answer()["code"], 200);
  EXPECT_EQ(slurp(store() / "f.bin"), content);
  EXPECT_EQ(chunk("g.bin", 1, 1, "abc")["code"], 200) << "the slot came back";
}

// Without a chunk cap a request may carry a whole large file: neither as a body nor as a form is it held in
// memory (the peak resident size of this process, server and client, grows by far less than the file).
TEST_F(HoistTest, ChunkContentIsNeverHeldInMemory) {
  Config c = basic();
  c.Limit = 1ll << 30;
  c.Chunk = 0;
  start(c);
  const std::size_t kPiece = 1u << 20, kPieces = 96;
  const std::string piece = Pattern(kPiece, 31);
  std::string digest;
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (std::size_t i = 0; i < kPieces; ++i) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) digest += {hex[d[i] >> 4], hex[d[i] & 15]};
  }
  const std::string b = testing::kBoundary;
  const std::string partHead = "--" + b + "\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\n" + digest +
                               "\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.bin\"\r\n\r\n";
  const std::string partTail = "\r\n--" + b + "--\r\n";
  for (bool form : {false, true}) {
    SCOPED_TRACE(form ? "multipart" : "octet-stream");
    if (!resetPeakRss() || peakRss() < 0) GTEST_SKIP() << "the kernel keeps no resettable peak";
    const long before = peakRss();
    Conn conn(server_->Port());
    const std::size_t size = kPiece * kPieces;
    if (form) {
      ASSERT_TRUE(conn.Send(head("/up?t=tok1", MultipartType(), partHead.size() + size + partTail.size()) + partHead));
    } else {
      ASSERT_TRUE(conn.Send(head("/up?t=tok1&name=m.bin&md5=" + digest, "application/octet-stream", size)));
    }
    for (std::size_t i = 0; i < kPieces; ++i) ASSERT_TRUE(conn.Send(piece));
    if (form) ASSERT_TRUE(conn.Send(partTail));
    json r = conn.Answer();
    EXPECT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(fs::file_size(store() / "m.bin"), size);
    EXPECT_LT(peakRss() - before, 24l << 20) << "of a " << (size >> 20) << " MiB upload";
    fs::remove(store() / "m.bin");
  }
}

// Copies of one chunk delivered at once each write a file of their own: none fails, none removes the chunks
// already there, and the upload completes.
TEST_F(HoistTest, CopiesOfOneChunkAtOnceNeverHarmTheUpload) {
  start(basic());
  const std::string c1 = Pattern(200000, 41), c2 = Pattern(200000, 42), c3 = Pattern(1000, 43);
  EXPECT_EQ(chunk("d.bin", 2, 3, c2)["code"], 100);
  const std::string target = "/up?t=" + std::string(kToken) + "&name=d.bin&idx=1&cnt=3";
  std::vector<std::unique_ptr<Conn>> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(std::make_unique<Conn>(server_->Port()));
    ASSERT_TRUE(copies.back()->Send(head(target, "application/octet-stream", c1.size()) + c1.substr(0, 150000)));
  }
  // Every copy is being written (each has its temporary file) before any ends.
  for (int i = 0; i < 3000 && tempFiles() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tempFiles(), 3);
  for (auto& c : copies) ASSERT_TRUE(c->Send(c1.substr(150000)));
  for (auto& c : copies) {
    json r = c->Answer();
    EXPECT_EQ(r["code"], 100) << r.dump();
    EXPECT_EQ(r["data"], "3");
  }
  EXPECT_EQ(tempFiles(), 0);
  EXPECT_EQ(chunk("d.bin", 3, 3, c3)["code"], 200);
  EXPECT_EQ(slurp(store() / "d.bin"), c1 + c2 + c3);
}

// Names the store cannot hold are refused before anything is written, and no answer names a server path.
TEST_F(HoistTest, NamesThatCannotBeStoredAreRefused) {
  start(basic());
  fs::create_directories(store() / "app");
  struct Case {
    std::string name;
    int cnt;
    std::string mesg;
  };
  const Case cases[] = {
      {std::string(243, 'n'), 1, "'name' is too long: 243 bytes, at most 242 can be stored as chunk 1 of 1"},
      {std::string(241, 'n'), 100, "'name' is too long: 241 bytes, at most 240 can be stored as chunk 1 of 100"},
      {std::string(300, 'n'), 1, "'name' is too long: 300 bytes, at most 242 can be stored as chunk 1 of 1"},
      {"app", 1, "'name' \"app\" is taken by a folder of the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    Client cl(server_->Port());
    auto raw = PostChunk(cl, "/up", "t=tok1", c.name, 1, c.cnt, "abc");
    EXPECT_EQ(raw.body.find(dir_), std::string::npos) << raw.body;
    json r = json::parse(raw.body, nullptr, false);
    EXPECT_EQ(r["code"], 400);
    EXPECT_EQ(r["mesg"], c.mesg);
  }
  EXPECT_EQ(chunk(std::string(242, 'n'), 1, 1, "abc")["code"], 200) << "the longest name that fits";
  EXPECT_TRUE(!fs::exists(work()) || fs::is_empty(work()));
}

// A merge that fails is logged with its cause; the client learns that it failed, not where.
TEST_F(HoistTest, MergeFailureIsLoggedWithItsCauseAndNamesNoPath) {
  start(basic());
  std::mutex mu;
  std::vector<std::string> lines;
  handler_->WithLogger([&](const std::string& format, const std::vector<zep::Arg>& args) {
    std::lock_guard lock(mu);
    lines.push_back(zep::Sprintf(format, std::span<const zep::Arg>(args.data(), args.size())));
  });
  fs::create_directories(store() / ".m.bin");  // the merge's partial file cannot be made
  Client cl(server_->Port());
  auto raw = PostChunk(cl, "/up", "t=tok1", "m.bin", 1, 1, "abc");
  EXPECT_EQ(raw.body.find(dir_), std::string::npos) << raw.body;
  json r = json::parse(raw.body, nullptr, false);
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["mesg"], "internal server error");
  EXPECT_EQ(r["data"], "merge failed");
  EXPECT_EQ(raw.body.find("Is a directory"), std::string::npos) << raw.body;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("merging m.bin failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
  }
  // Content that cannot be written at all (a file where the folder for incoming content belongs).
  fs::remove_all(fs::path(dir_) / "queue" / ".incoming");
  std::ofstream(fs::path(dir_) / "queue" / ".incoming") << "in the way";
  for (const char* type : {"octet-stream", "multipart"}) {
    SCOPED_TRACE(type);
    Client c2(server_->Port());
    raw = std::string(type) == "multipart"
              ? PostChunk(c2, "/up", "t=tok1", "n.bin", 1, 1, "abc")
              : c2.Do("POST", "/up?t=tok1&name=n.bin", {{"Content-Type", "application/octet-stream"}}, "abc");
    EXPECT_EQ(raw.body.find(dir_), std::string::npos) << raw.body;
    EXPECT_EQ(json::parse(raw.body, nullptr, false)["code"], 500) << raw.body;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find("mkdir"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace hoist

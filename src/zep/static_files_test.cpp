/*
 * Runs the static file handler against a real folder tree and checks status, headers and body
 * exactly as a client would see them. Each fixture test gets a fresh temporary tree, sends
 * requests through get() and reads the answer from a recording writer, so no server or socket is
 * involved. Expected values hang together: the 20-byte digits file, its fixed modification time
 * and the date literals in the conditional tests must change as one. The last two tests need no
 * tree and check the content type functions directly on names and bytes.
 */
#include "zep/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "act/act.h"

namespace {

namespace fs = std::filesystem;

// Records what a handler writes, including the headers as they were when the status went out.
struct RecordingWriter : zep::ResponseWriter {
  // The live headers, which a handler may still change after the status went out. Tests therefore
  // assert on sent, where such a late header is missing.
  zep::Headers header;
  zep::Headers sent;
  // 0 means that no status went out yet; WriteHeader uses it as its guard.
  int status = 0;
  std::string body;
  size_t writes = 0;
  size_t largestWrite = 0;

  zep::Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    // The first status wins. Later calls change neither the status nor the snapshot in sent, which
    // lets Write call this method every time.
    if (status != 0) return;
    status = code;
    sent = header;
  }
  void Write(std::string_view data) override {
    // A body written without a status implies 200; after an explicit status such as 206 this call
    // does nothing.
    WriteHeader(200);
    body += data;
    ++writes;
    largestWrite = std::max(largestWrite, data.size());
  }
  int Status() const override { return status; }
};

// Builds a request from a target as it stands in a request line. "/sub/inner?x=1&y" gives rawPath
// "/sub/inner" and query "x=1&y"; path holds the decoded form of rawPath.
zep::Request makeRequest(std::string rawPath, std::string method = "GET") {
  zep::Request r;
  r.method = std::move(method);
  auto q = rawPath.find('?');
  if (q != std::string::npos) {
    // The query has to be copied before resize cuts it off.
    r.query = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  r.rawPath = rawPath;
  r.target = rawPath;
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so does not
  // compile in a function that returns a request.
  EXPECT_TRUE(zep::PathUnescape(r.rawPath, r.path)) << rawPath;
  return r;
}

// All characters differ, so a wrong offset shows in the body: bytes 17 to 19 are "hij" and nothing
// else is.
constexpr std::string_view kDigits = "0123456789abcdefghij";  // 20 bytes
// Must name the same second as the time that SetUp gives digits.txt.
constexpr std::string_view kLastModified = "Sun, 13 Dec 2026 04:22:31 GMT";

// The served root is a subfolder of the temporary folder, which leaves room for a file that is
// outside the root and yet removed with the rest.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "zep_static_XXXXXX";
    fs::path base = fs::temp_directory_path() / tmpl;
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; b holds the real
    // name afterwards.
    std::string b = base.string();
    ASSERT_NE(::mkdtemp(b.data()), nullptr);
    top_ = b;
    root_ = top_ / "www";
    fs::create_directories(root_ / "sub" / "inner");
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "sp ace");
    put("index.html", "<h1>home</h1>");
    put("app.js", "let x = 1;");
    put("style.CSS", "p {}");
    // Text under an image name: the expected image/png shows that the extension decides before the
    // content does.
    put("logo.png", "not really a png");
    // Without an extension the type has to come from the content, here and for blob.
    put("notes", "plain words, ünïcode");
    // The length is given because the data starts with a NUL; without it the string would be
    // empty.
    put("blob", std::string("\x00\x01\x02 binary", 10));
    put("digits.txt", std::string(kDigits));
    put("docs/index.html", "<p>docs</p>");
    // These two names need escaping in a listing, in the link as well as in the text.
    put("sub/a&b.txt", "amp");
    put("sub/x<y>", "lt");
    std::ofstream(top_ / "outside.txt") << "secret";
    // A relative link target counts from the folder of the link, so this one leads to the file
    // just above the root.
    fs::create_symlink("../outside.txt", root_ / "leak");
    fs::create_symlink(top_, root_ / "leakdir");
    // The counterpart to the two links above: its target lies inside the root, so it is served.
    fs::create_symlink("digits.txt", root_ / "ok-link");
    fs::create_symlink("loop", root_ / "loop");

    // A fixed modification time with a fraction of a second, which Last-Modified drops.
    using namespace std::chrono;
    auto t = sys_days{year{2026} / December / 13} + 4h + 22min + 31s;
    // UTIME_OMIT leaves the access time alone; the second entry sets the modification time to half
    // a second past the full one.
    struct timespec times[2] = {{0, UTIME_OMIT}, {system_clock::to_time_t(t), 500000000}};
    // Has to come after digits.txt is written, since writing would set a new modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "digits.txt").c_str(), times, 0), 0);
  }
  // remove_all deletes symbolic links without following them, so leakdir, which points back to the
  // top folder, causes no recursion.
  void TearDown() override { fs::remove_all(top_); }

  // The parent folder must exist already, as ofstream creates none. The temporary stream closes at
  // the end of the statement, so the content is readable by the next request.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  // Each call builds its own handler and writer, so nothing carries over between requests of one
  // test. The target may hold a query.
  RecordingWriter get(const std::string& target, zep::Headers headers = {}, std::string method = "GET",
                      zep::FileServerOptions opts = {}) {
    zep::Request r = makeRequest(target, std::move(method));
    r.headers = std::move(headers);
    RecordingWriter w;
    zep::FileServer(root_.string(), opts)(w, r);
    return w;
  }

  fs::path top_, root_;
};

TEST_F(StaticFiles, ServesFilesWithTheirTypeAndLength) {
  struct Case {
    const char* path;
    const char* type;
    // A std::string and not a char pointer, since the blob body contains a NUL.
    std::string body;
  };
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "let x = 1;"},
      {"/style.CSS", "text/css; charset=utf-8", "p {}"},
      {"/logo.png", "image/png", "not really a png"},
      {"/notes", "text/plain; charset=utf-8", "plain words, ünïcode"},
      {"/blob", "application/octet-stream", std::string("\x00\x01\x02 binary", 10)},
      {"/docs/", "text/html; charset=utf-8", "<p>docs</p>"},
      {"/", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/ok-link", "text/plain; charset=utf-8", std::string(kDigits)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.type);
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.sent.Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(w.sent.Get("Last-Modified").empty());
    EXPECT_EQ(w.body, c.body);
  }
  // Only digits.txt has a fixed time; the other files carry the time of the test run, so the loop
  // just checks that the header is there.
  EXPECT_EQ(get("/digits.txt").sent.Get("Last-Modified"), kLastModified);
}

TEST_F(StaticFiles, RedirectsToCanonicalPaths) {
  // Needed for the "//x" case, as only an existing folder is redirected to its path with a slash.
  fs::create_directories(root_ / "x");
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/sub", "/sub/"},
      {"/sub/inner?x=1&y", "/sub/inner/?x=1&y"},
      {"/index.html", "/"},
      {"/docs/index.html?v=2", "/docs/?v=2"},
      {"/digits.txt/", "/digits.txt"},
      {"/sp%20ace", "/sp%20ace/"},
      {"//x", "/x/"},  // never "//x/", which would name another host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = get(c.target);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    // The link in the body is HTML-escaped while the header is not: "/sub/inner/?x=1&y" appears
    // with "&amp;" in the body.
    EXPECT_EQ(w.body, "<a href=\"" + zep::HTMLEscape(c.location) + "\">Moved Permanently</a>.\n\n");
  }
}

TEST_F(StaticFiles, FolderWithoutIndexIsListedEscaped) {
  auto w = get("/sub/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(w.body.size()));
  // Searched as one block, which also checks the sorting and that no other entry is listed.
  // Folders get a trailing slash. "x<y>" is percent-encoded in the link but HTML-escaped in the
  // text.
  const std::string links =
      "<pre>\n"
      "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
      "<a href=\"inner/\">inner/</a>\n"
      "<a href=\"x%3Cy%3E\">x&lt;y&gt;</a>\n"
      "</pre>\n";
  EXPECT_NE(w.body.find(links), std::string::npos) << w.body;
}

// A folder of uploaded files: an index.html is a file like any other, folders are listed only when asked
// for, and then without what the filter hides.
TEST_F(StaticFiles, IndexPagesAndListingsCanBeOff) {
  zep::FileServerOptions store;
  store.indexPages = false;
  store.listings = false;
  auto w = get("/docs/", {}, "GET", store);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body.find("docs"), std::string::npos);
  w = get("/docs/index.html", {}, "GET", store);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>docs</p>");
  EXPECT_EQ(get("/sub/", {}, "GET", store).status, 404);

  store.listings = true;
  // True shows an entry. The folder inner and the file "x<y>" are hidden, which leaves "a&b.txt".
  store.listed = [](std::string_view name, bool folder) { return !(folder && name == "inner") && name != "x<y>"; };
  w = get("/sub/", {}, "GET", store);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("a&amp;b.txt"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("inner"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("x&lt;y"), std::string::npos) << w.body;
  // With index pages off, a folder holding index.html is listed like any other, and the file
  // appears as an entry.
  EXPECT_NE(get("/docs/", {}, "GET", store).body.find("index.html</a>"), std::string::npos);
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  };
  // Against 20 bytes, "-3" starts at 20 - 3 = 17 and the end of "18-100" is cut to 19. A
  // well-formed range that selects nothing answers 416 with the file size, a malformed one 416
  // without it. "0-19,0-19" asks for 40 bytes, more than the file has, and gets the whole file.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes= 18-100", 206, "bytes 18-19/20", "ij"},
      {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=x-2", 416, "", "invalid range\n"},
      {"items=0-4", 200, "", std::string(kDigits)},        // unknown unit: ignored
      {"bytes=0-19,0-19", 200, "", std::string(kDigits)},  // more than the file: ignored
      {"bytes=", 200, "", std::string(kDigits)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    zep::Headers h;
    h.Set("Range", c.range);
    auto w = get("/digits.txt", h);
    EXPECT_EQ(w.status, c.status);
    // An empty expected value stands for a header that was not sent.
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.body, c.body);
    if (c.status != 416) {
      EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Found by fuzzing: a suffix range of an empty file answered 206 with "Content-Range: bytes 0--1/0".
TEST_F(StaticFiles, RangesOfAnEmptyFileAnswerItWhole) {
  put("empty.bin", "");
  // "bytes=-0" answers 416 for the 20-byte file but 200 here: with no bytes to select from, the
  // range is ignored.
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=-1,0-0", "bytes=-0"}) {
    SCOPED_TRACE(range);
    zep::Headers h;
    h.Set("Range", range);
    auto w = get("/empty.bin", h);
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.sent.Has("Content-Range"));
    EXPECT_EQ(w.sent.Get("Content-Length"), "0");
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(StaticFiles, SeveralRangesAnswerMultipart) {
  zep::Headers h;
  h.Set("Range", "bytes=0-1,5-6");
  auto w = get("/digits.txt", h);
  ASSERT_EQ(w.status, 206);
  const std::string ctype = w.sent.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Has to stop the test on failure, because substr below throws when the header is shorter than
  // the prefix.
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The server picks the boundary, so it is read from the header and then expected in the body.
  const std::string b = ctype.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  // The line break before each later boundary belongs to the delimiter, not to the part's data.
  // The closing boundary has two more dashes.
  const std::string want =
      "--" + b +
      "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
      "\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(w.sent.Has("Content-Range"));
}

// Each part costs a header, so very many small ranges would make the answer far larger than the file.
TEST_F(StaticFiles, VeryManyRangesGetTheWholeFile) {
  put("big.bin", std::string(100000, 'z'));
  for (int n : {100, 101, 16000}) {
    SCOPED_TRACE(n);
    std::string range = "bytes=0-0";
    // Single bytes, five apart. Even with 16000 ranges the last offset is 79995 and the sum is
    // 16000 bytes, both below the file size, so only the number of ranges can bring the whole
    // file. 100 and 101 sit on either side of the limit.
    for (int i = 1; i < n; ++i) range += "," + std::to_string(i * 5) + "-" + std::to_string(i * 5);
    zep::Headers h;
    h.Set("Range", range);
    auto w = get("/big.bin", h);
    if (n <= 100) {
      EXPECT_EQ(w.status, 206);
      EXPECT_LT(w.body.size(), 100000u);
    } else {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body.size(), 100000u);
    }
  }
}

TEST_F(StaticFiles, ConditionalRequests) {
  // Taken from a real answer, so the test does not depend on how the tag is formed.
  const std::string etag = get("/digits.txt").sent.Get("Etag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    const char* name;
    std::string value;
    int status;
  };
  // All three HTTP date forms are accepted, and a date that cannot be parsed is ignored.
  // If-None-Match compares weakly, so the tag matches with "W/" in front and within a list.
  const Case cases[] = {
      {"If-Modified-Since", "Sun, 13 Dec 2026 04:22:31 GMT", 304},  // sub-second part of the file ignored
      {"If-Modified-Since", "Sunday, 13-Dec-26 04:22:31 GMT", 304},
      {"If-Modified-Since", "Sun Dec 13 04:22:31 2026", 304},
      {"If-Modified-Since", "Sun, 13 Dec 2026 04:22:30 GMT", 200},
      {"If-Modified-Since", "yesterday", 200},
      {"If-None-Match", etag, 304},
      {"If-None-Match", "\"other\", W/" + etag, 304},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-Match", "\"other\"", 412},
      {"If-Match", etag, 200},
      {"If-Unmodified-Since", "Sun, 13 Dec 2026 04:22:30 GMT", 412},
      {"If-Unmodified-Since", "Sun, 13 Dec 2026 04:22:31 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    zep::Headers h;
    h.Set(c.name, c.value);
    auto w = get("/digits.txt", h);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent.Has("Content-Length"));
    } else {
      EXPECT_EQ(w.body, kDigits);
    }
  }

  // If-None-Match decides over If-Modified-Since.
  zep::Headers both;
  both.Set("If-None-Match", "\"other\"");
  // Alone this header would give 304, so the 200 shows that the tag that does not match has
  // decided.
  both.Set("If-Modified-Since", std::string(kLastModified));
  EXPECT_EQ(get("/digits.txt", both).status, 200);
}

TEST_F(StaticFiles, IfRangeKeepsTheRangeOnlyForTheSameFile) {
  struct Case {
    std::string ifRange;
    int status;
  };
  const std::string etag = get("/digits.txt").sent.Get("Etag");
  // With a validator that no longer matches, the whole file goes out as 200; a partial answer
  // would let the client join bytes of two different versions.
  const Case cases[] = {
      {etag, 206},
      {std::string(kLastModified), 206},
      {"\"stale\"", 200},
      {"Sat, 12 Dec 2026 04:22:31 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange);
    zep::Headers h;
    h.Set("Range", "bytes=0-1");
    h.Set("If-Range", c.ifRange);
    auto w = get("/digits.txt", h);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.status == 206 ? "01" : std::string(kDigits));
  }
}

TEST_F(StaticFiles, HeadSendsHeadersOnly) {
  auto w = get("/digits.txt", {}, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.Get("Content-Length"), "20");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "");

  zep::Headers h;
  h.Set("Range", "bytes=2-3");
  w = get("/digits.txt", h, "HEAD");
  EXPECT_EQ(w.status, 206);
  // The length is that of the selected range, not of the file, as a GET with this header would
  // send.
  EXPECT_EQ(w.sent.Get("Content-Length"), "2");
  EXPECT_EQ(w.body, "");

  w = get("/sub/", {}, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.sent.Get("Content-Length"), "0");
  EXPECT_EQ(w.body, "");
}

TEST_F(StaticFiles, NothingOutsideTheRoot) {
  struct Case {
    const char* target;
    int status;
  };
  // A link that leads out of the root gets the same answer as a name that does not exist, so the
  // reply does not tell them apart.
  const Case cases[] = {
      {"/../outside.txt", 404}, {"/%2e%2e/outside.txt", 404},  {"/sub/..%2F..%2Foutside.txt", 404},
      {"/sub%2Fa&b.txt", 404},  // an encoded slash is no separator
      {"/leak", 404},           {"/leakdir/outside.txt", 404}, {"/leakdir/", 404},
      {"/a%00b", 404},          {"/no-such-file", 404},        {"/digits.txt/more", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = get(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
    // "secret" is the content of outside.txt, the file that most of these targets try to reach.
    EXPECT_EQ(w.body.find("secret"), std::string::npos);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

TEST_F(StaticFiles, OtherFailuresAnswer500OrAreRaised) {
  auto w = get("/loop");  // a symbolic link to itself cannot be resolved
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
  EXPECT_THROW(get("/loop", {}, "GET", {.raiseErrors = true}), act::Error);
  // Not found is answered as usual even when other errors are raised.
  EXPECT_EQ(get("/gone", {}, "GET", {.raiseErrors = true}).status, 404);
}

TEST_F(StaticFiles, MissingPathsCanServeTheRootFolder) {
  const zep::FileServerOptions spa{.missingServesRoot = true};
  // The unknown path stands for the root folder, and a folder asked for without a trailing slash
  // is redirected first. The index page follows on the second request.
  auto w = get("/no/such/page", {}, "GET", spa);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/no/such/page/");

  w = get("/no/such/page/", {}, "GET", spa);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<h1>home</h1>");

  // A link out of the root counts as a missing path here too, so it ends at the home page and not
  // at the linked file.
  w = get("/leak/", {}, "GET", spa);
  EXPECT_EQ(w.body, "<h1>home</h1>");

  w = get("/app.js", {}, "GET", spa);
  EXPECT_EQ(w.body, "let x = 1;");
}

TEST_F(StaticFiles, LargeFilesGoOutInPieces) {
  std::string big(200 * 1024 + 7, '\0');
  // The pattern repeats every 26 bytes, which does not divide 64 KiB, so a repeated or swapped
  // piece would change the body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  put("fw.img", big);
  auto w = get("/fw.img");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(w.body, big);
  // 204807 bytes in pieces of at most 65536 need at least four writes.
  EXPECT_GE(w.writes, 4u);
  EXPECT_LE(w.largestWrite, 64u * 1024);

  zep::Headers h;
  // Starts inside the second 64 KiB block, so the range does not begin at a multiple of the piece
  // size.
  h.Set("Range", "bytes=100000-");
  w = get("/fw.img", h);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, big.substr(100000));
}

TEST_F(StaticFiles, ServeFileFollowsTheRequestPath) {
  struct Case {
    const char* target;
    std::string fsPath;
    int status;
    const char* location;
    std::string body;
  };
  // The request path decides redirects and refusals, fsPath what is served. "/digits.txt/" is
  // answered with 200 here, while FileServer redirects it. "/a/../b" is refused although its
  // fsPath names an existing file.
  const Case cases[] = {
      {"/download", (root_ / "digits.txt").string(), 200, "", std::string(kDigits)},
      {"/digits.txt/", (root_ / "digits.txt").string(), 200, "", std::string(kDigits)},
      {"/console", root_.string(), 301, "/console/", "<a href=\"/console/\">Moved Permanently</a>.\n\n"},
      {"/console/", root_.string(), 200, "", "<h1>home</h1>"},
      {"/console/index.html", root_.string(), 301, "/console/", "<a href=\"/console/\">Moved Permanently</a>.\n\n"},
      {"/a/../b", (root_ / "digits.txt").string(), 400, "", "invalid URL path\n"},
      {"/x", (root_ / "missing").string(), 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    zep::Request r = makeRequest(c.target);
    RecordingWriter w;
    zep::ServeFile(w, r, c.fsPath);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(ContentTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Only the part after the last dot counts, so "archive.tar.gz" is looked up by "gz". A dot in a
  // folder name makes no extension, and neither does one at the end.
  const Case cases[] = {
      {"a/b/APP.JS", "text/javascript; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"pkg.apk", "application/vnd.android.package-archive"},
      {"archive.tar.gz", "application/gzip"},
      {"noext", ""},
      {"dir.d/file", ""},
      {"trailing.", ""},
      {"x.unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zep::TypeByExtension(c.name), c.want);
  }
}

TEST(ContentTypes, Sniffing) {
  struct Case {
    const char* what;
    std::string data;
    const char* want;
  };
  // 511 letters and one lead byte fill the 512-byte window exactly. A character cut there may go
  // on in the file, so the data still counts as text; in the shorter "abc\xe4\xb8" the data itself
  // ends, which makes it invalid.
  std::string cut(511, 'a');
  cut += "\xe4";  // the first byte of a three-byte character, cut by the window
  // The gzip literal ends at its NUL, so three bytes are enough for that signature. The control
  // bytes entry gives its length to keep the NUL.
  const Case cases[] = {
      {"doctype", "  \n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"tag", "<p>x</p>", "text/html; charset=utf-8"},
      {"not a tag", "<pre-formatted text", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"gzip", "\x1f\x8b\x08\x00", "application/x-gzip"},
      {"utf-8 text", "héllo\tworld\r\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"control bytes", std::string("ab\x00\x01", 4), "application/octet-stream"},
      {"invalid utf-8", "abc\xff", "application/octet-stream"},
      {"truncated at the end of a short file", "abc\xe4\xb8", "application/octet-stream"},
      {"cut by the window", cut, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zep::DetectContentType(c.data), c.want);
  }
}

}  // namespace

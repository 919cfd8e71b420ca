/*
 * Exercises the logger from single blocks up to process end. Plain tests format a LogItem directly
 * or through show(); fixture tests install a Capture handler that fixes the time, so whole blocks
 * can be compared with literal text. The file tests install a FileHandler on a temporary folder
 * and must flush, close or wait for housekeeping before they read it, because records are buffered
 * and rotated files are compressed on another thread. Time zone, current handler and debug flag
 * are process-wide, so tests set them before logging. Crash and permission cases run in child
 * processes whose output and exit state the parent checks.
 */
#include "lum/lum.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "act/act.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// 12:00:05.250 on 1 May 2026 in a zone eight hours east of UTC.
const system_clock::time_point kWhen = sys_days{2026y / 5 / 1} + 4h + 5s + 250ms;
// An array rather than a pointer, so that sizeof kStamp - 1 gives the prefix length of 28
// characters. The text is 04:00:05.250 UTC shifted by the eight hours of the test zone.
const char kStamp[] = "- 20260501_120005.250+0800: ";

// POSIX zone strings count westward, so "<+08>-8" lies eight hours east of UTC. tzset makes the C
// library take up the changed variable at once.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// A file that cannot be opened reads as empty text, which lets callers poll for a file that does
// not exist yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzread returns 0 at the end and a negative number on an error, and both stop the loop. A file
// that cannot be opened yields a marker text, so the failed comparison names the path.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// Directory iteration has no defined order, so the names are sorted to compare with literal lists.
// It does not descend: a subfolder shows up as one name.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Owns a fresh folder for one test and removes it with everything inside when the test's scope
// ends, including after a failed ASSERT that returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::path(::testing::TempDir()) / "lum_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// Keeps what a handler receives, stamped with the fixed time so blocks can be compared whole.
class Capture : public lum::Handler {
 public:
  // Modifies the record itself, then formats it. It must not hold the item's write lock while
  // doing so: Format takes the read lock and would wait for its own caller forever.
  void Emit(lum::LogItem& item) override {
    // Several threads may log at once. Tests read the vectors without this mutex, so they do so
    // after their logging threads have been joined.
    std::lock_guard lock(mu);
    const lum::AttrValue* b = item.Attr.Find("basename");
    // The text is copied before Erase, since removing the item ends the life of what b points to.
    // A record without a base name is kept as "", so that bases stays in step with blocks.
    bases.push_back(b && b->text() ? *b->text() : "");
    item.Attr.Erase("basename");
    callstacks.push_back(item.Attr.Find("callstack") && item.Attr.Find("callstack")->lines()
                             ? *item.Attr.Find("callstack")->lines()
                             : std::vector<std::string>{});
    // The real time is replaced, so every captured block starts with kStamp as long as the zone is
    // "<+08>-8".
    item.When = kWhen;
    std::string block;
    item.Format(block);
    blocks.push_back(block);
  }
  std::mutex mu;
  std::vector<std::string> blocks;
  std::vector<std::string> bases;
  std::vector<std::vector<std::string>> callstacks;
};

// Starts each test with debug off, call-stack level 0 and an empty Capture. TearDown installs a
// handler again, so a test's own handler does not stay current for the next test.
class LumTest : public ::testing::Test {
 protected:
  void SetUp() override { install(lum::LogConfig{}); }
  void TearDown() override { lum::InitLogging(lum::LogConfig{}); }
  // Starts logging with cfg (no folder) and catches what is logged.
  void install(lum::LogConfig cfg) {
    // The order matters: InitLogging sets up a handler of its own, so the capture has to be
    // installed after it.
    setZone("<+08>-8");
    lum::InitLogging(cfg);
    // A new Capture for each call means that a test which reinstalls with another configuration
    // counts its blocks from 0 again.
    cap = std::make_shared<Capture>();
    lum::SetHandler(cap);
  }
  std::shared_ptr<Capture> cap;
};

// The attribute line(s) a value is written as.
template <typename T>
std::string show(const T& v) {
  // The message stays empty, so the first line holds just the time stamp and is cut off at the
  // first newline. A pointer or reference value is rendered by Format further down, so its target
  // has to live until show returns; a caller's temporaries do.
  lum::Option o = lum::WithAttrs("v", v);
  lum::LogItem item;
  item.Attr = o.attrs;
  std::string block;
  item.Format(block);
  return block.substr(block.find('\n') + 1);
}

struct Point {
  int x, y;
};
// Stands in Point's own namespace so that argument-dependent lookup finds it from inside lum. That
// makes Point satisfy StreamOnly, and Value stores the address together with streamInto<Point>.
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.x << ", " << p.y << ")";
}
// A scoped enum has no stream operator, so it counts as PlainEnum and is written as its underlying
// integer.
enum class Color { kRed = 2 };

// The got text is computed while the table is being built, before the first comparison runs, so
// the zone must be set before the table.
struct ShowCase {
  const char* what;
  std::string got;
  std::string want;
};

// -------------------------------------------------------------------------------------------------------

TEST(Block, FormatWithZones) {
  // One instant seen in three zones: 04:00:05.250 UTC is 12:00:05 at +0800 and 00:30:05 at -0330.
  // A zero offset is written as Z instead of +0000.
  struct Case {
    const char* tz;
    const char* first;
  } cases[] = {
      {"<+08>-8", "- 20260501_120005.250+0800: fetching\n"},
      {"UTC0", "- 20260501_040005.250Z: fetching\n"},
      {"<-0330>3:30", "- 20260501_003005.250-0330: fetching\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setZone(c.tz);
    lum::LogItem item;
    item.When = kWhen;
    item.Mesg = "fetching";
    // The attributes are given in reverse order, so the expected block also shows that they are
    // written sorted by name.
    item.Attr = lum::WithAttrs("ver", "1.2.0", "count", 3).attrs;
    std::string block;
    item.Format(block);
    EXPECT_EQ(block, std::string(c.first) + "  count: 3\n  ver: 1.2.0\n");
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow.
  setZone("<+08>-8");
}

TEST(Block, MessageListsBytesAndCallStack) {
  setZone("<+08>-8");
  lum::LogItem item;
  // 5.250 s plus 0.999999 s is 6.249999 s, expected as 06.249; rounding would show 06.250.
  item.When = kWhen + 999999us;  // milliseconds are cut, not rounded
  // Two lines remain: the carriage return and the trailing blanks go, and the final newline adds
  // no empty line. A message of more than one line is written as "|" followed by indented lines.
  item.Mesg = "first\r\nsecond  \n";
  // Twenty bytes fill one dump row of 16 and leave 4 for the row at offset 00000010. The last byte
  // is not printable and appears as a dot.
  const std::string data = "0123456789abcdefXYZ\x01";
  // Names sort by byte value: B is 0x42, _ is 0x5F and b is 0x62. An empty byte value still gets
  // its "|" but no rows.
  item.Attr =
      lum::WithAttrs("b", lum::Bytes{{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}}, "B",
                     "upper", "_", "under", "empty", std::vector<std::uint8_t>{})
          .attrs;
  // By name callstack would come before empty and z; it is expected last, and in list form rather
  // than as a "|" block like the ordinary lines of z.
  item.Attr.Set("callstack", lum::AttrValue{lum::AttrValue::Lines{"(a.cpp:1) f()", "(b.cpp:2) g()"}});
  item.Attr.Set("z", lum::AttrValue{lum::AttrValue::Lines{"l1", "l2"}});
  std::string block;
  item.Format(block);
  EXPECT_EQ(block,
            "- 20260501_120006.249+0800: |\n"
            "  first\n"
            "  second\n"
            "  B: upper\n"
            "  _: under\n"
            "  b: |\n"
            "    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "    00000010  58 59 5a 01                                       |XYZ.|\n"
            "  empty: |\n"
            "  z: |\n"
            "    l1\n"
            "    l2\n"
            "  callstack:\n"
            "  - (a.cpp:1) f()\n"
            "  - (b.cpp:2) g()\n");
}

TEST(Block, FlushWritesToDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  lum::LogItem item;
  item.When = kWhen;
  item.Mesg = "m";
  // An error_code converts to false on success. The block is far smaller than a pipe's capacity,
  // so the write returns although nobody is reading yet.
  EXPECT_FALSE(item.Flush(fds[1]));
  ::close(fds[1]);
  char buf[128];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  // The first 28 characters are the time stamp with a numeric offset, as long as kStamp. Its value
  // is the current content of When, so the comparison starts behind it.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(28), "m\n");
  EXPECT_TRUE(item.Flush(-1));  // a write error is returned
}

TEST(Values, Rendering) {
  // Must precede the table, whose time rows are rendered while it is initialised.
  setZone("<+08>-8");
  int target = 1;
  // Typed as int*, so the pointer constructor is chosen and renderTarget writes "<nil>"; an
  // untyped pointer would go to the address form.
  int* nothing = nullptr;
  std::string text = "referenced";
  // The hexadecimal column of a dump row is 48 characters plus 2 blanks. "00 41" takes 5 of these
  // 50, which leaves the 45 blanks in the expected text.
  const std::uint8_t raw[] = {0x00, 0x41};
  // Neighbouring rows mark where the form changes: 123456 stays plain while 1e6 gets an exponent,
  // int8_t and uint8_t are numbers while char is text, and durations below a second switch to ms,
  // µs or ns. 16:00 UTC falls on midnight of the next day at +08:00. A float is widened to double
  // first, hence the extra digits of 0.1f.
  ShowCase cases[] = {
      {"nil", show(nullptr), "  v: <nil>\n"},
      {"null text", show(static_cast<const char*>(nullptr)), "  v: <nil>\n"},
      {"int", show(-42), "  v: -42\n"},
      {"int64 min", show(std::numeric_limits<std::int64_t>::min()), "  v: -9223372036854775808\n"},
      {"uint64 max", show(std::numeric_limits<std::uint64_t>::max()), "  v: 18446744073709551615\n"},
      {"int8", show(std::int8_t{-5}), "  v: -5\n"},
      {"uint8", show(std::uint8_t{200}), "  v: 200\n"},
      {"char", show('x'), "  v: x\n"},
      {"double", show(1.5), "  v: 1.5\n"},
      {"third", show(1 / 3.0), "  v: 0.3333333333333333\n"},
      {"large plain", show(123456.0), "  v: 123456\n"},
      {"million", show(1e6), "  v: 1e+06\n"},
      {"large", show(1.234567e21), "  v: 1.234567e+21\n"},
      {"small plain", show(0.0001), "  v: 0.0001\n"},
      {"small", show(2.5e-7), "  v: 2.5e-07\n"},
      {"negative zero", show(-0.0), "  v: -0\n"},
      {"nan", show(std::nan("")), "  v: NaN\n"},
      {"inf", show(-HUGE_VAL), "  v: -Inf\n"},
      {"float widened", show(0.1f), "  v: 0.10000000149011612\n"},
      {"complex", show(std::complex<double>(1, 2)), "  v: (1+2i)\n"},
      {"complex neg", show(std::complex<double>(1.5, -0.5)), "  v: (1.5-0.5i)\n"},
      {"complex nan", show(std::complex<double>(0, std::nan(""))), "  v: (0+NaNi)\n"},
      {"complex float", show(std::complex<float>(0.5f, 0.1f)), "  v: (0.5+0.10000000149011612i)\n"},
      {"bool", show(true), "  v: true\n"},
      {"time", show(kWhen), "  v: 2026-05-01T12:00:05.25+08:00\n"},
      {"time whole", show(sys_days{2026y / 5 / 1} + 16h), "  v: 2026-05-02T00:00:00+08:00\n"},
      {"time nanos", show(sys_days{2026y / 5 / 1} + 1ns), "  v: 2026-05-01T08:00:00.000000001+08:00\n"},
      {"duration", show(1h + 2min + 3500ms), "  v: 1h2m3.5s\n"},
      {"duration zero", show(0s), "  v: 0s\n"},
      {"duration ms", show(1500us), "  v: 1.5ms\n"},
      {"duration us", show(1us), "  v: 1\xC2\xB5s\n"},
      {"duration ns", show(999ns), "  v: 999ns\n"},
      {"duration neg", show(-90s), "  v: -1m30s\n"},
      {"duration min", show(2min), "  v: 2m0s\n"},
      {"duration hour", show(1h), "  v: 1h0m0s\n"},
      {"hex8", show(lum::Hex8{0xA}), "  v: 0a\n"},
      {"hex16", show(lum::Hex16{0xFF}), "  v: 00ff\n"},
      {"hex32", show(lum::Hex32{0xDEADBEEF}), "  v: deadbeef\n"},
      {"hex64", show(lum::Hex64{1}), "  v: 0000000000000001\n"},
      {"uintptr", show(lum::Uintptr{0x1234}), "  v: 0000000000001234\n"},
      {"bytes span", show(std::span<const std::uint8_t>(raw)),
       "  v: |\n    00000000  00 41" + std::string(45, ' ') + "|.A|\n"},
      {"error", show(act::Error("boom")), "  v: boom\n"},
      {"std error", show(std::runtime_error("line1\nline2")), "  v: |\n    line1\n    line2\n"},
      {"error code", show(std::make_error_code(std::errc::no_such_file_or_directory)),
       "  v: No such file or directory\n"},
      {"null pointer", show(nothing), "  v: <nil>\n"},
      {"pointer to text", show(&text), "  v: referenced\n"},
      {"reference", show(std::cref(target)), "  v: 1\n"},
      {"streamable", show(Point{1, 2}), "  v: (1, 2)\n"},
      {"enum", show(Color::kRed), "  v: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Values, TextCleaning) {
  // Tabs and other space characters become one blank each, so "\v\f" gives two. CR, LF and CRLF
  // each end a line, control and format characters vanish, and an invalid byte becomes U+FFFD.
  // Some literals are split after a hexadecimal escape because a following b, c or d would be read
  // as part of it.
  ShowCase cases[] = {
      {"tab", show("a\tb"), "  v: a b\n"},
      {"trailing", show("trail \t\r\n\r\n"), "  v: trail\n"},
      {"leading kept", show("  lead"), "  v:   lead\n"},
      {"crlf", show("x\r\ny"), "  v: |\n    x\n    y\n"},
      {"lone cr", show("x\ry"), "  v: |\n    x\n    y\n"},
      {"empty line kept", show("x\n\ny"), "  v: |\n    x\n    \n    y\n"},
      {"controls dropped",
       show("a\x01\x7f"
            "b"),
       "  v: ab\n"},
      {"other space",
       show("a\v\fb\xC2\xA0"
            "c\xE3\x80\x80"
            "d"),
       "  v: a  b c d\n"},
      {"format char dropped", show("zero\xE2\x80\x8Bwidth"), "  v: zerowidth\n"},
      {"unicode kept", show("caf\xC3\xA9 \xE4\xB8\xAD"), "  v: caf\xC3\xA9 \xE4\xB8\xAD\n"},
      {"invalid utf8", show("bad\xFFx"), "  v: bad\xEF\xBF\xBDx\n"},
      {"line separator",
       show("a\xE2\x80\xA8"
            "b"),
       "  v: a b\n"},
      {"empty", show(""), "  v: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Text is scanned several bytes at a time: a byte that needs handling must be found at every offset.
TEST(Values, CleaningFindsSpecialBytesAtAnyOffset) {
  const std::string base = "abcdefghijklmnopqrst";
  // The blank (0x20) and the tilde (0x7E) are the printable neighbours of 0x1F and 0x7F; they must
  // pass unchanged, which pins both ends of the control ranges.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x01", ""},
      {"\x1f", ""},
      {"\x7f", ""},
      {"\t", " "},
      {" ", " "},
      {"~", "~"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Stops before the end of base: a blank or tab in last place would be trimmed as trailing
    // space and not match c.out.
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
      SCOPED_TRACE(testing::Message()
                   << "byte " << static_cast<int>(static_cast<unsigned char>(c.in[0])) << " at " << pos);
      std::string in = base.substr(0, pos) + c.in + base.substr(pos);
      EXPECT_EQ(show(in), "  v: " + base.substr(0, pos) + c.out + base.substr(pos) + "\n");
    }
  }
}

TEST(Values, ReferenceRenderedAtWriting) {
  int counter = 1;
  lum::LogItem item;
  // A pointer is stored as a Ref, an address plus a render function, so no number is read here.
  // The change to 7 on the next line is therefore what Format writes.
  item.Attr = lum::WithAttrs("n", &counter).attrs;
  counter = 7;
  std::string block;
  item.Format(block);
  EXPECT_NE(block.find("  n: 7\n"), std::string::npos) << block;
}

// -------------------------------------------------------------------------------------------------------

TEST_F(LumTest, RecordMaking) {
  std::vector<std::uint8_t> bytes{0xde, 0xad};
  int n = 5;
  // The log calls are stored as functions so that each runs after its own clear. Reading the pairs
  // stops at the first name that is not text: in "a", 1, 2, 3 the 2 becomes !BADKEY and the 3 is
  // ignored. A value used by a placeholder leaves the attribute list. A reference is not
  // substituted: {{r}} stays in the message, and no r line is expected either.
  struct Case {
    const char* what;
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {"pairs", [] { lum::Log("fetching", "count", 3, "ver", "1.2.0"); },
       "fetching\n  count: 3\n  ver: 1.2.0\n"},
      {"bad key", [] { lum::Log("m", "a", 1, 2, 3); }, "m\n  !BADKEY: \n  a: 1\n"},
      {"bad key first", [] { lum::Log("m", 1.5, "a", "b"); }, "m\n  !BADKEY: \n"},
      {"single argument", [] { lum::Log("m", "a"); }, "m\n"},
      {"name without value", [] { lum::Log("m", "a", 1, "b"); }, "m\n  a: 1\n"},
      {"later wins", [] { lum::Log("m", "a", 1, "a", 2); }, "m\n  a: 2\n"},
      {"placeholder", [] { lum::Log("hello {{who}}", "who", "world"); }, "hello world\n"},
      {"placeholder twice", [] { lum::Log("{{w}} and {{w}}", "w", "x", "k", 1); }, "x and x\n  k: 1\n"},
      {"placeholder kinds",
       [&] {
         lum::Log("{{a}}|{{b}}|{{n}}|{{r}}|{{missing}}|{{ bad}}", "a", "l1\nl2", "b", bytes, "n", 5, "r", &n);
       },
       "|\n  l1\n  l2|dead|5|{{r}}|{{missing}}|{{ bad}}\n"},
      {"placeholder braces", [] { lum::Log("{{{x}}}", "x", "1"); }, "{1}\n"},
      {"multi-line value", [] { lum::Log("m", "v", "one\r\ntwo\n"); }, "m\n  v: |\n    one\n    two\n"},
      {"multi-line message", [] { lum::Log("a\nb"); }, "|\n  a\n  b\n"},
      {"sorted by bytes", [] { lum::Log("m", "b", 1, "a", 2, "B", 3, "_", 4); },
       "m\n  B: 3\n  _: 4\n  a: 2\n  b: 1\n"},
      {"trace removed", [] { lum::Log("m", "trace", "x", "k", "v"); }, "m\n  k: v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap->blocks.clear();
    c.log();
    // A fatal check, because the next line indexes the vector.
    ASSERT_EQ(cap->blocks.size(), 1u);
    EXPECT_EQ(cap->blocks[0], kStamp + c.want);
  }
}

TEST_F(LumTest, PlaceholderFoundAtAnyOffset) {
  const std::string base = "abcdefghijklmnopqrst";
  // Includes the position behind the last letter. At pos 3 the message is "abc{x{{w}}defg..." and
  // the result "abc{xWdefg...".
  for (std::size_t pos = 0; pos <= base.size(); ++pos) {
    SCOPED_TRACE(pos);
    cap->blocks.clear();
    // A lone brace just before is not a placeholder and must not hide the one after it.
    lum::Log(base.substr(0, pos) + "{x{{w}}" + base.substr(pos), "w", "W");
    ASSERT_EQ(cap->blocks.size(), 1u);
    EXPECT_EQ(cap->blocks[0], kStamp + base.substr(0, pos) + "{xW" + base.substr(pos) + "\n");
  }
}

TEST_F(LumTest, DbgOnlyWithDebug) {
  lum::Dbg("hidden");
  EXPECT_TRUE(cap->blocks.empty());
  install(lum::LogConfig{.Debug = true});
  lum::Dbg("shown", "k", 1);
  ASSERT_EQ(cap->blocks.size(), 1u);
  EXPECT_EQ(cap->blocks[0], std::string(kStamp) + "shown\n  k: 1\n");
}

TEST_F(LumTest, LoggerPresets) {
  // The base name goes in with blanks on both sides, to show below which of them is already gone
  // when a handler receives the record.
  auto fw = lum::NewLogger(lum::WithBaseName(" fwmgr "), lum::WithAttrs("k", "preset", "z", 1));
  // The call's k replaces the preset in this record only; the third record shows the preset value
  // again.
  fw("first", "k", "call");
  fw("{{k}}");  // a placeholder takes the preset out of this record only
  fw("third");
  auto plain = lum::NewLogger();
  plain("plain");
  ASSERT_EQ(cap->blocks.size(), 4u);
  EXPECT_EQ(cap->blocks[0], std::string(kStamp) + "first\n  k: call\n  z: 1\n");
  EXPECT_EQ(cap->blocks[1], std::string(kStamp) + "preset\n  z: 1\n");
  EXPECT_EQ(cap->blocks[2], std::string(kStamp) + "third\n  k: preset\n  z: 1\n");
  // Text is cleaned when the option is made (trailing blanks go); the handler trims the rest.
  EXPECT_EQ(cap->bases, (std::vector<std::string>{" fwmgr", " fwmgr", " fwmgr", ""}));
}

// Passes the level as the trace attribute, which controls the call stack and is then taken out of
// the record. noinline gives the function a frame whose name the test can look for.
[[gnu::noinline]] void callerOfLog(const char* trace) {
  lum::Log("m", "trace", trace);
  asm volatile("");  // keeps this frame a real caller rather than a tail call
}

// The counterpart for Logger, where the level comes from the presets or the configuration instead
// of an argument.
[[gnu::noinline]] void callerOfLogger(const lum::Logger& logger) {
  logger("m");
  asm volatile("");
}

// Frames read "(file:line) function". The first pattern finds a function that starts with the
// namespace, the second a template instance, whose printed name begins with its return type. A
// parameter such as "(lum::Logger const&)" follows a parenthesis without a blank, so
// callerOfLogger does not match.
bool mentionsLogger(const std::vector<std::string>& frames) {
  for (const auto& f : frames) {
    if (f.find(") lum::") != std::string::npos || f.find(" lum::Log") != std::string::npos) return true;
  }
  return false;
}

TEST_F(LumTest, CallStackLevels) {
  callerOfLog("2");  // configured level is 0
  callerOfLog("1");
  callerOfLog("0");
  callerOfLog("3");  // not a level: ignored
  ASSERT_EQ(cap->callstacks.size(), 4u);

  // Refers into the current Capture, so it must not be used after the install call further down
  // has replaced cap.
  const auto& full = cap->callstacks[0];
  // At least callerOfLog and the test body. The nearest caller comes first, and the logger's own
  // frames are left out.
  ASSERT_GE(full.size(), 2u);
  EXPECT_NE(full[0].find("callerOfLog"), std::string::npos) << full[0];
  EXPECT_TRUE(full[0].starts_with("(") && full[0].find(".cpp:") != std::string::npos) << full[0];
  EXPECT_FALSE(mentionsLogger(full));
  EXPECT_NE(cap->blocks[0].find("  callstack:\n  - ("), std::string::npos);
  EXPECT_EQ(cap->blocks[0].find("trace"), std::string::npos);

  ASSERT_EQ(cap->callstacks[1].size(), 1u);
  EXPECT_NE(cap->callstacks[1][0].find("callerOfLog"), std::string::npos);
  EXPECT_TRUE(cap->callstacks[2].empty());
  EXPECT_TRUE(cap->callstacks[3].empty());
  EXPECT_EQ(cap->blocks[3], std::string(kStamp) + "m\n");

  // A configured level above 2 is lowered to 2, whereas the attribute value "3" above was ignored
  // and the configured level 0 stayed in force.
  install(lum::LogConfig{.Trace = 7});  // counts as 2
  callerOfLogger(lum::NewLogger());
  // The preset level wins over the configured one: one frame instead of the full stack.
  callerOfLogger(lum::NewLogger(lum::WithCallStack(1)));
  ASSERT_EQ(cap->callstacks.size(), 2u);
  EXPECT_GE(cap->callstacks[0].size(), 2u);
  EXPECT_FALSE(mentionsLogger(cap->callstacks[0]));
  ASSERT_EQ(cap->callstacks[1].size(), 1u);
  EXPECT_NE(cap->callstacks[1][0].find("callerOfLogger"), std::string::npos) << cap->callstacks[1][0];
}

TEST_F(LumTest, WriterSplitsLinesAndBuffersTheRest) {
  auto w = lum::NewWriter(lum::WithAttrs("who", "world"));
  // 18 bytes are 13 for "hello {{who}}", one newline and 4 for "part". The count includes the
  // unfinished part, which waits in the buffer.
  EXPECT_EQ(w->Write("hello {{who}}\npart"), 18u);
  EXPECT_EQ(cap->blocks.size(), 1u);
  EXPECT_EQ(w->Write("ial"), 3u);
  EXPECT_EQ(cap->blocks.size(), 1u);
  // Ends three lines: the waiting "partial {{who}}", an empty one and "last". With the first write
  // that makes four records; the empty line counts as a record too.
  w->Write(" {{who}}\r\n\nlast\n");
  ASSERT_EQ(cap->blocks.size(), 4u);
  EXPECT_EQ(cap->blocks[0], std::string(kStamp) + "hello world\n");
  EXPECT_EQ(cap->blocks[1], std::string(kStamp) + "partial world\n");  // presets intact for later lines
  EXPECT_EQ(cap->blocks[2], std::string(kStamp) + "\n  who: world\n");
  EXPECT_EQ(cap->blocks[3], std::string(kStamp) + "last\n  who: world\n");
}

TEST_F(LumTest, WriterDebugMode) {
  auto w = lum::NewWriter(lum::WithWriterDebugMode(true));
  // A dropped line still reports its full 8 bytes, so a caller does not take it for a short write.
  EXPECT_EQ(w->Write("dropped\n"), 8u);
  EXPECT_TRUE(cap->blocks.empty());
  // The writer was made while debug was off and starts recording now, so the flag is consulted at
  // each write and not fixed at creation.
  install(lum::LogConfig{.Debug = true});
  w->Write("kept\n");
  ASSERT_EQ(cap->blocks.size(), 1u);
  EXPECT_EQ(cap->blocks[0], std::string(kStamp) + "kept\n");
}

TEST_F(LumTest, WriterSerialisesConcurrentCallers) {
  auto w = lum::NewWriter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes its own copy while the threads run.
    threads.emplace_back([&, t] {
      std::string line = "thread" + std::to_string(t) + "\n";
      for (int i = 0; i < 200; ++i) w->Write(line);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(cap->blocks.size(), 800u);
  for (const auto& b : cap->blocks) {
    // A message of 7 characters plus a newline follows the 28 of the stamp, 36 in all. Two lines
    // mixed together would give another length.
    ASSERT_TRUE(b.size() == sizeof kStamp - 1 + 8 && b.ends_with("\n")) << b;
  }
}

TEST_F(LumTest, ActChannelLinesBecomeRecords) {
  lum::InstallActChannel();
  act::SetVerbosity(2);
  act::Catch([] { throw act::Error("caught"); });
  // The settings of act outlive the test, so they are reset before the checks, which may return
  // early.
  act::SetVerbosity(1);
  act::SetLogChannel(nullptr);
  ASSERT_GE(cap->blocks.size(), 2u);
  EXPECT_EQ(cap->blocks[0], std::string(kStamp) + "caught\n");
  // The channel is a line writer, so what follows the error text arrives as further records, one
  // per line; the second starts like a call-stack entry.
  EXPECT_TRUE(cap->blocks[1].starts_with(std::string(kStamp) + "- (")) << cap->blocks[1];
}

// -------------------------------------------------------------------------------------------------------
// Files.

TEST_F(LumTest, FileHandlerWritesPerBaseName) {
  TempDir dir;
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 0, 0);
  lum::SetHandler(h);
  lum::Log("one", "basename", "sub/api", "k", 1);
  lum::Log("two");
  // Blanks around a base name are trimmed, so this record goes to the same file as the first. The
  // slash puts that file into a subfolder, made on demand.
  lum::Log("three", "basename", " sub/api ");
  // Writes out the waiting records; without it the files could still be incomplete when read.
  h->Close();
  std::string api = readFile(dir / "sub/api");
  // The closing "- " is the start of the next record, so this also checks that the blocks follow
  // each other without a gap.
  EXPECT_NE(api.find(": one\n  k: 1\n- "), std::string::npos) << api;
  EXPECT_NE(api.find(": three\n"), std::string::npos);
  EXPECT_EQ(api.find("basename"), std::string::npos);
  EXPECT_NE(readFile(dir / "log").find(": two\n"), std::string::npos);
}

TEST_F(LumTest, OpenFailureIsReportedAndRecordDropped) {
  TempDir dir;
  // A regular file where the base name "plain/x" needs a folder. Creating that folder fails, but
  // not for lack of permission, so the handler stays in use and the later record is kept.
  std::ofstream(dir / "plain") << "x";
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 0, 0);
  lum::SetHandler(h);
  ::testing::internal::CaptureStderr();
  lum::Log("lost", "basename", "plain/x");
  std::string err = ::testing::internal::GetCapturedStderr();
  lum::Log("kept");
  lum::Flush();
  EXPECT_TRUE(err.starts_with("ERROR: lum: mkdir " + (dir / "plain").string() + ": ")) << err;
  EXPECT_NE(err.find("\n   ("), std::string::npos) << "call stack expected: " << err;
  EXPECT_NE(readFile(dir / "log").find(": kept\n"), std::string::npos);
}

// A clock for rotated names that moves on one second per rotation.
struct SteppingClock {
  // std::function copies the clock; the shared counter keeps all copies in step, and it is atomic
  // because the caller's thread is not fixed.
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  int step;
  // fetch_add returns the old count, so the first rotated file is named after kWhen itself, the
  // second after kWhen plus one step.
  system_clock::time_point operator()() const { return kWhen + seconds(step * ticks->fetch_add(1)); }
};

TEST_F(LumTest, RotationKeepsNewestCompressedFiles) {
  TempDir dir;
  // Both names begin with "log." like rotated files but carry no time stamp, so pruning must leave
  // them alone.
  std::ofstream(dir / "log.api") << "another base name\n";
  std::ofstream(dir / "log.notes") << "not ours\n";
  // Rotates at 100 bytes and keeps 3 - 1 = 2 compressed files.
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 100, 3, SteppingClock{.step = 1});
  lum::SetHandler(h);
  const std::string pad(100, 'x');
  // The padding alone reaches the split size, so each record rotates its file. The names end in 05
  // to 08, and the two newest, 07 and 08, hold records 3 and 4.
  for (int i = 1; i <= 4; ++i) lum::Log("record " + std::to_string(i) + " " + pad);
  h->WaitHousekeeping();
  // No plain "log" is listed: the fourth record rotated it away, and a new one is opened when the
  // next record arrives.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"log.20260501_120007.gz", "log.20260501_120008.gz",
                                                           "log.api", "log.notes"}));
  EXPECT_NE(gunzip(dir / "log.20260501_120007.gz").find(": record 3 x"), std::string::npos);
  EXPECT_NE(gunzip(dir / "log.20260501_120008.gz").find(": record 4 x"), std::string::npos);
  lum::Log("short");
  lum::Flush();
  EXPECT_NE(readFile(dir / "log").find(": short\n"), std::string::npos);
}

TEST_F(LumTest, RotationWithinOneSecondKeepsEveryFile) {
  TempDir dir;
  // With step 0 every rotation asks for the same time stamp, so the names have to be told apart by
  // something more. The bound of 10 keeps pruning out of the test.
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 100, 10, SteppingClock{.step = 0});
  lum::SetHandler(h);
  const std::string pad(100, 'x');
  for (int i = 1; i <= 3; ++i) lum::Log("record " + std::to_string(i) + " " + pad);
  h->WaitHousekeeping();
  auto names = listDir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(names[i].starts_with("log.20260501_120005") && names[i].ends_with(".gz"));
    // Name order is rotation order.
    EXPECT_NE(gunzip(dir / names[i]).find(": record " + std::to_string(i + 1) + " "), std::string::npos);
  }
}

TEST_F(LumTest, SplitCountsWhatTheFileAlreadyHolds) {
  TempDir dir;
  // 95 dots and a newline are 96 bytes. The record adds 28 + 5 + 1 = 34, which makes 130 and
  // reaches the split of 100; counted from zero, 34 would not.
  std::ofstream(dir / "log") << std::string(95, '.') << "\n";
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 100, 3, SteppingClock{.step = 1});
  lum::SetHandler(h);
  lum::Log("small");
  h->WaitHousekeeping();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"log.20260501_120005.gz"}));
}

TEST_F(LumTest, ConcurrentRecordsDoNotInterleave) {
  TempDir dir;
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 0, 0);
  lum::SetHandler(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i)
        lum::Log("rec", "thread", t, "text", std::string(300, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  lum::Flush();
  std::istringstream in(readFile(dir / "log"));
  std::string l1, l2, l3;
  int blocks = 0;
  while (std::getline(in, l1)) {
    // Each block has exactly three lines: the message, then text and thread in name order.
    ASSERT_TRUE(std::getline(in, l2) && std::getline(in, l3));
    ASSERT_TRUE(l1.starts_with("- ") && l1.ends_with(": rec")) << l1;
    // Index 8 is the first character behind "  text: ". Thread t writes the letter 'a' + t, so the
    // letter must lead back to the number on the third line.
    ASSERT_EQ(l3, "  thread: " + std::to_string(l2[8] - 'a')) << l2;
    ASSERT_EQ(l2, "  text: " + std::string(300, l2[8]));
    ++blocks;
  }
  EXPECT_EQ(blocks, 1000);
}

// The messages "rec <n>" of a file's blocks, in file order.
std::vector<int> recordNumbers(const std::string& text) {
  std::vector<int> got;
  // ": rec " is 6 characters long, so the digits begin at at + 6, and atoi stops at the line end.
  // Without a match the result is empty.
  for (std::size_t at = text.find(": rec "); at != std::string::npos; at = text.find(": rec ", at + 1)) {
    got.push_back(std::atoi(text.c_str() + at + 6));
  }
  return got;
}

// The numbers 1 to n. Comparing recordNumbers with it finds lost, repeated and reordered records
// alike.
std::vector<int> upTo(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i + 1;
  return v;
}

TEST_F(LumTest, WaitingRecordsAreWrittenInOrder) {
  // Enough for several full buffers in "log", and a few records in a second file.
  const int kRecords = 3000;
  // A block is about 85 bytes with this padding, so 3000 of them make roughly 254,000 bytes,
  // nearly four times kFileBuffer.
  const std::string pad(40, 'p');
  struct Case {
    const char* what;
    std::function<void(lum::FileHandler&)> writeOut;
  } cases[] = {
      {"Close", [](lum::FileHandler& h) { h.Close(); }},
      {"handler Flush", [](lum::FileHandler& h) { h.Flush(); }},
      {"lum::Flush", [](lum::FileHandler&) { lum::Flush(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 0, 0);
    lum::SetHandler(h);
    for (int i = 1; i <= kRecords; ++i) {
      lum::Log("rec " + std::to_string(i), "pad", pad);
      // Records 1000, 2000 and 3000 add "rec 1" to "rec 3" to the second file, which stays far
      // below a full buffer and depends on the write-out under test.
      if (i % 1000 == 0) lum::Log("rec " + std::to_string(i / 1000), "basename", "other");
    }
    c.writeOut(*h);
    EXPECT_EQ(recordNumbers(readFile(dir / "log")), upTo(kRecords));
    EXPECT_EQ(recordNumbers(readFile(dir / "other")), upTo(3));
    // Takes the file handler out of use before its folder is removed at the end of the round.
    lum::SetHandler(cap);
  }
}

TEST_F(LumTest, WaitingRecordsReachTheFileWithoutAFlush) {
  TempDir dir;
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 0, 0);
  lum::SetHandler(h);
  lum::Log("rec 1");
  const auto start = steady_clock::now();
  std::string text;
  // kFlushDelay is 100 ms; the two seconds leave room for a busy machine, and the loop ends as
  // soon as text appears.
  while (steady_clock::now() - start < 2s) {
    text = readFile(dir / "log");
    if (!text.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(recordNumbers(text), upTo(1));
  // The flusher keeps going after its first round.
  lum::Log("rec 2");
  // The limit counts from the same start, so the second record still has at least about two
  // seconds if the first one arrived in time.
  while (steady_clock::now() - start < 4s && recordNumbers(readFile(dir / "log")).size() < 2) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(recordNumbers(readFile(dir / "log")), upTo(2));
}

TEST_F(LumTest, RotationHappensAfterTheSameRecordWhileBuffering) {
  TempDir dir;
  auto h = std::make_shared<lum::FileHandler>(dir.path().string(), 100, 10, SteppingClock{.step = 1});
  lum::SetHandler(h);
  // Each block is 34 bytes, so a file reaches 100 bytes with its third record.
  for (int i = 1; i <= 7; ++i) lum::Log("rec " + std::to_string(i));
  // Waits for the two rotated files. The seventh record sits in the buffer of a new file, which
  // the Flush after it writes out.
  h->WaitHousekeeping();
  h->Flush();
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"log", "log.20260501_120005.gz", "log.20260501_120006.gz"}));
  // 28 + 5 + 1 = 34 bytes per block: two make 68, three make 102 and pass the split of 100. Bytes
  // still waiting in memory must count, or the files would be cut elsewhere.
  EXPECT_EQ(recordNumbers(gunzip(dir / "log.20260501_120005.gz")), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(recordNumbers(gunzip(dir / "log.20260501_120006.gz")), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(recordNumbers(readFile(dir / "log")), (std::vector<int>{7}));
}

// What waits in a file handler is written when the process ends normally, terminates or dies of a fault. The ending
// process is a fresh run of this test (not a fork, whose child writes everything at once).
TEST_F(LumTest, WaitingRecordsAreWrittenAtProcessEnd) {
  // In this style the child starts the test program again and runs this test from its beginning up
  // to its own EXPECT_EXIT statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run finds the folder made by the first run through the environment.
  const char* given = std::getenv("LUM_TEST_END_DIR");
  // Filled just in the first run, which owns the folder; a child uses the path it was given and
  // does not remove it.
  std::optional<TempDir> made;
  fs::path dir;
  if (given) {
    dir = given;
  } else {
    made.emplace();
    dir = made->path();
    ::setenv("LUM_TEST_END_DIR", dir.c_str(), 1);
  }
  struct Case {
    const char* name;
    std::function<void()> end;
    std::function<bool(int)> ended;
  } cases[] = {
      {"exit", [] { std::exit(0); }, ::testing::ExitedWithCode(0)},
      {"terminate", [] { std::terminate(); }, ::testing::KilledBySignal(SIGABRT)},
      {"fault",
       [] {
         // Only this case installs the signal handlers. The terminate case also dies by a signal,
         // SIGABRT, but has to get its records out without them.
         lum::FlushOnFatalSignals();
         std::raise(SIGSEGV);
       },
       ::testing::KilledBySignal(SIGSEGV)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logging block runs in the child alone, and the base name is the case name, so each way
    // of ending has its own file. A child passes the earlier cases' checks on its way, which is
    // why it needs the same folder.
    EXPECT_EXIT(
        {
          auto h = std::make_shared<lum::FileHandler>(dir.string(), 0, 0);
          lum::SetHandler(h);
          for (int i = 1; i <= 3; ++i) lum::Log("rec " + std::to_string(i), "basename", c.name);
          c.end();
        },
        c.ended, "");
    EXPECT_EQ(recordNumbers(readFile(dir / c.name)), upTo(3));
  }
  ::unsetenv("LUM_TEST_END_DIR");
}

// -------------------------------------------------------------------------------------------------------
// Start-up.

TEST_F(LumTest, InitLoggingMakesFolderAndLogsThere) {
  TempDir dir;
  // None of the three nested folders exists beforehand.
  fs::path logs = dir / "a/b/logs";
  lum::InitLogging(lum::LogConfig{.Path = logs.string()});
  lum::Log("to file");
  lum::Flush();
  auto h = std::dynamic_pointer_cast<lum::FileHandler>(lum::CurrentHandler());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->dir(), logs.string());
  EXPECT_EQ(listDir(logs), std::vector<std::string>{"log"});  // the probe file is gone
  EXPECT_NE(readFile(logs / "log").find(": to file\n"), std::string::npos);
}

TEST_F(LumTest, InitLoggingWithoutConfigUsesStderrWithDebug) {
  lum::InitLogging();
  ::testing::internal::CaptureStderr();
  // Without a configuration debug is on, so Dbg records too. The base name has no use on standard
  // error and must not appear.
  lum::Dbg("debug record", "basename", "x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": debug record\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("basename"), std::string::npos);
}

TEST_F(LumTest, InitLoggingRefusesAFolderThatCannotExist) {
  TempDir dir;
  // A regular file cannot contain "sub", so the folder can be created by no user.
  std::ofstream(dir / "file") << "x";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // Not a permission failure: returned whatever the debug switch says.
    EXPECT_THROW(lum::InitLogging(lum::LogConfig{.Path = (dir / "file/sub").string(), .Debug = debug}),
                 act::Error);
  }
}

// Root writes anywhere, so permission failures are produced in a child process that has become the
// unprivileged user "nobody". Returns the child's exit code (77: could not drop privileges) and its stderr.
int asNobody(const TempDir& dir, const std::function<int()>& body, std::string& err) {
  fs::path errFile = dir / "child.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the rights are dropped; the descriptor stays usable afterwards, although the
    // new user could not open this file. Truncation removes the output of an earlier call.
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    // Groups and group id go first: once the user id has changed, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    int rc = 3;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "raised: %s\n", e.what());
      rc = 4;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  err = readFile(errFile);
  // A child killed by a signal yields 128 plus the signal number, the shell's convention, so it
  // does not look like a normal exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// dir/ro exists but only root may write there; dir/rw and dir/tmp are open to everybody.
void makePermissionTree(const TempDir& dir) {
  // mkdtemp makes the folder accessible to its owner alone, so the other user could not even enter
  // it without this.
  fs::permissions(dir.path(), fs::perms(0755));
  // Parents come before children, because create_directory makes one level at a time.
  for (const char* d : {"ro", "rw", "tmp", "rw/locked"}) fs::create_directory(dir / d);
  fs::permissions(dir / "ro", fs::perms(0555));
  fs::permissions(dir / "rw/locked", fs::perms(0555));
  fs::permissions(dir / "rw", fs::perms(0777));
  fs::permissions(dir / "tmp", fs::perms(0777));
}

TEST_F(LumTest, UnwritableFolderAtStartUp) {
  TempDir dir;
  makePermissionTree(dir);
  lum::InitLogging(lum::LogConfig{});  // no housekeeping thread may be alive across fork
  // With debug off a permission failure is survived and the record reaches standard error; with
  // debug on it is raised, and the body turns the exception into code 10.
  struct Case {
    bool debug;
    int rc;
    const char* inErr;
  } cases[] = {
      {false, 0, ": on stderr\n"},  // falls back to standard error
      {true, 10, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    std::string err;
    int rc = asNobody(
        dir,
        [&] {
          try {
            lum::InitLogging(lum::LogConfig{.Path = (dir / "ro").string(), .Debug = c.debug});
          } catch (const act::Error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 10;
          }
          // Code 11 tells a wrong handler apart from an exception.
          if (!std::dynamic_pointer_cast<lum::StderrHandler>(lum::CurrentHandler())) return 11;
          lum::Log("on stderr");
          return 0;
        },
        err);
    if (rc == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
  }
  // Neither attempt may leave anything behind in the refused folder.
  EXPECT_TRUE(listDir(dir / "ro").empty());
}

TEST_F(LumTest, PermissionFailureAtRunTimeMovesToTmpdir) {
  TempDir dir;
  makePermissionTree(dir);
  lum::InitLogging(lum::LogConfig{});
  std::string err;
  int rc = asNobody(
      dir,
      [&] {
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // The folder itself is writable, so start-up succeeds. The failure comes later, when the
        // base name "locked/x" leads into a subfolder without write permission.
        lum::InitLogging(lum::LogConfig{.Path = (dir / "rw").string()});
        lum::Log("before");
        lum::Log("lost", "basename", "locked/x");
        lum::Log("after");
        lum::Flush();
        return 0;
      },
      err);
  if (rc == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
  ASSERT_EQ(rc, 0) << err;
  // Checked at the very start of the output: the failure is reported once the open is refused, and
  // nothing may be printed before it.
  EXPECT_TRUE(err.starts_with("ERROR: lum: open " + (dir / "rw/locked/x").string() + ": Permission denied\n"))
      << err;
  EXPECT_EQ(err.find("   ("), std::string::npos) << "no call stack for permission failures: " << err;
  std::string before = readFile(dir / "rw/log");
  EXPECT_NE(before.find(": before\n"), std::string::npos);
  // After the failure the old folder receives nothing more, not even for the base name that worked
  // before.
  EXPECT_EQ(before.find("after"), std::string::npos);
  EXPECT_NE(readFile(dir / "tmp/log").find(": after\n"), std::string::npos);
  // The record that met the failure is dropped, not carried over to the new handler.
  EXPECT_EQ(readFile(dir / "tmp/log").find("lost"), std::string::npos);
}

}  // namespace

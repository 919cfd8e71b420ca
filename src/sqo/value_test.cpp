/*
 * Checks how column texts become numbers, instants and typed variables, how wall clocks map to
 * instants under different zone rules, and how statement arguments read in failure logs. Several
 * tests walk a table of cases, with SCOPED_TRACE naming the case that fails. Result sets are built
 * in memory by a small helper, so the scan and fetch functions run without a database. The zone
 * tests share the process-wide TZ setting: a guard object has to exist before any local conversion
 * and holds the zone until its scope ends, so these tests must not run beside other threads that
 * use local time.
 */
#include "sqo/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "sqo/internal/wall.h"
#include "sqo/sqo.h"

namespace {

// Sets the process zone for one test (POSIX TZ rules need no zone files) and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv runs, because the pointer getenv returns need not
    // survive a change to the environment.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so the new rule is loaded explicitly
    // here and once more on restore.
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A TZ that was not set at all is removed again; setting it to an empty text would be a
      // different state from the one found.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Record, Accessors) {
  sqo::Record r;
  r.Set("null", std::nullopt);
  r.Set("n", "42");
  r.Set("neg", "-7");
  r.Set("plus", "+5");
  r.Set("junk", "12abc");
  r.Set("blank", " 1");
  r.Set("frac", "1.5");
  // 2^63, one above the signed maximum: Int clamps it to 9223372036854775807 while Uint still
  // holds it exactly.
  r.Set("big", "9223372036854775808");
  r.Set("small", "-9223372036854775809");
  r.Set("u64", "18446744073709551615");
  r.Set("u_over", "18446744073709551616");
  r.Set("role", "9223372036854775808");
  r.Set("text", "abc");

  struct Case {
    const char* key;
    std::string str;
    std::int64_t i;
    std::uint64_t u;
  };
  // Three outcomes are kept apart. Text that is not wholly a number gives 0 ("12abc" is not read
  // as 12, and a leading blank is refused too), a number past a limit gives that limit, and a
  // negative one read as unsigned gives 0 instead of wrapping round.
  const Case cases[] = {
      {"absent", "", 0, 0},
      {"null", "", 0, 0},
      {"n", "42", 42, 42},
      {"neg", "-7", -7, 0},
      {"plus", "+5", 5, 5},
      {"junk", "12abc", 0, 0},
      {"blank", " 1", 0, 0},
      {"frac", "1.5", 0, 0},
      {"big", "9223372036854775808", std::numeric_limits<std::int64_t>::max(), 9223372036854775808ULL},
      {"small", "-9223372036854775809", std::numeric_limits<std::int64_t>::min(), 0},
      {"u64", "18446744073709551615", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {"u_over", "18446744073709551616", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {"text", "abc", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(r.Str(c.key), c.str);
    EXPECT_EQ(r.Int(c.key), c.i);
    EXPECT_EQ(r.Uint(c.key), c.u);
  }
  // Str and Int give the same result for a NULL column and an absent one, so Has is what tells the
  // two apart.
  EXPECT_TRUE(r.Has("null"));
  EXPECT_TRUE(r.IsNull("null"));
  EXPECT_FALSE(r.Has("absent"));
  EXPECT_FALSE(r.IsNull("n"));
}

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Digits past microseconds are cut, not rounded: .123456789 comes back as .123456. An offset of
  // +00:00 comes back as "Z". The refused texts include a missing zone, an offset without its
  // colon, 29 February in a year that is not a leap year, hour 24, and characters after the end.
  const Case cases[] = {
      {"2024-03-05T07:08:09+08:00", "2024-03-05T07:08:09+08:00"},
      {"2024-03-05T07:08:09.120000Z", "2024-03-05T07:08:09.12Z"},
      {"2024-03-05T07:08:09.123456789-05:30", "2024-03-05T07:08:09.123456-05:30"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-03-05 07:08:09", nullptr},
      {"2024-03-05T07:08:09", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-03-05T24:00:00Z", nullptr},
      {"2024-03-05T07:08:09+0800", nullptr},
      {"2024-03-05T07:08:09.Z", nullptr},
      {"2024-03-05T07:08:09Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = sqo::Time::Parse(c.text);
    if (!c.shown) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    // Stops the test here when parsing failed, since the next line dereferences the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->String(), c.shown);
  }
  // 07:08:09 at +08:00 is eight hours earlier in UTC, 23:08:09 on the day before, so both texts
  // name one instant with different offsets.
  auto a = sqo::Time::Parse("2024-03-05T07:08:09+08:00");
  auto b = sqo::Time::Parse("2024-03-04T23:08:09Z");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_NE(a->Offset(), b->Offset());
  EXPECT_TRUE(sqo::Time().IsZero());
  EXPECT_TRUE(sqo::Time::Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Record, TimeAccessor) {
  sqo::Record r;
  r.Set("t", "2024-03-05T07:08:09+08:00");
  r.Set("null", std::nullopt);
  // This form has neither the "T" nor a zone, so it does not parse and the accessor falls back to
  // the zero time.
  r.Set("raw", "2024-03-05 07:08:09");
  EXPECT_EQ(r.Time("t").String(), "2024-03-05T07:08:09+08:00");
  EXPECT_TRUE(r.Time("null").IsZero());
  EXPECT_TRUE(r.Time("raw").IsZero());
  EXPECT_TRUE(r.Time("absent").IsZero());
}

// Local wall clocks read from the database resolve to the instant and offset mktime gives, in zones with
// summer time (an hour, half an hour, southern), across a year swept at an odd step and at the edges of each
// change: within a day of it, in the hour skipped and in the hour repeated.
TEST(Wall, LocalWallClocksResolveAsTheCLibraryDoes) {
  // POSIX rules count offsets westward, so EST5 is UTC-5 and CET-1 is UTC+1. The third zone moves
  // by only half an hour and has its summer time across the new year; the last two have no change
  // at all.
  const char* const kZones[] = {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<-03>3", "UTC0"};
  const auto reference = [](const sqo::internal::Wall& w) {
    std::tm tm{};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = static_cast<int>(w.month) - 1;
    tm.tm_mday = static_cast<int>(w.day);
    tm.tm_hour = static_cast<int>(w.hour);
    tm.tm_min = static_cast<int>(w.minute);
    tm.tm_sec = static_cast<int>(w.second);
    // A negative value leaves it to mktime to decide whether summer time applies. For a repeated
    // hour that settles which of the two instants is expected, and FromWall has to settle on the
    // same one.
    tm.tm_isdst = -1;
    // Has to run before tm_gmtoff is read, because mktime is what fills that field in.
    const std::time_t t = mktime(&tm);
    return std::pair<std::time_t, int>{t, static_cast<int>(tm.tm_gmtoff)};
  };
  // The argument is a wall clock reading carried in a sys_seconds, not a real instant; that makes
  // day and quarter-hour arithmetic simple. The fixed 125000 microseconds show that the fraction
  // survives the conversion.
  const auto wallOf = [](std::chrono::sys_seconds s) {
    const auto day = std::chrono::floor<std::chrono::days>(s);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::seconds> tod{s - day};
    return sqo::internal::Wall{static_cast<int>(ymd.year()),
                               static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()),
                               static_cast<unsigned>(tod.hours().count()),
                               static_cast<unsigned>(tod.minutes().count()),
                               static_cast<unsigned>(tod.seconds().count()),
                               125000};
  };
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    // Built inside the loop so that each zone is in force for both the C library and FromWall, and
    // is undone before the next one starts, also when an ASSERT leaves the test early.
    ZoneGuard guard(zone);
    std::vector<std::chrono::sys_seconds> walls;
    const std::chrono::sys_seconds start{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
    // 7919 seconds is 2 h 11 min 59 s, which does not divide a day, so the time of day shifts from
    // one day to the next. Over the 366 days of 2024 this gives 3994 readings.
    for (std::int64_t s = 0; s < 366LL * 86400; s += 7919) walls.push_back(start + std::chrono::seconds(s));
    // Around every change of the year: each quarter hour from a day and a half before to a day and a half
    // after.
    for (std::time_t t = std::chrono::sys_seconds(start).time_since_epoch().count(), end = t + 366LL * 86400;
         t < end; t += 3600) {
      std::tm a{}, b{};
      const std::time_t next = t + 3600;
      localtime_r(&t, &a);
      localtime_r(&next, &b);
      // Equal offsets at both ends of the hour mean that no change took place in it.
      if (a.tm_gmtoff == b.tm_gmtoff) continue;
      // The later end of the hour, read with the offset from before the change. In the first zone
      // the March change comes at 07:00 UTC, which at -5 h reads 02:00, the first reading that is
      // skipped.
      const std::chrono::sys_seconds wallThen{std::chrono::seconds(next + a.tm_gmtoff)};
      // Adds 289 readings for each change, 36 hours to either side. For that March change, q from
      // 0 to 3 gives 02:00 to 02:45, readings no local clock showed.
      for (int q = -36 * 4; q <= 36 * 4; ++q) walls.push_back(wallThen + std::chrono::minutes(15 * q));
    }
    int checked = 0;
    for (const auto& at : walls) {
      const sqo::internal::Wall w = wallOf(at);
      const auto [want, offset] = reference(w);
      const sqo::Time got = sqo::internal::FromWall(w, false);
      ASSERT_EQ(got.At(), sqo::Time::Instant{std::chrono::seconds(want)} + std::chrono::microseconds(125000))
          << w.year << "-" << w.month << "-" << w.day << " " << w.hour << ":" << w.minute << ":" << w.second;
      ASSERT_EQ(got.Offset(), offset)
          << w.year << "-" << w.month << "-" << w.day << " " << w.hour << ":" << w.minute;
      ++checked;
    }
    // Keeps the test from passing when the loops above produced few readings or none.
    EXPECT_GT(checked, 1100);
  }
}

TEST(Wall, LocalOffsetFollowsTheZoneRulesAtThatDate) {
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    sqo::internal::Wall wall;
    const char* shown;
  };
  // The same zone gives -05:00 in January and -04:00 in July, so the offset must come from the
  // date converted and not from the current one.
  const Case cases[] = {
      {{2024, 1, 15, 12, 0, 0, 0}, "2024-01-15T12:00:00-05:00"},
      {{2024, 7, 1, 12, 30, 5, 250000}, "2024-07-01T12:30:05.25-04:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    sqo::Time t = sqo::internal::FromWall(c.wall, false);
    EXPECT_EQ(t.String(), c.shown);
    sqo::internal::Wall back = sqo::internal::ToWall(t, false);
    EXPECT_EQ(back.year, c.wall.year);
    EXPECT_EQ(back.hour, c.wall.hour);
    EXPECT_EQ(back.micro, c.wall.micro);
  }
  // UTC connections read the same wall clock as UTC.
  EXPECT_EQ(sqo::internal::FromWall({2024, 7, 1, 12, 0, 0, 0}, true).String(), "2024-07-01T12:00:00Z");
  // The zero date is the zero time, both ways.
  EXPECT_TRUE(sqo::internal::FromWall({}, false).IsZero());
  // Year 0, not 1: the zero time goes back to the all-zero date it stands for and not to January
  // of year 1.
  EXPECT_EQ(sqo::internal::ToWall(sqo::Time(), false).year, 0);
  // A time given in another zone goes to the server as local wall clock.
  auto w = sqo::internal::ToWall(*sqo::Time::Parse("2024-07-01T00:00:00+08:00"), false);
  // Midnight at +08:00 is 16:00 UTC on 30 June, and 12:00 in New York summer time, so the day
  // changes as well as the hour.
  EXPECT_EQ(w.day, 30u);
  EXPECT_EQ(w.hour, 12u);
}

TEST(Time, LocalUsesTheProcessZone) {
  ZoneGuard zone("IST-5:30");
  // At() drops the parsed offset, so the +05:30 in the result can only come from the process zone.
  auto t = sqo::Time::Local(sqo::Time::Parse("2024-03-05T00:00:00Z")->At());
  EXPECT_EQ(t.String(), "2024-03-05T05:30:00+05:30");
}

TEST(Value, LogForms) {
  struct Case {
    sqo::Value v;
    const char* type;
    const char* text;
  };
  // A bool is held as a signed integer and therefore logs as int64 "1". An empty optional logs
  // just like nullptr. A secret keeps its type name, but its text is masked.
  const Case cases[] = {
      {nullptr, "<nil>", "<nil>"},
      {std::optional<int>(), "<nil>", "<nil>"},
      {std::optional<int>(3), "int64", "3"},
      {-5, "int64", "-5"},
      {true, "int64", "1"},
      {std::uint64_t{18446744073709551615ULL}, "uint64", "18446744073709551615"},
      {1.5, "float64", "1.5"},
      {"abc", "string", "abc"},
      {sqo::Value::Secret("s3cret"), "string", "***"},
      {*sqo::Time::Parse("2024-03-05T07:08:09Z"), "sqo.Time", "2024-03-05T07:08:09Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.TypeName(), c.type);
    EXPECT_EQ(c.v.Text(), c.text);
  }
}

// Cells are given row after row, so their number should be a multiple of the number of columns; an
// empty list makes a result without rows.
sqo::Rows table(std::vector<std::string> cols, std::vector<std::optional<std::string>> cells) {
  return sqo::Rows(std::move(cols), std::move(cells));
}

TEST(Scan, RowsAndDestinations) {
  // No row: false, and nothing raised, with or without destinations.
  EXPECT_FALSE(sqo::Scan(table({"a"}, {})));
  // A value set beforehand shows that a scan without a row leaves the destination as it was.
  std::string s = "kept";
  EXPECT_FALSE(sqo::Scan(table({"a"}, {}), s));
  EXPECT_EQ(s, "kept");

  // Existence test: one column, no destination.
  EXPECT_TRUE(sqo::Scan(table({"a"}, {"1"})));
  // More columns than destinations raise.
  EXPECT_THROW(sqo::Scan(table({"a", "b"}, {"1", "2"})), act::Error);
  std::int64_t n = 0;
  EXPECT_THROW(sqo::Scan(table({"a", "b"}, {"1", "2"}), n), act::Error);

  // Conversions, first row only.
  std::string name;
  std::int64_t id = 0;
  std::uint64_t role = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  // Starts with a value so that the NULL column has to clear it; an optional is the destination
  // that accepts NULL, where a plain string raises.
  std::optional<std::string> memo = "x";
  sqo::Time when;
  // Sixteen cells over eight columns make two rows. The second row ends in "x", which is no time,
  // so converting it as well would raise.
  ASSERT_TRUE(sqo::Scan(table({"name", "id", "role", "small", "ratio", "flag", "memo", "when"},
                              {"ann", "-12", "9223372036854775808", "7", "0.25", "1", std::nullopt,
                               "2024-01-02T03:04:05Z", "bob", "1", "1", "1", "1", "0", "m", "x"}),
                        name, id, role, small, ratio, flag, memo, when));
  EXPECT_EQ(name, "ann");
  EXPECT_EQ(id, -12);
  EXPECT_EQ(role, 9223372036854775808ULL);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(memo.has_value());
  EXPECT_EQ(when.String(), "2024-01-02T03:04:05Z");
}

// Scan is strict where Record is lenient: "12abc" reads as 0 through Record::Int but raises here,
// as do NULL and values out of range.
TEST(Scan, RefusesWhatDoesNotConvert) {
  struct Case {
    const char* name;
    std::function<void()> scan;
  };
  const Case cases[] = {
      {"NULL into text",
       [] {
         std::string s;
         sqo::Scan(table({"a"}, {std::nullopt}), s);
       }},
      {"NULL into number",
       [] {
         std::int64_t v;
         sqo::Scan(table({"a"}, {std::nullopt}), v);
       }},
      {"text into number",
       [] {
         std::int64_t v;
         sqo::Scan(table({"a"}, {"12abc"}), v);
       }},
      {"fraction into number",
       [] {
         std::int64_t v;
         sqo::Scan(table({"a"}, {"1.5"}), v);
       }},
      {"negative into unsigned",
       [] {
         std::uint64_t v;
         sqo::Scan(table({"a"}, {"-1"}), v);
       }},
      {"out of range",
       [] {
         std::int64_t v;
         sqo::Scan(table({"a"}, {"9223372036854775808"}), v);
       }},
      {"too big for int",
       [] {
         int v;
         // Fits in 64 bits but exceeds the 2147483647 of a 32-bit int, so the range of the
         // destination type counts, not only that of the parsed number.
         sqo::Scan(table({"a"}, {"3000000000"}), v);
       }},
      {"not a bool",
       [] {
         bool v;
         sqo::Scan(table({"a"}, {"yes"}), v);
       }},
      {"not a time",
       [] {
         sqo::Time v;
         sqo::Scan(table({"a"}, {"2024-01-02 03:04:05"}), v);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.scan(), act::Error);
  }
}

TEST(FetchRows, NullColumnsArePresentWithoutValue) {
  auto records = sqo::FetchRows(table({"id", "memo"}, {"1", std::nullopt, "2", "hi"}));
  // Ends the test before the indexing below could reach past the end of the vector.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].Has("memo"));
  EXPECT_TRUE(records[0].IsNull("memo"));
  EXPECT_EQ(records[0].Str("memo"), "");
  EXPECT_EQ(records[0].Int("memo"), 0);
  EXPECT_EQ(records[1].Str("memo"), "hi");
  EXPECT_EQ(records[1].Int("id"), 2);
}

TEST(FetchRow, StopsWhenTheCallbackSaysSo) {
  std::vector<std::int64_t> seen;
  sqo::FetchRow(table({"n"}, {"1", "2", "3"}), [&](const sqo::Record& r) {
    // Recorded before the decision to stop, so the row that ends the loop is still seen: 1
    // continues, 2 stops, and 3 is not delivered.
    seen.push_back(r.Int("n"));
    return r.Int("n") < 2;
  });
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace

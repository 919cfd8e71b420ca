/*
 * Converts date-times and numbers between their text, wall-clock and typed forms, and reads typed
 * values out of a record's column texts. A date-time is held as an instant plus the offset it is
 * shown with, so a wall clock becomes an instant by subtracting the offset, and printing adds it
 * back. The Record getters look up a column and hand its text to ParseInt, ParseUint or
 * Time::Parse; a missing column, NULL or malformed text ends as a zero or empty value instead of
 * an error. FromWall and ToWall translate broken-down calendar fields, read either as UTC or in
 * the process's local zone.
 */
#include "sqo/value.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "sqo/internal/wall.h"

namespace sqo {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Offset of the local zone at the given instant, from the C library's zone data.
int localOffset(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The instant a local wall clock (given as if it were UTC) names, when no zone change lies within a day of
// it: then the offset a day before, at and a day after agree, and the wall clock names exactly one instant.
// This takes localtime_r alone; mktime, which resolves the rest, reads the zone again on every call (a stat
// of /etc/localtime when TZ is unset), and a batch of rows with dates called it for every column.
std::optional<std::time_t> farFromZoneChange(std::time_t wallAsUtc) {
  constexpr std::time_t kDay = 86400;
  // The first offset is only a guess, because it is looked up as if the wall clock were UTC. With
  // a zone at +01:00, wall 12:00 gives guess 3600 and t = 11:00 UTC; the offset at t must then
  // confirm the guess.
  const int guess = localOffset(wallAsUtc);
  const std::time_t t = wallAsUtc - guess;
  const int offset = localOffset(t);
  if (offset != guess || localOffset(t - kDay) != offset || localOffset(t + kDay) != offset)
    return std::nullopt;
  return t;
}

// Reads exactly n digits at pos. On failure out is left untouched, so callers must test the result
// before using it. There is no overflow check; the callers here ask for at most four digits.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// Digits with an optional sign; false on anything else (empty text, blanks, fractions).
bool splitNumber(std::string_view s, bool& negative, std::string_view& body) {
  // A sign with nothing after it is refused, and body is set only on success.
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  body = s;
  return true;
}

}  // namespace

Time Time::Local(Instant at) {
  // floor, not truncation, keeps instants before 1970 in the right second: half a second before
  // the epoch is second -1, not 0.
  auto secs = floor<seconds>(at).time_since_epoch().count();
  return Time(at, localOffset(static_cast<std::time_t>(secs)));
}

Time Time::Now() {
  return Local(std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()));
}

std::optional<Time> Time::Parse(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  unsigned y, mo, d, h, mi, sec;
  // The length test comes first because the fixed positions below, and s[19] after them, are read
  // unchecked. Twenty characters is the shortest valid form: 19 for date and time plus Z.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  unsigned micro = 0;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, so .1234567 gives 123456 microseconds.
      if (pos - start < 6) micro = micro * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions up to microseconds: .5 is read as 5 and becomes 500000.
    for (std::size_t n = pos - start; n < 6; ++n) micro *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // +05:30 gives 5 * 3600 + 30 * 60 = 19800 seconds; a minus sign negates the whole sum.
    offset = static_cast<int>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)}, std::chrono::month{mo},
                                  std::chrono::day{d}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  Instant wall = Instant{sys_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{sec} +
                 microseconds{micro};
  // The text shows wall time, so the offset is taken off to get the instant: 12:00+02:00 is 10:00
  // UTC.
  return Time(wall - seconds{offset}, offset);
}

std::string Time::String() const {
  Instant wall = at_ + seconds{offset_};
  // Rounding down to midnight keeps the time of day non-negative for dates before 1970 as well.
  auto day = floor<days>(wall);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<microseconds> tod{wall - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Trailing zeros are cut, so 500000 prints as .5; a non-zero count guarantees that the trimming
  // stops at a digit.
  if (auto us = tod.subseconds().count(); us != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Works on the magnitude so that neither part prints its own minus: -19800 gives 5 and 30,
    // shown as -05:30.
    int o = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Value::TypeName() const {
  // The cases follow the order of the variant's alternatives; reordering those changes the names
  // given here.
  switch (v_.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "uint64";
    case 3:
      return "float64";
    case 4:
      return "string";
    default:
      return "sqo.Time";
  }
}

std::string Value::Text() const {
  // Checked before the type is looked at, so a secret value of whatever type shows only the mask.
  if (secret_) return "***";
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      char buf[32];
      // Without a format or precision, to_chars writes the shortest text that reads back as the
      // same double.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Time& t) const { return t.String(); }
  } visitor;
  return std::visit(visitor, v_);
}

// Malformed text gives 0, and numbers out of range stop at the nearest limit: 9223372036854775808
// returns the maximum.
std::int64_t ParseInt(std::string_view text) {
  bool negative;
  std::string_view body;
  if (!splitNumber(text, negative, body)) return 0;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || (!negative && mag > kMax) || (negative && mag > kMax + 1))
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // The minimum has a magnitude one above the maximum, so it cannot be made by negating a positive
  // int64 and is returned directly.
  if (negative)
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Negative or malformed text gives 0; a number too large for 64 bits gives the maximum.
std::uint64_t ParseUint(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  bool negative;
  std::string_view body;
  if (text.empty() || text[0] == '-' || !splitNumber(text, negative, body)) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return v;
}

// True only for a column that is present and NULL; a missing one gives false, a difference the
// other getters do not show.
bool Record::IsNull(std::string_view key) const {
  auto it = m_.find(key);
  return it != m_.end() && !it->second;
}

std::string Record::Str(std::string_view key) const {
  auto it = m_.find(key);
  return it != m_.end() && it->second ? *it->second : std::string();
}

std::int64_t Record::Int(std::string_view key) const {
  auto it = m_.find(key);
  return it != m_.end() && it->second ? ParseInt(*it->second) : 0;
}

std::uint64_t Record::Uint(std::string_view key) const {
  auto it = m_.find(key);
  return it != m_.end() && it->second ? ParseUint(*it->second) : 0;
}

Time Record::Time(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || !it->second) return {};
  // Text that Parse refuses, for example with a blank instead of T between date and time, gives
  // the zero Time.
  return sqo::Time::Parse(*it->second).value_or(sqo::Time{});
}

namespace internal {

Time FromWall(const Wall& w, bool utc) {
  // An all-zero date becomes the zero Time, whatever the time of day; a partly zero one, such as
  // month 0, ends the same way at the ok() test.
  if (w.year == 0 && w.month == 0 && w.day == 0) return {};
  std::chrono::year_month_day ymd{std::chrono::year{w.year}, std::chrono::month{w.month},
                                  std::chrono::day{w.day}};
  if (!ymd.ok()) return {};
  Time::Instant wall = Time::Instant{sys_days{ymd}} + std::chrono::hours{w.hour} +
                       std::chrono::minutes{w.minute} + seconds{w.second} + microseconds{w.micro};
  if (utc) return Time(wall, 0);
  const std::time_t wallSecs = floor<seconds>(wall).time_since_epoch().count();
  if (const auto t = farFromZoneChange(wallSecs)) {
    // wallSecs was rounded down to whole seconds, so the microseconds are added back; wall minus
    // instant is the offset.
    return Time(Time::Instant{seconds{*t}} + microseconds{w.micro}, static_cast<int>(wallSecs - *t));
  }
  // The wall clock names a local time; mktime resolves it (and a gap or overlap at a zone change) to an
  // instant.
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = static_cast<int>(w.month) - 1;
  tm.tm_mday = static_cast<int>(w.day);
  tm.tm_hour = static_cast<int>(w.hour);
  tm.tm_min = static_cast<int>(w.minute);
  tm.tm_sec = static_cast<int>(w.second);
  // A negative value makes mktime decide itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  // -1 is mktime's failure value but also the last second before 1970, so with a 1969 date it is
  // accepted as an instant. Otherwise the wall clock is kept as UTC.
  if (t == static_cast<std::time_t>(-1) && tm.tm_year != 69) return Time(wall, 0);
  return Time(Time::Instant{seconds{t}} + microseconds{w.micro}, static_cast<int>(tm.tm_gmtoff));
}

Wall ToWall(const Time& t, bool utc) {
  Wall w;
  if (t.IsZero()) return w;
  // The offset stored in t is not used: the same instant is shown in UTC or with the local offset
  // in force at that moment.
  Time shown = utc ? Time(t.At(), 0) : Time::Local(t.At());
  Time::Instant wall = shown.At() + seconds{shown.Offset()};
  auto day = floor<days>(wall);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<microseconds> tod{wall - day};
  w.year = static_cast<int>(ymd.year());
  w.month = static_cast<unsigned>(ymd.month());
  w.day = static_cast<unsigned>(ymd.day());
  w.hour = static_cast<unsigned>(tod.hours().count());
  w.minute = static_cast<unsigned>(tod.minutes().count());
  w.second = static_cast<unsigned>(tod.seconds().count());
  w.micro = static_cast<unsigned>(tod.subseconds().count());
  return w;
}

}  // namespace internal
}  // namespace sqo

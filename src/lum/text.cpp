/*
 * Turns attribute values, times and raw bytes into the text of log output. Most functions append
 * to a string the caller owns, so a line can be built piece by piece without temporaries; setText
 * and textOf replace their target instead. The time writers round nanoseconds down to a whole
 * second, break that down through localTime and share the small digit, date and zone helpers.
 * State lives only in two per-thread caches, one in localTime and one in writeRecordHead, and each
 * is rebuilt when the second or the process time zone changes.
 */
#include "lum/internal/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/hex.h"
#include "base/utf8.h"

namespace lum::internal {
namespace {

// Printable: letters, marks, numbers, punctuation and symbols (the blank is handled by the caller).
bool printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Control, format, private-use, surrogate, unassigned and separator categories end here, so
    // cleanText must test for white space before it asks this function.
    default:
      return false;
  }
}

// Writes the last two digits only, so 7 gives "07". The value must not be negative, as a negative
// remainder would yield characters that are not digits.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append4(std::string& out, int v) {
  // Years outside four digits are written in full, with their sign, rather than cut; 16 bytes hold
  // every int. Inside the range the value is padded, so 812 becomes "08" and "12".
  if (v < 0 || v > 9999) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return;
  }
  append2(out, v / 100);
  append2(out, v % 100);
}

// Rounds towards minus infinity where plain division rounds towards zero. For -1 ns the quotient 0
// is lowered to second -1, which leaves a fraction of 999999999 instead of a negative one.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Appends the cleaned text and returns whether a line break was written, which setText uses to
// decide on splitting. Trailing blanks, tabs and line ends are cut first; leading ones stay.
bool cleanText(std::string_view in, std::string& out) {
  std::size_t n = in.size();
  while (n > 0) {
    char c = in[n - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --n;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  bool lines = false;
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of plain printable ASCII in one go; it is nearly all text.
    std::size_t j = i + plainRun(in.data() + i, n - i);
    out.append(in.data() + i, j - i);
    if (j == n) break;
    i = j;
    unsigned char b = p[i];
    if (b == '\r') {
      out.push_back('\n');
      lines = true;
      // A CR LF pair counts as one break, a lone CR as one too. The bound is the trimmed length,
      // so a pair is not looked for beyond it.
      i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
    } else if (b == '\n') {
      out.push_back('\n');
      lines = true;
      ++i;
    } else if (b == '\t' || b == '\v' || b == '\f') {
      out.push_back(' ');
      ++i;
    } else if (b < 0x80) {
      ++i;  // other controls are dropped
    } else {
      // The view ends at the trimmed length, so decoding cannot reach into the part cut off above.
      const base::Rune r = base::DecodeRune(in.substr(0, n), i);
      const char32_t cp = r.cp;
      const std::size_t len = r.len;
      if (!r.ok) {
        base::AppendRune(out, base::kRuneError);
        // Only one byte is skipped after a failed decode, so a valid character right behind a bad
        // byte is still found.
        ++i;
        continue;
      }
      // Unicode spaces such as U+00A0 and U+2028 become a plain blank, and U+2028 therefore does
      // not count as a line break. Format characters such as U+200B match neither test and are
      // dropped.
      if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
        out.push_back(' ');
      } else if (printable(cp)) {
        out.append(in.data() + i, len);
      }
      i += len;
    }
  }
  return lines;
}

void setText(std::string_view raw, AttrValue& out) {
  // Cleaned straight into the value; text of several lines is then moved aside and split.
  std::string& single = out.value.emplace<std::string>();
  single.reserve(raw.size());
  if (!cleanText(raw, single)) return;
  std::string text = std::move(single);
  // cleanText returned true, so a break exists and nl is valid on the first pass. With npos the
  // whole text would be added twice.
  std::size_t nl = text.find('\n');
  AttrValue::Lines lines;
  std::size_t start = 0;
  for (;;) {
    // Empty lines are kept: "a\n\nb" gives "a", "" and "b".
    lines.emplace_back(text, start, nl - start);
    start = nl + 1;
    nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(text, start);
      break;
    }
  }
  out.value = std::move(lines);
}

// forceSign puts a plus before values without a minus, NaN included; infinities carry a sign
// either way.
void appendFloat(std::string& out, double v, bool forceSign) {
  if (std::isnan(v)) {
    out += forceSign ? "+NaN" : "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits come from to_chars; the choice between plain and exponent form is
  // made here with the "g" rule (exponent below -4 or at least 6), which to_chars does not use.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  // The sign is taken off so that only digits and the point remain in the mantissa.
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus but no plus, so the plus of "e+03" has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (neg) {
    out.push_back('-');
  } else if (forceSign) {
    out.push_back('+');
  }
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Example: 1234.5 arrives as "1.2345e+03", so dp is 4 and the digits 12345 split into "1234.5".
  // For 0.00012 the exponent is -4 and dp -3, which gives "0.", three zeros and "12".
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(dp) >= nd) {
    out.append(digits, nd);
    // Zeros fill up to the point: 100000 has the single digit 1 and dp 6, so five are added.
    out.append(static_cast<std::size_t>(dp) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, nd - static_cast<std::size_t>(dp));
  }
}

void appendComplex(std::string& out, double re, double im) {
  out.push_back('(');
  appendFloat(out, re);
  // The forced sign is what separates the two parts: 2 is written as "+2", -2 as "-2".
  appendFloat(out, im, true);
  out += "i)";
}

void appendDuration(std::string& out, std::int64_t ns) {
  // Built from the right, like the usual Go form: h, m and s with a trimmed fraction; below one second
  // the largest of ms, µs, ns that keeps an integer part.
  char buf[40];
  // w is the index of the first character written and moves down. The longest result, for the
  // lowest int64, takes 25 characters.
  int w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  bool neg = ns < 0;
  // Negating the unsigned copy also works for the lowest int64, whose positive value does not fit
  // the signed type.
  if (neg) u = 0 - u;
  // Takes prec digits off the right, skips trailing zeros, writes the point only if a digit was
  // written, and returns the integer part. With 1500000 and prec 6 it writes ".5" and returns 1,
  // for "1.5ms".
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backwards.
      buf[--w] = '\xB5';  // micro sign, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // Lower units stay even when zero: 5400 seconds give "0s", then "30m", then "1h", read as
    // "1h30m0s".
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

LocalTime localTime(std::int64_t unixSeconds) {
  // localtime_r costs a lock and a zone lookup; records come in bursts within the same second.
  // The zone's names and offset are part of the key so that a changed TZ (after tzset) is noticed.
  struct Cache {
    std::int64_t sec = INT64_MIN;
    const char* zone = nullptr;
    long tz = 0;
    LocalTime lt{};
  };
  thread_local Cache cache;
  if (cache.sec == unixSeconds && cache.zone == tzname[0] && cache.tz == timezone) return cache.lt;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 126 and 0 become 2026 and 1. The offset is in
  // seconds east of UTC.
  LocalTime lt{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
  cache.sec = unixSeconds;
  // Read after the conversion, since localtime_r may itself set up the zone variables on first
  // use.
  cache.zone = tzname[0];
  cache.tz = timezone;
  cache.lt = lt;
  return lt;
}

namespace {

// "20260102_150405": local date and time as file names and stamps carry them.
void appendCompactDateTime(std::string& out, const LocalTime& lt) {
  append4(out, lt.year);
  append2(out, lt.month);
  append2(out, lt.day);
  out.push_back('_');
  append2(out, lt.hour);
  append2(out, lt.minute);
  append2(out, lt.second);
}

// "Z" at UTC, else the offset as "+hh:mm" (colon) or "+hhmm".
void appendZone(std::string& out, long offsetSeconds, bool colon) {
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds of the offset are cut off. The sign is written before the value is made positive:
  // -19800 gives -330 minutes, then "-05:30" or "-0530".
  long off = offsetSeconds / 60;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 60));
  if (colon) out.push_back(':');
  append2(out, static_cast<int>(off % 60));
}

}  // namespace

void appendRfc3339(std::string& out, std::int64_t ns) {
  std::int64_t sec = floorDiv(ns, 1000000000);
  auto frac = static_cast<std::uint32_t>(ns - sec * 1000000000);
  LocalTime lt = localTime(sec);
  append4(out, lt.year);
  out.push_back('-');
  append2(out, lt.month);
  out.push_back('-');
  append2(out, lt.day);
  out.push_back('T');
  append2(out, lt.hour);
  out.push_back(':');
  append2(out, lt.minute);
  out.push_back(':');
  append2(out, lt.second);
  // A whole second gets no fraction at all. Otherwise some digit is not zero, which is what stops
  // the trimming loop below; 500000000 ends up as ".5".
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  appendZone(out, lt.offset, true);
}

void appendSecondStamp(std::string& out, std::chrono::system_clock::time_point t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  LocalTime lt = localTime(floorDiv(ns, 1000000000));
  appendCompactDateTime(out, lt);
}

void appendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = floorDiv(ns, 1000000000);
  // Rounding the second down keeps this within 0 to 999 before 1970 as well. Finer digits are cut,
  // not rounded.
  int ms = static_cast<int>((ns - sec * 1000000000) / 1000000);
  LocalTime lt = localTime(sec);
  appendCompactDateTime(out, lt);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  append2(out, ms % 100);
  appendZone(out, lt.offset, false);
}

// dst must have room for kRecordHeadMax bytes, not just the returned length: whole arrays are
// copied, and what lies behind the returned length is filler.
std::size_t writeRecordHead(char* dst, std::chrono::system_clock::time_point t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = floorDiv(ns, 1000000000);
  int ms = static_cast<int>((ns - sec * 1000000000) / 1000000);
  struct Cache {
    std::int64_t sec = INT64_MIN;
    const char* zone = nullptr;
    long tz = 0;
    char head[40];  // "- 20260501_120005."
    std::size_t headLen = 0;
    char tail[16];  // "+0800: "
    std::size_t tailLen = 0;
  };
  static_assert(sizeof Cache::head + 3 + sizeof Cache::tail <= kRecordHeadMax);
  thread_local Cache c;
  if (c.sec != sec || c.zone != tzname[0] || c.tz != timezone) {
    // Made by the full stamp writer so that both forms always agree. The year has at most 11 characters,
    // so the head always fits.
    std::string full = "- ";
    // The time is a whole second, so the stamp carries "000" as milliseconds; the real ones are
    // written on each call.
    appendStamp(full, std::chrono::system_clock::time_point(std::chrono::seconds(sec)));
    std::size_t dot = full.find('.');
    // Skips the point and three digits. In "- 20260501_120005.000+0800" the point is at 17, so the
    // head is 18 characters long and the tail starts at 21.
    std::string tail = full.substr(dot + 4) + ": ";
    c.headLen = dot + 1;
    std::memcpy(c.head, full.data(), c.headLen);
    c.tailLen = tail.size();
    std::memcpy(c.tail, tail.data(), c.tailLen);
    // The key is set last, after the string work that may throw, so it does not name a second
    // whose texts were never stored.
    c.sec = sec;
    c.zone = tzname[0];
    c.tz = timezone;
  }
  // Whole-array copies have a fixed size and compile to a few moves.
  std::memcpy(dst, c.head, sizeof c.head);
  char* p = dst + c.headLen;
  p[0] = static_cast<char>('0' + ms / 100);
  p[1] = static_cast<char>('0' + ms / 10 % 10);
  p[2] = static_cast<char>('0' + ms % 10);
  std::memcpy(p + 3, c.tail, sizeof c.tail);
  return c.headLen + 3 + c.tailLen;
}

void appendRecordHead(std::string& out, std::chrono::system_clock::time_point t) {
  char buf[kRecordHeadMax];
  out.append(buf, writeRecordHead(buf, t));
}

// Expects n of at most 16, as the hex column shows no more while the text column runs to n. The
// offset is shown modulo 2^32.
void appendDumpLine(std::string& out, std::size_t offset, const std::uint8_t* p, std::size_t n) {
  base::AppendHexLower(out, static_cast<std::uint32_t>(offset), 8);
  out += "  ";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < n) {
      base::AppendHexLower(out, p[i], 2);
      out.push_back(' ');
    } else {
      // Padding a short last line keeps its text column under the others.
      out += "   ";
    }
    if (i == 7) out.push_back(' ');
  }
  out += " |";
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.');
  out.push_back('|');
}

}  // namespace lum::internal

namespace lum::detail {

void textOf(const std::error_code& ec, std::string& out) {
  out = ec.message();
}

}  // namespace lum::detail

// Text forms shared by record making, block writing and rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lum/lum.h"

namespace lum::internal {

// Appends the cleaned form of in: trailing blanks, tabs, CR and LF removed; CR LF and lone CR become LF;
// other white space becomes a blank; characters that are not printable are dropped (invalid UTF-8 becomes
// U+FFFD). Returns whether a line break was written.
bool cleanText(std::string_view in, std::string& out);
// Cleans raw and stores it as text (one line) or a list of lines.
void setText(std::string_view raw, AttrValue& out);

// Shortest form that reads back exactly, "g" style: exponent form below 1e-4 and from 1e6 up.
// forceSign writes "+" before positive numbers and NaN (the imaginary part of a complex number).
void appendFloat(std::string& out, double v, bool forceSign = false);
void appendComplex(std::string& out, double re, double im);
// 1h2m3.5s, 1.5ms, 0s.
void appendDuration(std::string& out, std::int64_t ns);
// 2026-05-01T12:00:05.25+08:00 in the local zone.
void appendRfc3339(std::string& out, std::int64_t ns);
// 20260501_120005.250+0800 in the local zone.
void appendStamp(std::string& out, std::chrono::system_clock::time_point t);
// "- 20260501_120005.250+0800: ", the start of a record's block. The text around the milliseconds is kept
// per thread for the current second.
void appendRecordHead(std::string& out, std::chrono::system_clock::time_point t);
// The same written to dst, which has room for kRecordHeadMax bytes (some past the head may be overwritten);
// returns the head's length.
inline constexpr std::size_t kRecordHeadMax = 64;
std::size_t writeRecordHead(char* dst, std::chrono::system_clock::time_point t);
// 20260501_120005 in the local zone.
void appendSecondStamp(std::string& out, std::chrono::system_clock::time_point t);
// One line of a hexadecimal dump (offset, 16 bytes, printable characters between bars) per call of line.
template <typename F>
void hexDump(const std::uint8_t* p, std::size_t n, F&& line);

// Short texts are scanned eight bytes at a time; a library call costs more than the scan.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the leading run of printable ASCII (0x20 to 0x7e).
inline std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = load8(p + i);
    // High bits: a byte below 0x20 (borrow), or one at 0x7f or above (carry, or the bit itself). A false
    // hit only follows a true one in the same word, and the word is then checked byte by byte.
    if ((((v - 0x20 * kOnes) & ~v) | v | (v + kOnes)) & kHighs) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) < 0x7f) ++i;
  return i;
}

// Position of the first byte c at or after from, or n.
inline std::size_t findByte(const char* p, std::size_t n, std::size_t from, char c) {
  std::size_t i = from;
  const std::uint64_t pattern = static_cast<unsigned char>(c) * kOnes;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = load8(p + i) ^ pattern;
    if ((x - kOnes) & ~x & kHighs) break;
  }
  while (i < n && p[i] != c) ++i;
  return i;
}

// Equality of short names without a library call for every comparison.
inline bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct LocalTime {
  int year, month, day, hour, minute, second;
  long offset;  // seconds east of UTC
};
LocalTime localTime(std::int64_t unixSeconds);

// ------------------------------------------------------------------------------------------------------

void appendDumpLine(std::string& out, std::size_t offset, const std::uint8_t* p, std::size_t n);

template <typename F>
void hexDump(const std::uint8_t* p, std::size_t n, F&& line) {
  std::string buf;
  for (std::size_t off = 0; off < n; off += 16) {
    buf.clear();
    appendDumpLine(buf, off, p + off, n - off < 16 ? n - off : 16);
    line(std::string_view(buf));
  }
}

}  // namespace lum::internal

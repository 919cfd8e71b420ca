// Text forms shared by record making, block writing and rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lum/lum.h"

namespace lum::internal {

// Appends the cleaned form of in: trailing blanks, tabs, CR and LF removed; CR LF and lone CR become LF;
// other white space becomes a blank; characters that are not printable are dropped (invalid UTF-8 becomes
// U+FFFD).
void cleanText(std::string_view in, std::string& out);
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
// 20260501_120005 in the local zone.
void appendSecondStamp(std::string& out, std::chrono::system_clock::time_point t);
void appendHex(std::string& out, std::uint64_t v, int digits);
// One line of a hexadecimal dump (offset, 16 bytes, printable characters between bars) per call of line.
template <typename F>
void hexDump(const std::uint8_t* p, std::size_t n, F&& line);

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

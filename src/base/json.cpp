#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace base {
namespace {

// The bytes EscapeForScript looks at: a table, so that the common text without any of them is one pass.
struct ScriptBytes {
  bool any[256] = {};
  constexpr ScriptBytes() {
    any[static_cast<unsigned char>('<')] = any[static_cast<unsigned char>('>')] = true;
    any[static_cast<unsigned char>('&')] = any[0xe2] = true;
  }
};
constexpr ScriptBytes kScriptBytes;

}  // namespace

std::string EscapeForScript(std::string raw, bool lineSeparators) {
  std::size_t i = 0;
  // Eight bytes at a time up to the first word that may hold one of them; byte by byte from there.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto holds = [](std::uint64_t w, unsigned char b) {
    const std::uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  for (std::uint64_t w; i + 8 <= raw.size(); i += 8) {
    std::memcpy(&w, raw.data() + i, 8);
    if (holds(w, '<') || holds(w, '>') || holds(w, '&') || holds(w, 0xe2)) break;
  }
  while (i < raw.size() && !kScriptBytes.any[static_cast<unsigned char>(raw[i])]) ++i;
  if (i == raw.size()) return raw;
  std::string out;
  out.reserve(raw.size() + 16);
  out.append(raw, 0, i);
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (lineSeparators && c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base

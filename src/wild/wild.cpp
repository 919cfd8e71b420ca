#include "wild/wild.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "act/act.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace wild {
namespace {

using base::AppendRune;
using base::DecodeRune;
using base::Rune;
constexpr char32_t kReplacement = base::kRuneError;

// Upper to lower, applied after the ranges in FoldCase. 73→305 is shadowed by the A–Z range and kept only
// so the list stays the one the folding is defined by.
constexpr std::pair<char32_t, char32_t> kPairList[] = {
    {192, 224}, {194, 226}, {199, 231}, {200, 232}, {201, 233}, {202, 234}, {203, 235}, {206, 238},
    {207, 239}, {212, 244}, {217, 249}, {219, 251}, {220, 252}, {338, 339}, {376, 255}, {205, 237},
    {209, 241}, {193, 225}, {213, 245}, {204, 236}, {197, 229}, {196, 228}, {214, 246}, {216, 248},
    {198, 230}, {208, 240}, {221, 253}, {222, 254}, {260, 261}, {262, 263}, {280, 281}, {321, 322},
    {323, 324}, {211, 243}, {346, 347}, {377, 378}, {379, 380}, {268, 269}, {270, 271}, {282, 283},
    {327, 328}, {344, 345}, {352, 353}, {356, 357}, {366, 367}, {902, 940}, {904, 941}, {905, 942},
    {906, 943}, {908, 972}, {910, 973}, {911, 974}, {304, 105}, {73, 305},  {313, 314}, {317, 318},
    {340, 341}, {278, 279}, {302, 303}, {370, 371}, {362, 363}, {256, 257}, {274, 275}, {298, 299},
    {332, 333}, {272, 273}, {258, 259}, {536, 537}, {538, 539},
};
static_assert(std::size(kPairList) == 69);

constexpr auto kPairs = [] {
  std::array<std::pair<char32_t, char32_t>, std::size(kPairList)> a{};
  std::copy(std::begin(kPairList), std::end(kPairList), a.begin());
  std::sort(a.begin(), a.end());
  return a;
}();

enum class Kind : std::uint8_t { Literal, Star, Plus, Quest, Dot };

struct Rule {
  Kind kind = Kind::Literal;
  bool lazy = false;
  bool ascii = true;     // literal made of ASCII characters only
  bool dead = false;     // literal holding U+FFFD, which no subject character can equal
  std::string text;      // literal (folded when folding is on) or the wildcard token while compiling
  std::u32string runes;  // the literal's characters, for the folding comparison
};

}  // namespace

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(base::LowerASCII(static_cast<char>(c)));
  if ((c >= 913 && c <= 937) || (c >= 1040 && c <= 1071) || (c >= 65313 && c <= 65338)) return c + 32;
  if (c >= 1329 && c <= 1366) return c + 48;
  auto it = std::lower_bound(kPairs.begin(), kPairs.end(), c,
                             [](const auto& p, char32_t v) { return p.first < v; });
  if (it != kPairs.end() && it->first == c) return it->second;
  return c;
}

struct Matcher::Program {
  std::vector<Rule> rules;
  bool fold = false;
};

namespace {

// What a match needs to know about the subject, found in one scan: the length of the leading part that is
// valid UTF-8 without U+FFFD (consuming, comparing and searching never go past it) and whether that part is
// plain ASCII (which allows byte-wise folding).
struct Subject {
  std::string_view s;
  size_t valid = 0;
  bool ascii = true;
};

Subject scanSubject(std::string_view s) {
  Subject sub{s};
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacement) break;
    sub.ascii = false;
    i += r.len;
  }
  sub.valid = i;
  return sub;
}

enum class Mode { Anchored, First, Last };

constexpr size_t npos = std::string_view::npos;

// Steps over one character at p; false at the end of the valid part.
bool consume(const Subject& sub, size_t& p) {
  if (p >= sub.valid) return false;
  p += sub.ascii ? 1 : DecodeRune(sub.s, p).len;
  return true;
}

// Compares the literal at q with folding; returns the end of the matched place or npos.
size_t foldedAt(const Subject& sub, size_t q, const Rule& lit) {
  for (char32_t want : lit.runes) {
    if (q >= sub.valid) return npos;
    Rune r = DecodeRune(sub.s, q);
    if (FoldCase(r.cp) != want) return npos;
    q += r.len;
  }
  return q;
}

// Byte search in hay: the first or the last place of needle (not empty).
size_t findFirst(std::string_view hay, std::string_view needle) {
  const void* hit = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return hit ? static_cast<const char*>(hit) - hay.data() : npos;
}

size_t findLast(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return npos;
  const char* base = hay.data();
  for (size_t window = hay.size() - needle.size() + 1; window > 0;) {
    const void* hit = memrchr(base, needle[0], window);
    if (!hit) return npos;
    const size_t q = static_cast<const char*>(hit) - base;
    if (std::memcmp(base + q + 1, needle.data() + 1, needle.size() - 1) == 0) return q;
    window = q;
  }
  return npos;
}

// The same for an ASCII subject against a folded ASCII literal.
bool asciiFoldedEqual(const char* s, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i)
    if (static_cast<unsigned char>(base::LowerASCII(s[i])) != static_cast<unsigned char>(lit[i])) return false;
  return true;
}

// Where an ASCII subject may hold a folded ASCII literal: the places of either case of its first character,
// found with memchr/memrchr and tried nearest first.
size_t asciiFoldedFind(std::string_view hay, std::string_view lit, Mode mode) {
  if (lit.size() > hay.size()) return npos;
  const char* s = hay.data();
  if (mode == Mode::Anchored) return asciiFoldedEqual(s, lit) ? 0 : npos;
  const char lower = lit[0];
  const char upper = lower >= 'a' && lower <= 'z' ? char(lower - 32) : lower;
  const size_t starts = hay.size() - lit.size() + 1;  // places where the literal fits
  if (mode == Mode::First) {
    size_t from = 0;
    auto next = [&](char c) {
      const void* hit = std::memchr(s + from, c, starts - from);
      return hit ? size_t(static_cast<const char*>(hit) - s) : npos;
    };
    size_t a = next(lower), b = upper == lower ? npos : next(upper);
    while (from < starts) {
      const size_t q = std::min(a, b);
      if (q == npos) return npos;
      if (asciiFoldedEqual(s + q, lit)) return q;
      from = q + 1;
      if (from >= starts) break;
      if (a == q) a = next(lower);
      if (b == q) b = next(upper);
    }
    return npos;
  }
  size_t window = starts;
  auto prev = [&](char c) {
    const void* hit = memrchr(s, c, window);
    return hit ? size_t(static_cast<const char*>(hit) - s) : npos;
  };
  size_t a = prev(lower), b = upper == lower ? npos : prev(upper);
  while (true) {
    const size_t q = a == npos ? b : b == npos ? a : std::max(a, b);
    if (q == npos) return npos;
    if (asciiFoldedEqual(s + q, lit)) return q;
    window = q;
    if (a == q) a = prev(lower);
    if (b == q) b = upper == lower ? npos : prev(upper);
  }
}

// Places the literal at or after p as the mode says and moves p to the end of the place found.
bool placeLiteral(const Subject& sub, size_t& p, const Rule& lit, Mode mode, bool fold) {
  if (lit.dead) return false;
  // Nothing is compared or found past the valid part. Inside it both sides are valid UTF-8, so a byte match
  // always starts and ends on character boundaries.
  const std::string_view rest = sub.s.substr(p, sub.valid - p);
  size_t at = 0;
  if (!fold) {
    if (mode == Mode::Anchored) {
      if (!rest.starts_with(lit.text)) return false;
    } else {
      at = mode == Mode::First ? findFirst(rest, lit.text) : findLast(rest, lit.text);
      if (at == npos) return false;
    }
    p += at + lit.text.size();
    return true;
  }
  if (sub.ascii) {
    if (!lit.ascii) return false;  // no ASCII character folds to a non-ASCII one
    at = asciiFoldedFind(rest, lit.text, mode);
    if (at == npos) return false;
    p += at + lit.text.size();
    return true;
  }
  // Character by character: a folded character may be shorter than the original (U+0130 folds to 'i').
  size_t end = npos;
  if (mode == Mode::Anchored) {
    end = foldedAt(sub, p, lit);
  } else if (mode == Mode::First) {
    for (size_t q = p; q < sub.valid && end == npos; q += DecodeRune(sub.s, q).len)
      end = foldedAt(sub, q, lit);
  } else {
    for (size_t q = sub.valid; q > p && end == npos;) {
      --q;
      while (q > p && (static_cast<unsigned char>(sub.s[q]) & 0xC0) == 0x80) --q;  // back to a lead byte
      end = foldedAt(sub, q, lit);
    }
  }
  if (end == npos) return false;
  p = end;
  return true;
}

}  // namespace

Matcher::Matcher() = default;
Matcher::Matcher(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

bool Matcher::Match(std::string_view subject) const {
  if (!program_ || program_->rules.empty()) return true;
  const auto& rules = program_->rules;
  const Subject sub = scanSubject(subject);
  const size_t end = subject.size();
  size_t p = 0;
  Mode mode = Mode::Anchored;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    const bool last = i + 1 == rules.size();
    switch (rule.kind) {
      case Kind::Quest:
        if (p == end) return last;  // a trailing '?' may match nothing
        if (!consume(sub, p)) return false;
        mode = Mode::Anchored;
        break;
      case Kind::Dot:
        if (!consume(sub, p)) return false;
        mode = Mode::Anchored;
        break;
      case Kind::Plus:
        if (!consume(sub, p)) return false;
        [[fallthrough]];
      case Kind::Star:
        if (p == end) return last;
        mode = rule.lazy ? Mode::First : Mode::Last;
        break;
      case Kind::Literal:
        if (!placeLiteral(sub, p, rule, mode, program_->fold)) return false;
        break;
    }
  }
  if (p == end) return true;
  // A trailing '*' or '+' takes the rest, whatever it holds.
  return rules.back().kind == Kind::Star || rules.back().kind == Kind::Plus;
}

std::string Matcher::String() const {
  std::string out;
  if (!program_) return out;
  for (const Rule& rule : program_->rules) {
    switch (rule.kind) {
      case Kind::Literal:
        for (char c : rule.text) {
          if (c == '*' || c == '+' || c == '.' || c == '?' || c == '\\') out += '\\';
          out += c;
        }
        break;
      case Kind::Star:
        out += rule.lazy ? "*?" : "*";
        break;
      case Kind::Plus:
        out += rule.lazy ? "+?" : "+";
        break;
      case Kind::Quest:
        out += '?';
        break;
      case Kind::Dot:
        out += '.';
        break;
    }
  }
  return out;
}

Matcher Compile(std::string_view pattern, Options options) {
  const bool extended = options & Extended;
  const bool fold = options & CaseInsensitive;
  auto program = std::make_shared<Matcher::Program>();
  program->fold = fold;
  auto& rules = program->rules;

  // The rule being built. Wildcard tokens are collected as text under a provisional kind and checked at
  // the end, once it is known whether a literal follows them.
  Rule cur;
  auto addLiteral = [&](char32_t c) {
    if (cur.kind != Kind::Literal) {
      rules.push_back(std::move(cur));
      cur = Rule{};
    }
    AppendRune(cur.text, c);
    cur.runes += c;
    if (c >= 0x80) cur.ascii = false;
    if (c == kReplacement) cur.dead = true;
  };
  auto addWild = [&](char c) {
    if (cur.kind == Kind::Literal) {
      if (!cur.text.empty()) rules.push_back(std::move(cur));
      cur = Rule{};
      cur.kind = Kind::Star;
    }
    cur.text += c;
  };

  bool escaping = false;
  for (size_t i = 0; i < pattern.size();) {
    const Rune r = DecodeRune(pattern, i);
    i += r.len;
    const char32_t c = r.cp;
    const bool special = c == '*' || c == '?' || c == '+' || c == '.' || c == '\\';
    if (escaping) {
      if (!special) {
        std::string ch;
        AppendRune(ch, c);
        throw act::Error("cannot escape '" + ch + "'");
      }
      addLiteral(c);  // escaped characters have no case
      escaping = false;
    } else if (extended && c == '\\') {
      escaping = true;
    } else if (c == '*' || c == '?' || (extended && (c == '+' || c == '.'))) {
      addWild(char(c));
    } else {
      addLiteral(special ? c : (fold ? FoldCase(c) : c));
    }
  }
  if (escaping) throw act::Error("dangling escape");
  if (!cur.text.empty()) rules.push_back(std::move(cur));

  for (size_t i = 0; i < rules.size(); ++i) {
    Rule& rule = rules[i];
    if (rule.kind == Kind::Literal) continue;
    const std::string& tok = rule.text;
    const bool hasLiteralAfter = i + 1 < rules.size();
    if (tok == "*" || tok == "+" || tok == "?" || tok == ".") {
      rule.kind = tok == "*" ? Kind::Star : tok == "+" ? Kind::Plus : tok == "?" ? Kind::Quest : Kind::Dot;
    } else if (extended && (tok == "*?" || tok == "+?")) {
      rule.kind = tok[0] == '*' ? Kind::Star : Kind::Plus;
      rule.lazy = hasLiteralAfter;  // with nothing after it there is nothing to find early
    } else if (!extended && tok.size() == 2) {
      throw act::Error("bad pattern '" + tok + "' for simple mode");
    } else {
      throw act::Error("bad pattern '" + tok + "'");
    }
    rule.text.clear();
  }
  return Matcher(std::move(program));
}

}  // namespace wild

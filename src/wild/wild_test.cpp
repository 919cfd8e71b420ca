#include "wild/wild.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "act/act.h"

namespace {

using wild::CaseInsensitive;
using wild::Extended;
using wild::Options;

constexpr Options kSimple{};
constexpr Options kExt = Extended;
constexpr Options kExtFold = Extended | CaseInsensitive;
constexpr Options kFold = CaseInsensitive;

struct MatchCase {
  const char* pattern;
  Options options;
  const char* subject;
  bool want;
};

void runMatchCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern << "' options " << c.options << " subject '"
                                    << c.subject << "'");
    EXPECT_EQ(wild::Compile(c.pattern, c.options).Match(c.subject), c.want);
  }
}

TEST(Match, Language) {
  runMatchCases({
      {"/api/*", kSimple, "/api/", true},
      {"/api/*", kSimple, "/api/x/y", true},
      {"/api/*", kSimple, "/apix", false},
      {"/api/*", kSimple, "/api", false},
      {"abc?", kSimple, "abc", true},
      {"abc?", kSimple, "abcd", true},
      {"abc?", kSimple, "abcde", false},
      {"a?b", kSimple, "ab", false},  // only a trailing '?' may match nothing
      {"a?b", kSimple, "axb", true},
      {"?", kSimple, "é", true},  // one character, not one byte
      {"?", kSimple, "éé", false},
      {"a+", kExt, "a", false},
      {"a+", kExt, "ab", true},
      {"a+", kExt, "abc", true},
      {"a+", kSimple, "a+", true},
      {"a+", kSimple, "ab", false},
      {"a.c", kExt, "a日c", true},
      {"a.c", kExt, "ac", false},
      {"a.c", kSimple, "a.c", true},
      {"a.c", kSimple, "abc", false},
      {"a\\b", kSimple, "a\\b", true},
      {"*\\.json", kExtFold, "/X/Y.JSON", true},
      {"*\\.json", kExtFold, "/X/YxJSON", false},
      {"+", kExt, "", false},
      {"*", kSimple, "", true},
      {"", kSimple, "", true},
      {"", kSimple, "anything at all", true},
      {"", kExt, "\xff", true},
      {"a", kSimple, "A", false},
  });
}

// A literal after a greedy wildcard is placed at its last occurrence and never moved back; after a lazy one
// at its first occurrence.
TEST(Match, NoBacktracking) {
  runMatchCases({
      {"*a*b*", kSimple, "xaxbxa", false},
      {"*?a*b*", kExt, "xaxbxa", true},
      {"*a?", kSimple, "aab", true},  // last 'a', then '?' takes the 'b'
      {"*?a?", kExt, "aab", false},   // first 'a', then '?' takes the second 'a', 'b' is left over
      {"+?/*", kExt, "x/y/z", true},
      {"+?/", kExt, "/x/", true},    // '+' eats the first '/', the next one is the first occurrence after it
      {"+?/", kExt, "x/y/", false},  // first '/' after one character ends before the subject does
      {"+/", kExt, "x/y/", true},
      {"a+?", kExt, "ab", true},  // a trailing lazy form acts as the plain one
      {"a+?", kExt, "a", false},
      {"a*?", kExt, "a", true},
      {"*ab", kSimple, "abab", true},
      {"*?ab", kExt, "abab", false},
  });
}

TEST(Match, CaseFolding) {
  runMatchCases({
      {"I", kFold, "i", true},
      {"i", kFold, "I", true},
      {"I", kFold, "ı", false},  // 'I' folds to 'i', never to dotless i
      {"ı", kFold, "I", false},
      {"ı", kFold, "ı", true},
      {"i", kFold, "İ", true},  // capital dotted I folds to plain 'i' (one byte less)
      {"ix", kFold, "İX", true},
      {"*ix", kFold, "aİx", true},
      {"*?i*", kExt | CaseInsensitive, "aİb", true},
      {"*?ab", kExtFold, "xAxAB", true},  // the first upper-case candidate fails, the next one fits
      {"*ab", kFold, "ABxAx", false},
      {"İ?", kFold, "iz", true},
      {"ã", kFold, "Ã", false},  // Ã, Ò, Ú are not in the table
      {"Ã", kFold, "Ã", true},
      {"ò", kFold, "Ò", false},
      {"ω", kFold, "Ω", true},  // Greek range ends at 937
      {"α", kFold, "Α", true},
      {"ϊ", kFold, "Ϊ", false},  // 938 is outside it
      {"я", kFold, "Я", true},
      {"а", kFold, "А", true},
      {"ա", kFold, "Ա", true},  // Armenian: plus 48
      {"ֆ", kFold, "Ֆ", true},
      {"ａ", kFold, "Ａ", true},  // full width
      {"ｚ", kFold, "Ｚ", true},
      {"ÿ", kFold, "Ÿ", true},
      {"ά", kFold, "Ά", true},
      {"ș", kFold, "Ș", true},
      {"ß", kFold, "SS", false},
      {"*JSON", kFold, "/a/b.json", true},
      {"*json", kSimple, "/a/b.JSON", false},
      {"/API/*/dev?", kFold, "/api/x/DEVS", true},
  });
}

TEST(Match, MalformedSubjectsStopConsumingAndSearching) {
  const char* bad[] = {
      "\xff",
      "\xc0\xaf" /* overlong */,
      "\xed\xa0\x80" /* surrogate */,
      "\xf4\x90\x80\x80" /* > U+10FFFF */,
      "\xe4\xb8" /* truncated */,
      "\xef\xbf\xbd" /* U+FFFD itself */,
      "\x80",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(testing::Message() << "subject bytes of length " << std::string(s).size());
    EXPECT_FALSE(wild::Compile("?").Match(s));
    EXPECT_FALSE(wild::Compile(".", kExt).Match(s));
    EXPECT_TRUE(wild::Compile("*").Match(s));
    EXPECT_FALSE(wild::Compile("+", kExt).Match(s));  // needs one readable character
    EXPECT_TRUE(wild::Compile("x+", kExt).Match("xy" + std::string(s)));
    EXPECT_FALSE(wild::Compile("*a", kFold).Match(std::string(s) + "a"));
    EXPECT_TRUE(wild::Compile("a*", kFold).Match("A" + std::string(s)));
  }
  runMatchCases({
      {"*a", kSimple,
       "xa\xff"
       "a",
       false},  // the search for 'a' ends at the bad byte
      {"*a*", kSimple,
       "xa\xff"
       "a",
       true},
      {"*a*", kFold,
       "xA\xff"
       "a",
       true},
      {"*a", kFold,
       "xé\xff"
       "a",
       false},
      {"*?b", kExt,
       "a\xff"
       "b",
       false},
      {"a\xff"
       "b",
       kSimple,
       "a\xff"
       "b",
       false},  // a literal holding a bad sequence never compares equal
      {"ab", kSimple, "a\xef\xbf\xbd", false},
      {"a*", kSimple, "a\xef\xbf\xbd", true},
  });
}

TEST(Compile, Errors) {
  struct Case {
    const char* pattern;
    Options options;
    const char* message;
  } cases[] = {
      {"abc\\", kExt, "dangling escape"},
      {"a\\x", kExt, "cannot escape 'x'"},
      {"\\é", kExt, "cannot escape 'é'"},
      {"**\\", kExt, "dangling escape"},
      {"\\x**", kExt, "cannot escape 'x'"},
      {"a**", kSimple, "bad pattern '**' for simple mode"},
      {"*?", kSimple, "bad pattern '*?' for simple mode"},
      {"a***", kSimple, "bad pattern '***'"},
      {"*.json", kExt, "bad pattern '*.'"},
      {"?*", kExt, "bad pattern '?*'"},
      {"a*?*b", kExt, "bad pattern '*?*'"},
      {"x+.y*?+z", kExt, "bad pattern '+.'"},  // the first bad token is named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      wild::Compile(c.pattern, c.options);
      ADD_FAILURE() << "compiled";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Matcher, String) {
  struct Case {
    const char* pattern;
    Options options;
    const char* want;
  } cases[] = {
      {"/api/*", kSimple, "/api/*"},
      {"a+b.c\\", kSimple, "a\\+b\\.c\\\\"},
      {"*?a*?", kExt, "*?a*"},
      {"+?x+", kExt, "+?x+"},
      {"\\*\\?x.\\\\", kExt, "\\*\\?x.\\\\"},
      {"AbÇ*", kFold, "abç*"},
      {"", kSimple, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(wild::Compile(c.pattern, c.options).String(), c.want);
  }
  EXPECT_EQ(wild::Matcher().String(), "");
  EXPECT_TRUE(wild::Matcher().Match("x"));
}

// The matcher against a plain interpretation of the matching steps over decoded, folded characters, on
// random rule lists and subjects: catches faults in the byte-level fast paths (ASCII folding, memmem-style
// search, the validity scan).
struct OracleRule {
  char wild = 0;  // 0 for a literal, else '*', '+', '?' or '.'
  bool lazy = false;
  std::u32string lit;
};

std::u32string decodeValid(const std::string& s, bool& tail) {
  std::u32string out;
  size_t i = 0;
  for (; i < s.size();) {
    const unsigned char c = s[i];
    char32_t r;
    int n;
    // Only the encodings the generator uses need decoding; anything else stops the valid part.
    if (c < 0x80) {
      r = c, n = 1;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && i + 1 < s.size() && (s[i + 1] & 0xC0) == 0x80) {
      r = (c & 0x1F) << 6 | (s[i + 1] & 0x3F), n = 2;
    } else if (s.compare(i, 3, "日") == 0) {
      r = U'日', n = 3;
    } else {
      break;
    }
    out += r;
    i += n;
  }
  tail = i < s.size();
  return out;
}

bool oracle(const std::vector<OracleRule>& rules, bool fold, const std::string& subject) {
  bool tail = false;
  std::u32string s = decodeValid(subject, tail);
  if (fold)
    for (auto& c : s) c = wild::FoldCase(c);
  const size_t n = s.size();
  auto atEnd = [&](size_t p) { return p == n && !tail; };
  if (rules.empty()) return true;
  size_t p = 0;
  char mode = 'A';
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const bool last = i + 1 == rules.size();
    if (r.wild == '?') {
      if (atEnd(p)) return last;
      if (p >= n) return false;
      ++p, mode = 'A';
    } else if (r.wild == '.') {
      if (p >= n) return false;
      ++p, mode = 'A';
    } else if (r.wild == '*' || r.wild == '+') {
      if (r.wild == '+' && p++ >= n) return false;
      if (atEnd(p)) return last;
      mode = r.lazy && !last ? 'F' : 'L';
    } else {
      std::u32string lit = r.lit;
      if (fold)
        for (auto& c : lit) c = wild::FoldCase(c);
      long found = -1;
      for (size_t q = p; q + lit.size() <= n; ++q) {
        if (s.compare(q, lit.size(), lit) != 0) continue;
        found = long(q);
        if (mode != 'L') break;
      }
      if (found < 0 || (mode == 'A' && size_t(found) != p)) return false;
      p = size_t(found) + lit.size();
    }
  }
  return atEnd(p) || rules.back().wild == '*' || rules.back().wild == '+';
}

TEST(Match, AgreesWithPlainInterpretation) {
  const std::vector<std::string> subjectPieces = {"a", "a", "b", "A", "B",  "/",    ".",
                                                  "é", "É", "İ", "i", "日", "\xff", "\xef\xbf\xbd"};
  const std::vector<std::pair<std::string, char32_t>> litPieces = {
      {"a", U'a'}, {"b", U'b'}, {"A", U'A'}, {"/", U'/'}, {"\\.", U'.'},
      {"é", U'é'}, {"É", U'É'}, {"İ", U'İ'}, {"i", U'i'}, {"日", U'日'}};
  const std::vector<std::string> wildTokens = {"*", "*?", "+", "+?", "?", "."};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int matched = 0;
  for (int iter = 0; iter < 40000; ++iter) {
    const bool fold = iter % 2;
    std::vector<OracleRule> rules;
    std::string pattern;
    bool wildNext = pick(2);
    for (size_t k = pick(5); k > 0; --k, wildNext = !wildNext) {
      OracleRule r;
      if (wildNext) {
        const std::string& tok = wildTokens[pick(wildTokens.size())];
        r.wild = tok[0];
        r.lazy = tok.size() == 2;
        pattern += tok;
      } else {
        for (size_t m = 1 + pick(2); m > 0; --m) {
          const auto& [text, c] = litPieces[pick(litPieces.size())];
          r.lit += c;
          pattern += text;
        }
      }
      rules.push_back(r);
    }
    std::string subject;
    for (size_t m = pick(8); m > 0; --m) {
      size_t k = pick(subjectPieces.size() * 4);
      // Mostly ASCII so that the ASCII paths get exercised too.
      subject += k < subjectPieces.size() ? subjectPieces[k] : subjectPieces[k % 7];
    }
    const bool want = oracle(rules, fold, subject);
    matched += want;
    const auto m = wild::Compile(pattern, fold ? kExtFold : kExt);
    ASSERT_EQ(m.Match(subject), want)
        << "pattern '" << pattern << "' fold " << fold << " subject '" << subject << "'";
  }
  // The generator must produce both outcomes in fair numbers, or the comparison says little.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 38000);
}

}  // namespace

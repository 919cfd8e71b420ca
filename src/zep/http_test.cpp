/*
 * Checks the header store, case folding, status phrases, dates, error answers and URL helpers
 * against literal expected results. Table-driven tests name the current input through
 * SCOPED_TRACE, so a failure points to its row. Each test builds its own objects and shares
 * nothing with the others, but the steps inside the Headers and date cache tests build on one
 * another and must keep their order.
 */
#include "zep/http.h"
#include "zep/internal/date_cache.h"

#include <gtest/gtest.h>

#include "zep/testing/recording_writer.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

using zep::testing::RecordingWriter;

TEST(EscapePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Escaping works byte by byte with upper-case hex digits, so the two UTF-8 bytes C3 A9 of one
  // letter give two escapes. Dots stay while '/' is escaped, which turns "x/../y" into a single
  // segment without a parent step.
  constexpr Case kCases[] = {
      {"App_1.2.3-r~x.apk", "App_1.2.3-r~x.apk"},
      {"a#b?c", "a%23b%3Fc"},
      {"a%25b", "a%2525b"},
      {"x/../y", "x%2F..%2Fy"},
      {"caf\xc3\xa9 v1", "caf%C3%A9%20v1"},
      {"a+b&c=d;e", "a%2Bb%26c%3Dd%3Be"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zep::EscapePathSegment(c.in), c.out);
    // The path decoder must give back the exact input. That is why '%' is escaped too: "a%25b"
    // travels as "a%2525b" and decodes to "a%25b", not to "a%b".
    std::string back;
    ASSERT_TRUE(zep::PathUnescape(zep::EscapePathSegment(c.in), back));
    EXPECT_EQ(back, c.in);
  }
}

TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
  zep::Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "x");
  h.Add("set-cookie", "b=2");
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  EXPECT_EQ(h.Get("Set-cookie"), "a=1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set keeps one field of the name, in the place of the first.
  h.Set("SET-COOKIE", "c=3");
  // Three fields went in and the second cookie is gone, so X-Other now stands at index 1.
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].second, "c=3");
  EXPECT_EQ(h.Fields()[1].first, "X-Other");

  // A name not yet present goes to the end, with its spelling kept.
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back(), (zep::Headers::Field{"New", "n"}));

  // This makes four fields, two of them X-Other in different spellings; Del must take both,
  // leaving the cookie and New.
  h.Add("x-other", "y");
  h.Del("X-OTHER");
  EXPECT_FALSE(h.Has("x-other"));
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(EqualFold, UnicodeSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Characters are matched, not bytes: "k" takes one byte and U+212A three, so a comparison of
  // lengths up front would reject equal texts.
  const Case cases[] = {
      {"Go", "GO", true},
      {"σ", "Σ", true},
      {"ς", "Σ", true},
      {"k", "\u212A", true},  // Kelvin sign folds to k
      {"Ünïcode", "üNÏCODE", true},
      {"a", "b", false},
      {"abc", "ab", false},
      {"straße", "STRASSE", false},  // full folding is not simple folding
      {"\xff", "\xfe", true},        // malformed bytes both read as U+FFFD
      {"", "", true},
      {"Content-TYPE", "content-type", true},
      {"@[`{", "`{@[", false},    // not letters: 0x20 apart, yet not the same character
      {"X-K", "x-\u212A", true},  // ASCII first, then the rest folded
      {"ab\u212A", "AB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(zep::EqualFold(c.a, c.b), c.want);
  }
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(zep::StatusText(200), "OK");
  EXPECT_EQ(zep::StatusText(404), "Not Found");
  EXPECT_EQ(zep::StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(zep::StatusText(501), "Not Implemented");
  // A code without a standard phrase gives empty text.
  EXPECT_EQ(zep::StatusText(299), "");
}

TEST(HttpDate, ImfFixdateInGmt) {
  using namespace std::chrono;
  // The 900 ms are dropped; rounding would give 04:22:32.
  auto t = sys_days{year{2026} / December / 13} + 4h + 22min + 31s + 900ms;
  EXPECT_EQ(zep::HttpDate(t), "Sun, 13 Dec 2026 04:22:31 GMT");
  EXPECT_EQ(zep::HttpDate(sys_days{year{1970} / January / 1} - 500ms), "Wed, 31 Dec 1969 23:59:59 GMT");
  // One-digit days and hours are padded to two digits.
  EXPECT_EQ(zep::HttpDate(sys_days{year{2000} / March / 5}), "Sun, 05 Mar 2000 00:00:00 GMT");
}

// The Date text is kept for a second: each step below is a time the clock gives, in the order it gives them,
// and the text that must come out (a clock set back, and the half second before the epoch, included).
TEST(HttpDate, TheCachedTextTurnsWithTheSecond) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 13} + 4h + 22min + 31s;
  const auto epoch = sys_days{year{1970} / January / 1};
  const struct {
    system_clock::time_point now;
    const char* text;
  } steps[] = {
      {t, "Sun, 13 Dec 2026 04:22:31 GMT"},
      {t + 999ms, "Sun, 13 Dec 2026 04:22:31 GMT"},
      {t + 1s, "Sun, 13 Dec 2026 04:22:32 GMT"},
      {t + 1s + 500ms, "Sun, 13 Dec 2026 04:22:32 GMT"},
      {t + 61s, "Sun, 13 Dec 2026 04:23:32 GMT"},
      {t - 1ms, "Sun, 13 Dec 2026 04:22:30 GMT"},  // set back
      {epoch + 200ms, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {epoch - 500ms, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // One cache serves all steps, because the risk is text left over from the step before. The step
  // at 61 s shows the same ":32" as its predecessor, so comparing only the seconds within the
  // minute would return the old minute.
  zep::internal::DateCache cache;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(cache.At(s.now), s.text);
  }
}

TEST(Error, PlainTextAnswer) {
  RecordingWriter w;
  // Both fields describe some other body. The error text with its line end is 19 bytes, so a
  // leftover length of 123 would misframe the answer.
  w.header.Set("Content-Length", "123");
  w.header.Set("Content-Type", "application/json");
  zep::Error(w, "Method Not Allowed", 405);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Method Not Allowed\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Get reads just the first value; the count proves that the old type was replaced rather than
  // joined by a second one.
  EXPECT_EQ(w.header.Values("Content-Type").size(), 1u);
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Content-Length"));
}

TEST(Unescape, PathAndQuery) {
  struct Case {
    const char* in;
    bool pathOk;
    const char* path;
    bool queryOk;
    const char* query;
  };
  // Only '+' is read differently by the two decoders. Hex digits count in either case, and a '%'
  // without two of them after it fails.
  const Case cases[] = {
      {"a%20b", true, "a b", true, "a b"},   {"a+b", true, "a+b", true, "a b"},
      {"%2Fx%2f", true, "/x/", true, "/x/"}, {"%e4%b8%AD", true, "中", true, "中"},
      {"%zz", false, "", false, ""},         {"%4", false, "", false, ""},
      {"100%", false, "", false, ""},        {"", true, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The filler shows that success overwrites the output: for an empty input the result must be
    // empty, not this text. After a failure the content is left unchecked.
    std::string out = "untouched";
    EXPECT_EQ(zep::PathUnescape(c.in, out), c.pathOk);
    if (c.pathOk) {
      EXPECT_EQ(out, c.path);
    }
    out = "untouched";
    EXPECT_EQ(zep::QueryUnescape(c.in, out), c.queryOk);
    if (c.queryOk) {
      EXPECT_EQ(out, c.query);
    }
  }
}

TEST(ParseQuery, PairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    Pairs want;
  };
  // A bare name gets an empty value, an empty name is kept, and the nothing between "&&" gives no
  // pair. Only the first '=' splits, so "x=a=b" has the value "a=b". A bad pair is dropped without
  // losing those after it.
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=a+b%21&T=x", {{"q", "a b!"}, {"T", "x"}}},
      {"flag&=y&&k=", {{"flag", ""}, {"", "y"}, {"k", ""}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},  // a semicolon spoils its pair
      {"bad=%zz&%zz=1&ok=1", {{"ok", "1"}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(zep::ParseQuery(c.query), c.want);
  }
}

TEST(CleanPath, RootedLexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." at the root has nothing to remove: in "a/../../b" the first takes away "a", the second
  // does nothing, and "/b" is left. Names such as "..." and "..b" merely start with dots and stay.
  const Case cases[] = {
      {"", "/"},
      {"..", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/../a", "/a"},
      {"a/../../b", "/b"},
      {"//a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/abc/def/..", "/abc"},
      {"/a/b/../../..", "/"},
      {"/.../a/..b", "/.../a/..b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zep::CleanPath(c.in), c.want);
  }
}

}  // namespace

/*
 * Pins down the edge behaviour of the base helpers: text decoding and trimming, hex and URL
 * encoding, name rules, descriptor ownership and the check for ended processes. Pure functions run
 * through tables of inputs and expected results, and the loops print or trace the input so that a
 * failure names its row. The descriptor tests use real pipe ends and ask the kernel whether each
 * number is still open, so the order of closing and asking matters. The process test forks a child
 * that must stay alive until its table has been checked.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/ident.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/testing/process_tag.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

// A malformed row expects len 1, not 0, so a caller that advances by len steps over one bad byte
// and tries again at the next.
struct DecodeCase {
  std::string in;
  char32_t cp;
  std::size_t len;
  bool ok;
};

// The well-formed rows sit at the edges of each encoded length: 0x7FF is the last two-byte value
// and 0x800 the first of three, 0xD7FF is the last before the surrogates, and 0x10FFFF is the last
// of all.
TEST(Utf8, DecodeBoundaries) {
  const DecodeCase cases[] = {
      {"A", 'A', 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is well-formed
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", base::kRuneError, 1, false},          // lone continuation
      {"\xC0\x80", base::kRuneError, 1, false},      // overlong NUL
      {"\xC1\xBF", base::kRuneError, 1, false},      // overlong
      {"\xE0\x9F\xBF", base::kRuneError, 1, false},  // overlong three-byte
      {"\xED\xA0\x80", base::kRuneError, 1, false},  // surrogate
      {"\xF0\x8F\xBF\xBF", base::kRuneError, 1, false},
      {"\xF4\x90\x80\x80", base::kRuneError, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", base::kRuneError, 1, false},
      {"\xE2\x82", base::kRuneError, 1, false},  // truncated
      {"\xE2\x28\xA1", base::kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    const base::Rune r = base::DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(r.len, c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(r.ok, c.ok) << testing::PrintToString(c.in);
    // RuneLen answers 0 where DecodeRune answers len 1, so the two are not interchangeable: a loop
    // advancing by RuneLen would stand still on a malformed byte.
    EXPECT_EQ(base::RuneLen(c.in, 0), c.ok ? c.len : 0) << testing::PrintToString(c.in);
  }
  // At the end of the text the length is 0, which tells the end apart from a malformed byte with
  // its length of 1.
  EXPECT_EQ(base::DecodeRune("ab", 2).len, 0u);
  EXPECT_EQ(base::DecodeRune("", 0).len, 0u);
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= base::kMaxRune; ++cp) {
    // UTF-8 has no form for surrogates; AppendRune writes U+FFFD for them, so the value could not
    // come back.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    base::AppendRune(s, cp);
    const base::Rune r = base::DecodeRune(s);
    // ASSERT stops at the first failure; EXPECT could report over a million of them.
    ASSERT_TRUE(r.ok) << unsigned(cp);
    ASSERT_EQ(r.cp, cp);
    ASSERT_EQ(r.len, s.size()) << unsigned(cp);
  }
}

TEST(Utf8, AppendReplacesWhatIsNotACharacter) {
  // Both ends of the surrogate range, the first value past the last character, and the largest
  // value the type holds.
  for (char32_t cp : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    std::string s;
    base::AppendRune(s, cp);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << unsigned(cp);
  }
}

TEST(Utf8, CountTakesMalformedBytesAsOne) {
  EXPECT_EQ(base::RuneCount(""), 0u);
  EXPECT_EQ(base::RuneCount("h\xC3\xA9llo"), 5u);
  // The lead byte lacks its third byte and counts as one, then the continuation left alone counts
  // as another. The next text is one four-byte character and an exclamation mark.
  EXPECT_EQ(base::RuneCount("\xE2\x82"), 2u);
  EXPECT_EQ(base::RuneCount("\xF0\x9F\x98\x80!"), 2u);
}

TEST(Ascii, CaseTouchesOnlyAsciiLetters) {
  // The characters @ [ ` { lie just outside the letter ranges, so a bound wrong by one would
  // change them.
  EXPECT_EQ(base::ToLowerASCII("Content-TYPE \xC3\x89@[`{"), "content-type \xC3\x89@[`{");
  EXPECT_EQ(base::ToUpperASCII("get \xC3\xA9@[`{"), "GET \xC3\xA9@[`{");
  EXPECT_TRUE(base::EqualFoldASCII("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(base::EqualFoldASCII("Keep-Alive", "keep-alive "));
  EXPECT_FALSE(base::EqualFoldASCII("@", "`"));  // differ by the case bit but are not letters
  // These differ only in the second byte, 0x89 against 0xA9. That is the same 0x20 that separates
  // ASCII cases, yet they must stay unequal.
  EXPECT_FALSE(base::EqualFoldASCII("\xC3\x89", "\xC3\xA9"));
}

// Trimming works on bytes of the set, not on characters, so a no-break space (C2 A0) stays even
// with the widest set; base::TrimSpace is the one that removes it.
TEST(Ascii, TrimTakesOnlyTheGivenSet) {
  struct Case {
    std::string_view in, set, out;
  } cases[] = {
      {" \tx y\t ", base::kBlanks, "x y"},
      {"\r\n x \r\n", base::kBlanks, "\r\n x \r\n"},
      {"\r\n x \r\n", base::kLineSpace, "x"},
      {"\v\fx\v", base::kLineSpace, "\v\fx\v"},
      {"\v\fx\v", base::kCSpace, "x"},
      {" \t ", base::kBlanks, ""},
      {"", base::kBlanks, ""},
      {"\xC2\xA0x", base::kCSpace, "\xC2\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::TrimASCII(c.in, c.set), c.out) << c.in;
}

// The first byte outside the set ends the trim: with kBlanks a leading carriage return protects
// the blank behind it.
TEST(Ascii, TrimLeftKeepsTheEnd) {
  struct Case {
    std::string_view in, set, out;
  } cases[] = {
      {" \tx y\t ", base::kBlanks, "x y\t "},
      {"\r\n x", base::kBlanks, "\r\n x"},
      {"\r\n x", base::kLineSpace, "x"},
      {" \t ", base::kBlanks, ""},
      {"", base::kBlanks, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::TrimLeftASCII(c.in, c.set), c.out) << c.in;
}

// With only line ends in the set, "x \r\n" becomes "x ", the blank before them being kept.
TEST(Ascii, TrimRightKeepsTheStart) {
  struct Case {
    std::string_view in, set, out;
  } cases[] = {
      {" \tx y\t ", base::kBlanks, " \tx y"},
      {"x \r\n", base::kBlanks, "x \r\n"},
      {"x \r\n", "\r\n", "x "},
      {"200 OK  ", " ", "200 OK"},
      {" \t ", base::kBlanks, ""},
      {"", base::kBlanks, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::TrimRightASCII(c.in, c.set), c.out) << c.in;
}

// F_GETFD only reads the descriptor's flags, so asking changes nothing. A closed number that has
// been handed out again would count as open, so open nothing between a close and this check.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors (a pipe's ends), so a test can watch each one's life.
std::pair<int, int> twoFds() {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  return {p[0], p[1]};
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  auto [a, b] = twoFds();
  {
    base::UniqueFd x(a);
    base::UniqueFd y(std::move(x));
    // A moved-from owner must be empty, or its destructor would close the number a second time.
    EXPECT_FALSE(x);
    EXPECT_EQ(y.get(), a);
    base::UniqueFd z(b);
    z = std::move(y);  // b is closed, a now belongs to z
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(z.get(), a);
  }
  // Leaving the block destroyed z, the last owner of a.
  EXPECT_FALSE(isOpen(a));
}

TEST(UniqueFd, ReleaseKeepsAndCloseReports) {
  auto [a, b] = twoFds();
  base::UniqueFd x(a);
  // After release the number belongs to the test, which has to close it by hand; the empty x must
  // leave it open.
  EXPECT_EQ(x.release(), a);
  EXPECT_EQ(x.close(), 0);  // holds nothing: nothing to report
  EXPECT_TRUE(isOpen(a));
  ::close(a);

  base::UniqueFd y(b);
  EXPECT_EQ(y.close(), 0);
  EXPECT_FALSE(isOpen(b));
  EXPECT_EQ(y.get(), -1);

  base::UniqueFd gone(b);  // already closed behind its back: close() must say so
  EXPECT_EQ(gone.close(), -1);
  // Read straight after the failing close, before another call can overwrite errno.
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, ResetClosesThePreviousOne) {
  auto [a, b] = twoFds();
  base::UniqueFd x(a);
  // Taking over b closes a first-hand owned number; without an argument, reset only closes what is
  // held.
  x.reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  x.reset();
  EXPECT_FALSE(isOpen(b));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed: the text starts with NUL, and a view made from the bare literal
  // would be empty.
  EXPECT_EQ(base::HexLower(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(base::HexLower(""), "");
}

// Every byte: the sixteen digits of either case and nothing else.
TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // Adding 32 turns 'A' to 'F' into 'a' to 'f' (65 becomes 97), so one string of digits serves
    // both cases and the position found is the value: 'F' is found at 15.
    const auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
    EXPECT_EQ(base::HexValue(ch), at == std::string::npos || c == 0 ? -1 : static_cast<int>(at)) << c;
  }
}

// Fixed-width digits: zero-padded on the left, higher digits than asked for dropped.
TEST(Hex, AppendLowerFixedWidth) {
  struct Case {
    std::uint64_t v;
    int digits;
    std::string_view out;
  } cases[] = {
      {0, 2, "00"},
      {0x1f, 2, "1f"},
      {0xab, 8, "000000ab"},
      {0x1234, 2, "34"},
      {0xffffffffffffffffULL, 16, "ffffffffffffffff"},
      {0x0123456789abcdefULL, 16, "0123456789abcdef"},
      {7, 0, ""},
  };
  for (const auto& c : cases) {
    // The leading mark shows that digits are added after existing text, and that a width of 0 adds
    // nothing.
    std::string out = "<";
    base::AppendHexLower(out, c.v, c.digits);
    EXPECT_EQ(out, "<" + std::string(c.out)) << c.v << " " << c.digits;
  }
}

TEST(Hex, BytesAndDigitRuns) {
  struct Case {
    char hi, lo;
    int byte;
  } pairs[] = {
      {'0', '0', 0}, {'f', 'F', 255}, {'A', '5', 0xa5}, {'7', 'e', 0x7e},
      {'g', '0', -1}, {'0', 'G', -1}, {'%', '1', -1}, {'1', '\0', -1}, {' ', 'a', -1},
  };
  // The first digit is the high half: 'A' and '5' give 10 * 16 + 5 = 165, which is 0xa5. One bad
  // digit on either side makes the whole pair -1.
  for (const auto& c : pairs) EXPECT_EQ(base::HexByte(c.hi, c.lo), c.byte) << c.hi << c.lo;
  struct Run {
    std::string_view s;
    bool hex;
  } runs[] = {
      {"", true}, {"0123456789abcdefABCDEF", true}, {"00f", true},
      {"0x1f", false}, {"12 ", false}, {"-1", false}, {std::string_view("a\0b", 3), false},
  };
  // IsHex says nothing about length: an empty text and the three digits "00f" both pass, so a
  // caller that needs whole bytes must check the count itself.
  for (const auto& r : runs) EXPECT_EQ(base::IsHex(r.s), r.hex) << r.s;
}

// Each URL part keeps its own set; everything else, NUL and bytes above 0x7F included, is %XX in upper case.
TEST(PercentEncoded, EachPartsKeepSet) {
  // Letters and digits survive even an empty keep set, so keep lists only extra punctuation. When
  // a blank is written as '+', a real plus has to become %2B, or the two would read back alike.
  struct Case {
    std::string_view in, keep;
    bool spaceAsPlus;
    std::string_view out;
  } cases[] = {
      {"aZ09", "", false, "aZ09"},
      {"a b+c", "-_.~", true, "a+b%2Bc"},                        // form value
      {"a b+c", "-_.~", false, "a%20b%2Bc"},                     // path segment
      {"fw/1.0/X1 rom~.bin", "-_.~/", false, "fw/1.0/X1%20rom~.bin"},  // cache path
      {"p@ss:w=rd&$", "-_.~$&+:=@", false, "p@ss:w=rd&$"},       // DSN segment
      {"a/b?c#d%", "-_.~", false, "a%2Fb%3Fc%23d%25"},
      {std::string_view("a\0b", 3), "-_.~", false, "a%00b"},
      {"\xC3\xA9\x7F\xFF", "-_.~", false, "%C3%A9%7F%FF"},
      {"", "-", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PercentEncoded(c.in, c.keep, c.spaceAsPlus), c.out) << c.in;
  std::string out = "x=";
  base::AppendPercentEncoded(out, "1 2", "", true);
  EXPECT_EQ(out, "x=1+2");
}

TEST(Md5, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string_view in, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Md5Hex(c.in), c.hex) << c.in;
    base::Md5 m;
    // Feeding single bytes shows that the digest does not depend on how the input is split. The
    // empty row makes no Update call at all, so a fresh object must give the digest of nothing.
    for (char ch : c.in) m.Update(&ch, 1);
    EXPECT_EQ(m.Hex(), c.hex) << c.in;
  }
}

// The limit is inclusive: 60 letters pass at 60, while 61 fail there and pass at 64. Letters
// outside ASCII are refused.
TEST(Identifier, PlainNamesWithinTheLimit) {
  const std::string sixty(60, 'a'), sixtyOne(61, 'a');
  struct Case {
    std::string_view name;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"t_oplog", 64, true},   {"T9_x", 64, true},      {"", 64, false},          {"a-b", 64, false},
      {"a b", 64, false},      {"a`b", 64, false},      {"a.b", 64, false},       {"\xC3\xA9", 64, false},
      {sixty, 60, true},       {sixtyOne, 60, false},   {sixtyOne, 64, true},     {std::string_view("a\0b", 3), 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::IsIdentifier(c.name, c.limit), c.ok) << c.name << " " << c.limit;
}

// Both rules refuse an empty name, "." and "..", either slash and NUL. The cache rule also refuses
// control bytes, DEL included, and allows 255 bytes but not 256. "..." is an ordinary name under
// both.
TEST(PathComponent, EachCallersRule) {
  const base::ComponentRule plain{};                       // upload names and uploader keys
  const base::ComponentRule cache{.refuseControls = true, .maxLen = 255};  // firmware cache folders and files
  const std::string long255(255, 'x'), long256(256, 'x');
  struct Case {
    std::string_view s;
    bool plainOk, cacheOk;
  } cases[] = {
      {"fw-1.2.bin", true, true},
      {".hidden", true, true},
      {"...", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {std::string_view("a\0b", 3), false, false},
      {"a\tb", true, false},
      {"a\nb", true, false},
      {"a\x7f", true, false},
      {"\xE5\x9B\xBA\xE4\xBB\xB6", true, true},
      {long255, true, true},
      {long256, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::IsPathComponent(c.s, plain), c.plainOk) << testing::PrintToString(std::string(c.s));
    EXPECT_EQ(base::IsPathComponent(c.s, cache), c.cacheOk) << testing::PrintToString(std::string(c.s));
  }
}

// Whole characters are trimmed here, so the two bytes of a no-break space go together. A malformed
// byte at either end stops the trim, which keeps the blanks between such bytes.
TEST(UnicodeText, TrimTakesUnicodeSpaceAndStopsAtBadBytes) {
  struct Case {
    std::string_view in, both, left, right;
  } cases[] = {
      {" \t\r\nx y\v\f", "x y", "x y\v\f", " \t\r\nx y"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\x85\xC2\xA0x"},  // NEL, NBSP, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xE2\x80\x83x"},          // em space, line separator
      {"\x80 x \xC2", "\x80 x \xC2", "\x80 x \xC2", "\x80 x \xC2"},                // malformed ends are not space
      {"\xE3\x80\x80", "", "", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimSpace(c.in), c.both) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(base::TrimLeftSpace(c.in), c.left) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(base::TrimRightSpace(c.in), c.right) << testing::PrintToString(std::string(c.in));
  }
}

TEST(UnicodeText, LowerAndFoldMapCharactersAndReplaceBadBytes) {
  // Each character is mapped by itself, so the last capital sigma becomes the ordinary small one,
  // not the final form.
  EXPECT_EQ(base::ToLower("ÄÖÜ ΣΑΣ Straße ABC"), "äöü σασ straße abc");
  // The literals are split because 'b' is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(base::ToLower("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(base::FoldCase("ΣΑΣ"), base::FoldCase("σας"));  // final sigma folds like sigma
  EXPECT_EQ(base::FoldCase("K"), base::FoldCase("\xE2\x84\xAA"));  // Kelvin sign
  EXPECT_NE(base::FoldCase("i"), base::FoldCase("\xC4\xB0"));       // dotted capital I has no simple folding to i
  // Only the bad lead byte is replaced; the '(' after it is kept, so two bytes become four.
  EXPECT_EQ(base::FoldCase("\xC3\x28"), "\xEF\xBF\xBD(");
}

// The escapes are JSON's own, so inside a string the value stays the same while the text no longer
// holds a "</" that could end a script element. Line separators are escaped unless the second
// argument is false.
TEST(EscapeForScript, HtmlCharactersAlwaysLineSeparatorsOnRequest) {
  struct Case {
    std::string in, both, htmlOnly;
  } cases[] = {
      {"{\"a\": 1}", "{\"a\": 1}", "{\"a\": 1}"},
      {"\"<b>&amp;</b>\"", "\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"", "\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\""},
      {"\"x\xE2\x80\xA8y\xE2\x80\xA9\"", "\"x\\u2028y\\u2029\"", "\"x\xE2\x80\xA8y\xE2\x80\xA9\""},
      {"\"\xE2\x82\xAC \xE2\x80\"", "\"\xE2\x82\xAC \xE2\x80\"", "\"\xE2\x82\xAC \xE2\x80\""},  // other E2 sequences kept
      {"0123456789abcdef<", "0123456789abcdef\\u003c", "0123456789abcdef\\u003c"},  // past the word-wise scan
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EscapeForScript(c.in), c.both) << c.in;
    EXPECT_EQ(base::EscapeForScript(c.in, false), c.htmlOnly) << c.in;
  }
}

}  // namespace

// A reaped child's tag names a process that has ended; this process, a living child and tags from elsewhere do not.
TEST(Process, OnlyAnEndedProcessOfThisHostAndNamespaceIsGone) {
  using base::testing::TagWithPid;
  const std::string me = base::ProcessTag();
  const pid_t living = ::fork();
  // The child waits until it is killed, so its number stays in use for the whole table. It must
  // never return into the test code, which would run the rest of the tests twice.
  if (living == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = base::testing::EndedPid();
  ASSERT_GT(ended, 0);
  struct Case {
    std::string tag;
    bool gone;
  };
  // The host is the part of the tag before the first slash; the rows below swap it or keep it to
  // vary one part at a time.
  const std::string host = me.substr(0, me.find('/'));
  // The ended number counts as gone only beside this host and namespace, since elsewhere it may
  // name another process. A tag that cannot be read gives false, as does number 1, the first
  // process of the namespace.
  const Case cases[] = {
      {TagWithPid(std::to_string(ended)), true},
      {me, false},
      {TagWithPid(std::to_string(living)), false},
      {"other-host" + TagWithPid(std::to_string(ended)).substr(host.size()), false},
      {host + "/1/" + std::to_string(ended) + "/x", false},  // another namespace
      {TagWithPid("x12"), false},
      {TagWithPid("1"), false},
      {"", false},
      {"a/b/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(base::ProcessGone(c.tag), c.gone);
  }
  ::kill(living, SIGKILL);
  ::waitpid(living, nullptr, 0);
}

/*
 * Checks the formatter with tables of rows, each giving a format, its arguments and the exact text
 * expected. One shared loop formats and compares the rows, through the free Sprintf for plain
 * output or through an English Printer for grouped output. Malformed formats and unsuitable
 * arguments are ordinary rows, because their errors show up in the returned text.
 */
#include "zep/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using zep::Arg;

// One table row. format and want are C strings, so neither can hold a zero byte; an argument can,
// when built as a std::string with a length.
struct Case {
  const char* format;
  std::vector<Arg> args;
  const char* want;
};

void runCases(const std::vector<Case>& cases, bool printer) {
  zep::Printer p("en");
  for (const auto& c : cases) {
    // Every row is compared at the same line below, so the trace is what names the failing format.
    SCOPED_TRACE(c.format);
    std::string got = printer ? p.Sprintf(c.format, c.args) : zep::Sprintf(c.format, c.args);
    EXPECT_EQ(got, c.want);
  }
}

// Width counts characters, not bytes, so 日本 under %4s gets two spaces, and it includes the sign,
// so -42 under %05d is -0042. Exact ties round to even: 2.5 under %.0f gives 2. The 0.1f row
// depends on the float32 type name, because Arg stores the value widened to double, whose shortest
// digits are longer than 0.1.
TEST(Sprintf, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  runCases(
      {
          {"%v|%v|%v", {nullptr, true, false}, "<nil>|true|false"},
          {"%v %d", {-5, 12345}, "-5 12345"},
          {"%v", {18446744073709551615ull}, "18446744073709551615"},
          {"%d", {std::numeric_limits<long long>::min()}, "-9223372036854775808"},
          {"%x %X %02x %02x %#x %x", {255, 255, 5, 255, 255, -255}, "ff FF 05 ff 0xff -ff"},
          {"[%5d] [%-5d] [%05d] [%+d] [% d]", {42, 42, -42, 42, 42}, "[   42] [42   ] [-0042] [+42] [ 42]"},
          {"[%.3d] [%.0d] [%6.3d] [%-05d]", {7, 0, 7, 3}, "[007] [] [   007] [3    ]"},
          {"%o %#o %O %b", {8, 8, 8, 5}, "10 010 0o10 101"},
          {"%c%c %U %#U %q", {65, 0x4E16, 0x1F600, 65, 65}, "A世 U+1F600 U+0041 'A' 'A'"},
          {"%s|%5s|%-5s|%.2s|%.1s|%4s",
           {"hi", "hi", "hi", "hello", "日本", "日本"},
           "hi|   hi|hi   |he|日|  日本"},
          {"%x %X % x %#x", {"hi", "hI", "hi", "hi"}, "6869 6849 68 69 0x6869"},
          {"%v|%v|%v|%v|%v|%v",
           {0.1, 1e21, 3.4028234663852886e38, 100000.0, 1e6, 2.0},
           "0.1|1e+21|3.4028234663852886e+38|100000|1e+06|2"},
          {"%v|%v|%v|%v", {1e-5, 0.0001, -0.0, 0.1f}, "1e-05|0.0001|-0|0.1"},
          {"%.2f|%f|%8.3f|%08.3f|%+.1f",
           {3.14159, 1.0, -1.5, -1.5, 2.0},
           "3.14|1.000000|  -1.500|-001.500|+2.0"},
          {"%e|%g|%.3g|%G|%.3e",
           {1234.5678, 1e-7, 1234.0, 1e21, 0.0},
           "1.234568e+03|1e-07|1.23e+03|1E+21|0.000e+00"},
          {"%.0f|%.1f|%.5g|%g", {2.5, 0.05, 100.0, 123456789.0}, "2|0.1|100|1.23456789e+08"},
          {"%x|%b|%.1x|%.1x",
           {1.0, 1.0, 1.9375, 1.96875},
           "0x1p+00|4503599627370496p-52|0x1.fp+00|0x1.0p+01"},
          {"%v|%v|%f|%5.1f|%+v", {std::nan(""), inf, -inf, std::nan(""), inf}, "NaN|+Inf|-Inf|  NaN|+Inf"},
          {"100%% of %d%%", {5}, "100% of 5%"},
          {"%t %v", {true, "text"}, "true text"},
      },
      false);
}

// The three-byte row passes its length because a plain literal would end at its leading zero byte.
// Precision cuts the text before quoting, so the added quotes do not count toward it.
TEST(Sprintf, QuotedStrings) {
  runCases(
      {
          {"%q", {"hi\n"}, R"("hi\n")"},
          {"%q", {"a\"b\\"}, R"("a\"b\\")"},
          {"%q", {"日本"}, R"("日本")"},
          {"%+q", {"日本"}, R"("\u65e5\u672c")"},
          {"%#q", {"hi"}, "`hi`"},
          {"%#q", {"a`b"}, R"("a`b")"},
          {"%q", {std::string("\x00\x7f\xff", 3)}, R"("\x00\x7f\xff")"},
          {"%q", {"\u00a0\U0001F600\t"}, R"("\u00a0😀\t")"},
          {"%.2q", {"abc"}, R"("ab")"},
      },
      false);
}

// Width and precision apply to the type name itself, so %.3T of a float64 prints flo.
TEST(Sprintf, TypeNames) {
  runCases(
      {
          {"%T %T %T %T %T", {nullptr, true, 1, 1L, 1u}, "<nil> bool int int64 uint"},
          {"%T %T %T %T %T",
           {1ul, 1.5, 1.5f, "s", Arg::Typed(std::int64_t{5}, "int8")},
           "uint64 float64 float32 string int8"},
          {"%8T|%.3T", {"s", 1.5}, "  string|flo"},
      },
      false);
}

// An index counts from 1 and also moves the position for later verbs: %[2]d %d over 1, 2, 3 reads
// 2 and then 3. In %[2]*[1]d the second argument, 5, is the width and the first, 2, is the value.
// A negative width taken from * aligns to the left.
TEST(Sprintf, ArgumentIndexes) {
  runCases(
      {
          {"%[2]v %[1]v", {"a", "b"}, "b a"},
          {"%[2]d %d", {1, 2, 3}, "2 3"},
          {"%d %d %d %#[1]o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015"},
          {"%[2]*[1]d", {2, 5}, "    2"},
          {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
          {"%[1]*.[3]f", {6, 3, 12.0}, "    12"},
          {"%*d|%-*d", {4, 7, 3, 7}, "   7|7  "},
          {"%*d", {-4, 7}, "7   "},
      },
      false);
}

// A bad index uses up no argument, so %d %[3]d %d over 1, 2 still ends with 2. A width of
// 2147483648 abandons the rest of the format, which leaves 42 to be reported as EXTRA.
TEST(Sprintf, ErrorForms) {
  runCases(
      {
          {"%d", {"hi"}, "%!d(string=hi)"},
          {"%v", {}, "%!v(MISSING)"},
          {"%s", {"a", "x"}, "a%!(EXTRA string=x)"},
          {"", {1, nullptr}, "%!(EXTRA int=1, <nil>)"},
          {"%z", {5}, "%!z(int=5)"},
          {"%5z", {5}, "%!z(int=    5)"},
          {"%d", {nullptr}, "%!d(<nil>)"},
          {"%d", {true}, "%!d(bool=true)"},
          {"%s", {2.5}, "%!s(float64=2.5)"},
          {"%t", {1}, "%!t(int=1)"},
          {"%[3]v", {1, 2}, "%!v(BADINDEX)"},
          {"%[0]v", {1}, "%!v(BADINDEX)"},
          {"%[d", {2, 1}, "%!d(BADINDEX)"},
          {"%[]d", {2, 1}, "%!d(BADINDEX)"},
          {"%[-3]d", {2, 1}, "%!d(BADINDEX)"},
          {"%]d", {2, 1}, "%!](int=2)d%!(EXTRA int=1)"},
          {"%[3]", {2, 1}, "%!(NOVERB)"},
          {"%[1].2d", {5, 6}, "%!d(BADINDEX)"},
          {"%[1]2d", {2, 1}, "%!d(BADINDEX)"},
          {"%.[2]d", {7}, "%!d(BADINDEX)"},
          {"%d %[3]d %d", {1, 2}, "1 %!d(BADINDEX) 2"},
          {"%[5]d %[2]d %d", {1, 2, 3}, "%!d(BADINDEX) 2 3"},
          {"%d %d %d %#[1]o %#o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015 %!o(MISSING)"},
          {"%.-3d", {42}, "%!-(int=42)3d"},
          {"%2147483648d", {42}, "%!(NOVERB)%!(EXTRA int=42)"},
          {"%*d", {"x", 7}, "%!(BADWIDTH)7"},
          {"%.*d", {"x", 7}, "%!(BADPREC)7"},
          {"trailing %", {}, "trailing %!(NOVERB)"},
          {"%!", {}, "%!!(MISSING)"},
      },
      false);
}

// Commas count toward the width: 12345 under %8d takes six characters and two spaces. Fractions
// and exponent forms stay ungrouped.
TEST(Printer, GroupsDecimalNumbersOnly) {
  runCases(
      {
          {"value (%[2]v) greater than max (%[3]v)",
           {"limit", 5000, 100},
           "value (5,000) greater than max (100)"},
          {"%d|%v|%v|%v",
           {-1234567, 999, 1000, 18446744073709551615ull},
           "-1,234,567|999|1,000|18,446,744,073,709,551,615"},
          {"%v|%v|%.2f|%v|%v",
           {123456.5, -1000.25, 9876.544, 1234567.5, 1e21},
           "123,456.5|-1,000.25|9,876.54|1.2345675e+06|1e+21"},
          {"%x|%s|%q|%o", {5000, "5000", "12345", 5000}, "1388|5000|\"12345\"|11610"},
          {"%8d|%-8v|", {12345, 12345}, "  12,345|12,345  |"},
          {"%d", {"x"}, "%!d(string=x)"},
      },
      true);
}

TEST(Printer, SameGroupingForBothLanguages) {
  // The braces build a list of one Arg holding 5000, not 5000 default ones. Printer::Sprintf takes
  // a span and has no overload for a braced list, hence the named vector.
  std::vector<Arg> args{5000};
  EXPECT_EQ(zep::Printer("zh-Hans").Sprintf("%v", args), "5,000");
  EXPECT_EQ(zep::Printer("en").Sprintf("%v", args), "5,000");
  EXPECT_EQ(zep::Sprintf("%v", args), "5000");
}

}  // namespace

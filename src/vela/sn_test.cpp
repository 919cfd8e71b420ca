/*
 * Exercises both serial parsers, the printed form and the check character. The parser tests are
 * tables run through checkCases, which compares the error text as well as the three stored parts,
 * so a row also tells whether a rejected serial got far enough to be stored. The remaining tests
 * build serials directly or call the free mod372, first with fixed results and then with random
 * text checked against an independently computed weighted sum.
 */
#include "vela/sn.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct ParseCase {
  std::string text;
  const char* err;  // nullptr: accepted
  std::string model;
  std::string batch;
  int seq;
};

// A failed ASSERT_TRUE returns from this helper and drops the rows after it, while a failed EXPECT
// lets the table go on. Rows that expect "invalid serial" also expect empty parts and sequence 0,
// since a pattern mismatch leaves the fresh object as it was.
void checkCases(const std::vector<ParseCase>& cases, bool strict) {
  for (const auto& c : cases) {
    // Some rows hold 10,000 characters or more, so the trace shows just the first 80.
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    vela::SN sn;
    auto err = strict ? sn.ParseX(c.text) : sn.Parse(c.text);
    if (c.err) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, c.err);
    } else {
      EXPECT_FALSE(err.has_value()) << *err;
    }
    // The fields are filled as soon as the text has the serial's shape, also when a later check fails.
    EXPECT_EQ(sn.Model(), c.model);
    EXPECT_EQ(sn.Batch(), c.batch);
    EXPECT_EQ(sn.Sequence(), c.seq);
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// With a four-character batch and five digits, 53 letters print as 53 + 1 + 4 + 1 + 5 = 64
// characters, the longest accepted form; 54 letters give 65.
const std::string kModel53(53, 'M');
const std::string kModel54(54, 'M');
const std::string kModel40 = "MODELWITHAFORTYLETTERLONGNAMEFORTHETESTS";

// The long rows probe both outcomes for big input: text of the right shape is stored and then
// refused for its length, while text that breaks the pattern stores nothing. A model made of 9,999
// hyphens still has the right shape.
TEST(SN, Parse) {
  checkCases(
      {
          {"  abc-24a1-7 \t", nullptr, "ABC", "24A1", 7},
          {"ABC-24A1-00000", "serial sequence overflow", "ABC", "24A1", 0},
          {"A-B-24A1-00001", nullptr, "A-B", "24A1", 1},
          {"X.1-24AB1-99999", nullptr, "X.1", "24AB1", 99999},
          {"\xE3\x80\x80"
           "abc-24a1-1\xC2\xA0",
           nullptr, "ABC", "24A1", 1},  // Unicode blanks trimmed
          {"\xC4\xB1"
           "bc-24a1-1",
           nullptr, "IBC", "24A1", 1},  // dotless i upper-cases to I
          {"ABC-24C1-00001", "invalid serial", "", "", 0},
          {"ABC-24A1-123456", "invalid serial", "", "", 0},
          {"ABC-24A1-1-B", "invalid serial", "", "", 0},
          {"AB_C-24A1-1", "invalid serial", "", "", 0},
          {"ABC 24A1 1", "invalid serial", "", "", 0},
          {"", "invalid serial", "", "", 0},
          {kModel53 + "-24A1-00001", nullptr, kModel53, "24A1", 1},
          {kModel54 + "-24A1-00001", "serial must not exceed 64 characters", kModel54, "24A1", 1},
          // 61 characters as sent, 65 once the sequence is printed with five digits.
          {kModel54 + "-24A1-1", "serial must not exceed 64 characters", kModel54, "24A1", 1},
          {std::string(10000, 'A') + "-24A1-00001", "serial must not exceed 64 characters",
           std::string(10000, 'A'), "24A1", 1},
          {repeat("A-", 5000) + "24A1-00001x", "invalid serial", "", "", 0},
          {repeat("-", 10000) + "24A1-00001", "serial must not exceed 64 characters", repeat("-", 9999),
           "24A1", 1},
          {std::string(10240, '9'), "invalid serial", "", "", 0},
      },
      false);
}

// Unlike the lenient table, lower case and short sequences fail here, though surrounding blanks
// are still trimmed. The 00000-Z row shows that the sequence range is tested before the check
// character.
TEST(SN, ParseX) {
  checkCases(
      {
          {"abc-24a1-7", "invalid serial", "", "", 0},
          {"ABC-24A1-00001", nullptr, "ABC", "24A1", 1},
          {" ABC-24A1-00001-B ", nullptr, "ABC", "24A1", 1},
          {"ABC-24A1-00001-C", "ISO/IEC 7064 checksum failure", "ABC", "24A1", 1},
          {"ABC-24A1-00001-b", "invalid serial", "", "", 0},
          {"ABC-24A1-00007-*", nullptr, "ABC", "24A1", 7},
          {"ABC-24A1-00000", "serial sequence overflow", "ABC", "24A1", 0},
          {"ABC-24A1-00000-Z", "serial sequence overflow", "ABC", "24A1", 0},
          {"A-B-24B12-00001", nullptr, "A-B", "24B12", 1},
          {"ABC-2AA1-00001", "invalid serial", "", "", 0},
          {"ABC-24A-00001", "invalid serial", "", "", 0},
          {"ABC-24A1-0001", "invalid serial", "", "", 0},
          {"ABC-24A1-00001-", "invalid serial", "", "", 0},
          {kModel40 + "-24A1-00042-X", nullptr, kModel40, "24A1", 42},
          {kModel40 + "-24A1-00042-Y", "ISO/IEC 7064 checksum failure", kModel40, "24A1", 42},
          {kModel54 + "-24A1-00001", "serial must not exceed 64 characters", kModel54, "24A1", 1},
          {std::string(10000, 'A') + "-24A1-00001", "serial must not exceed 64 characters",
           std::string(10000, 'A'), "24A1", 1},
          {std::string(10240, 'A'), "invalid serial", "", "", 0},
          // The check character is verified before the length.
          {repeat("AB-", 3000) + "24A1-00001-Q", "ISO/IEC 7064 checksum failure", repeat("AB-", 2999) + "AB",
           "24A1", 1},
          {repeat("AB-", 3000) + "24A1-00001-H", "serial must not exceed 64 characters",
           repeat("AB-", 2999) + "AB", "24A1", 1},
          {repeat("AB-", 3000) + "24A1-00001-", "invalid serial", "", "", 0},
      },
      true);
}

// The constructor validates nothing, which lets these cases hold lower-case parts and a six-digit
// sequence that neither parser would take. For ABC-24A1-00007 the running value ends at 2, so the
// check value is 36 and prints as the star.
TEST(SN, PrintedFormAndCheckCharacter) {
  struct Case {
    vela::SN sn;
    const char* printed;
    char check;
  } cases[] = {
      {{"ABC", "24A1", 1}, "ABC-24A1-00001", 'B'},
      {{"abc", "24a1", 7}, "ABC-24A1-00007", '*'},
      {{"X.1-Y", "25B07", 123457}, "X.1-Y-25B07-123457", 'Y'},  // more than five digits printed in full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(c.sn.String(), c.printed);
    EXPECT_EQ(c.sn.mod372(), c.check);
  }
}

TEST(Mod372, RawText) {
  EXPECT_EQ(vela::mod372("G123489654321"), 'Y');  // the standard's own example
  EXPECT_EQ(vela::mod372("ABC-24A1-00001"), 'B');
  EXPECT_EQ(vela::mod372("A.B-C"), vela::mod372("ABC"));  // separators do not count
}

// The standard's verification: with the check character's value appended at weight 1 and every data
// character weighted by 2^(distance from the end), the sum is 1 modulo 37.
TEST(Mod372, SatisfiesTheVerificationRule) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*";
  std::mt19937 rng(7064);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string text(1 + rng() % 70, ' ');
    // The star is left out of the random text because mod372 skips it, whereas the sum below would
    // count it.
    for (char& c : text) c = alphabet[rng() % 36];
    const char check = vela::mod372(text);
    const size_t checkValue = alphabet.find(check);
    ASSERT_NE(checkValue, std::string::npos) << text;
    // The last data character weighs 2 and each one to its left twice as much, reduced modulo 37
    // to keep the numbers small. For the text A the check value is 18 (I), and 18 + 10 * 2 = 38,
    // which leaves 1.
    long sum = long(checkValue), weight = 2;
    for (size_t i = text.size(); i-- > 0; weight = weight * 2 % 37)
      sum += long(alphabet.find(text[i])) * weight;
    ASSERT_EQ(sum % 37, 1) << text;
  }
}

}  // namespace

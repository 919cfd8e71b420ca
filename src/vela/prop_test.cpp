/*
 * Checks how Prop reads lists and JSON, writes JSON and trims white space. Results are compared
 * with the whole map, so a stray or lost pair fails just as a wrong value does. Where a failed
 * merge is tried, the map already holds x=1 and must come back untouched, which covers the
 * all-or-nothing rule. Byte escapes in the cases are UTF-8 sequences, such as EF BC 8C for the
 * full-width comma.
 */
#include "vela/prop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "act/act.h"

namespace {

using vela::Prop;
using vela::PropFormat;
using Map = Prop::Map;

TEST(Prop, Parse) {
  struct Case {
    std::string text;
    PropFormat format;
    Map want;
  } cases[] = {
      {"app: 1.2.3 , mcu:1.0.4", PropFormat::Comma, {{"app", "1.2.3"}, {"mcu", "1.0.4"}}},
      {"a:x,y", PropFormat::LineFeed, {{"a", "x\xEF\xBC\x8Cy"}}},  // the comma turns full width
      {"a:x,y", PropFormat::Comma, {{"a", "x"}, {"y", ""}}},
      {"k:1,k:2", PropFormat::Comma, {{"k", "2"}}},
      {"a:b:c", PropFormat::Comma, {{"a", "b:c"}}},
      {"k:a   b\tc", PropFormat::Comma, {{"k", "a b c"}}},
      {"k: a\xE3\x80\x80\xC2\xA0"
       "b \xE2\x80\x83",
       PropFormat::Comma,
       {{"k", "a b"}}},  // Unicode blanks
      {" , ,app:1,", PropFormat::Comma, {{"app", "1"}}},
      {"key\r\n other : v , w \r\n\n", PropFormat::LineFeed, {{"key", ""}, {"other", "v \xEF\xBC\x8C w"}}},
      {" k_9 :v", PropFormat::Comma, {{"k_9", "v"}}},
      {std::string(32, 'k') + ":v", PropFormat::Comma, {{std::string(32, 'k'), "v"}}},
      {"", PropFormat::Comma, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Prop p;
    auto err = p.Parse(c.text, c.format);
    // The message is streamed only when the check fails, so *err is not read while the optional is
    // empty.
    EXPECT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(p.Values(), c.want);
  }
}

TEST(Prop, BadKeyChangesNothing) {
  // Thirty-three characters is one more than the longest key accepted in the Parse cases. The last
  // text has a good piece before the bad one, so ok=1 would be left behind if pairs were stored
  // while reading.
  const std::string bad[] = {
      std::string(33, 'k') + ":v", "a-b:1", ":v", "  :v", "\xC3\xA9:1", "a b:1", "ok:1,bad key:2"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    Prop p(Map{{"x", "1"}});
    auto err = p.Parse(text, PropFormat::Comma);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "key format error");
    EXPECT_EQ(p.Values(), (Map{{"x", "1"}}));
  }
}

TEST(Prop, ParseMergesIntoTheMap) {
  Prop p(Map{{"x", "1"}, {"y", "old"}});
  ASSERT_FALSE(p.Parse("y:new\nz:3", PropFormat::LineFeed).has_value());
  EXPECT_EQ(p.Values(), (Map{{"x", "1"}, {"y", "new"}, {"z", "3"}}));
  EXPECT_EQ(p.Get("y"), "new");
  EXPECT_EQ(p.Get("nope"), "");
}

TEST(Prop, UnknownFormatRaises) {
  Prop p;
  try {
    p.Parse("a:1", static_cast<PropFormat>(2));
    FAIL() << "no raise";
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "invalid PropFormat (2)");
  }
}

TEST(Prop, ThousandsOfPieces) {
  std::string text;
  // Each of the 5000 keys comes up four times: k0 is given at i = 0, 5000, 10000 and 15000, so
  // v15000 must win. The text ends in a comma, which lets bad-key:1 stand as a piece of its own
  // when it is appended below.
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i % 5000) + ":v" + std::to_string(i) + ",";
  Prop p;
  ASSERT_FALSE(p.Parse(text, PropFormat::Comma).has_value());
  ASSERT_EQ(p.size(), 5000u);
  EXPECT_EQ(p.Get("k0"), "v15000");  // the last of four duplicates
  EXPECT_EQ(p.Get("k4999"), "v19999");

  Prop q(Map{{"x", "1"}});
  EXPECT_EQ(q.Parse(text + "bad-key:1", PropFormat::Comma), "key format error");
  EXPECT_EQ(q.Values(), (Map{{"x", "1"}}));
}

TEST(Prop, JsonDecode) {
  Prop p(Map{{"x", "1"}, {"a", "old"}});
  // The key is trimmed to a and replaces the old value. The double blank shrinks to one and the
  // comma turns full width, while the empty b is kept on decoding.
  nlohmann::json::parse(R"({" a ":" p  q , r ","b":""})").get_to(p);
  EXPECT_EQ(p.Values(), (Map{{"x", "1"}, {"a", "p q \xEF\xBC\x8C r"}, {"b", ""}}));

  const char* bad[] = {R"({"a":"1","n":2})", R"({"a":null})", R"({"a":["x"]})", R"(["a"])",
                       R"("a:1")",           "null",          R"({"a-b":"1"})", R"({"":"1"})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Prop q(Map{{"x", "1"}});
    EXPECT_THROW(nlohmann::json::parse(text).get_to(q), act::Error);
    EXPECT_EQ(q.Values(), (Map{{"x", "1"}}));
  }
}

TEST(Prop, JsonEncode) {
  Prop p(Map{{"a", "1"}, {"empty", ""}, {"blank", " \t "}, {"c", " p  q,r "}});
  // The constructor stores values as given, so normalising happens here: the value of blank
  // shrinks to nothing and is left out just like empty.
  EXPECT_EQ(nlohmann::json(p).dump(), R"({"a":"1","c":"p q，r"})");
  EXPECT_EQ(nlohmann::json(Prop()).dump(), "{}");

  Prop bad(Map{{"a", "1"}, {"b-c", "2"}});
  try {
    nlohmann::json j = bad;
    FAIL() << "encoded " << j.dump();
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "key format error");
  }
}

TEST(Prop, ListThroughJsonAndBack) {
  Prop p;
  ASSERT_FALSE(p.Parse("app:2.1.0,mcu:1.0.4,rom:,note:a  b", PropFormat::Comma).has_value());
  const auto back = nlohmann::json(p).get<Prop>();
  // The empty rom is in p after Parse but is dropped by the encoding, so it cannot come back.
  EXPECT_EQ(back.Values(), (Map{{"app", "2.1.0"}, {"mcu", "1.0.4"}, {"note", "a b"}}));
}

TEST(TrimSpace, BothEndsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\n", "a"},
      {"\xC2\xA0"
       "a"
       "\xE3\x80\x80",
       "a"},
      {"\xE2\x80\xAF\xE2\x81\x9F"
       "a"
       "\xE1\x9A\x80\xC2\x85",
       "a"},
      {"a\xC2", "a\xC2"},  // a stray lead byte is not white space
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vela::TrimSpace(c.in), c.want);
  }
}

}  // namespace

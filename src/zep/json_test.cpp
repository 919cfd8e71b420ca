#include "zep/json.h"

#include <gtest/gtest.h>

#include "zep/reply.h"

namespace zep {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  };
  const Case cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},    // an escaped quote does not end the string
      {R"(["\\", [[]]])", 3, true},  // an escaped backslash does not escape the closing quote
      {R"(["\\", [[]]])", 2, false},
      {"]]]]][[", 2, true},  // stray closers do not earn depth for later openers
      {"]]]]][[[", 2, false},
      {nested(256), kMaxJsonDepth, true},
      {nested(257), kMaxJsonDepth, false},
      {nested(257, '{', '}'), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(JsonDepthWithin(c.text, c.max), c.within);
  }
}

// 200,000 levels parse (the parser keeps its own stack) but end the process when written or walked: they must
// be refused before a value exists.
TEST(JsonDepth, DeepTextIsRefusedByEveryReader) {
  const std::string deep = "{\"code\":200,\"data\":" + nested(200000) + "}";
  EXPECT_TRUE(ParseJSONOrDiscardedAs<Json>(deep).is_discarded());
  EXPECT_TRUE(ParseJSONOrDiscardedAs<nlohmann::json>(deep).is_discarded());
  try {
    ParseJSONAs<Json>(deep);
    ADD_FAILURE() << "no error raised";
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), JsonTooDeepMessage());
  }
  // A peer's envelope, as every outbound call reads it.
  EXPECT_THROW(Reply::FromJSON(deep), act::Error);
  EXPECT_THROW(Reply::FromJSON("{\"code\":200,\"data\":{\"a\":" + nested(200000, '{', '}') + "}}"),
               act::Error);

  // Within the bound the value is read and can be written.
  const std::string ok = "{\"code\":200,\"data\":" + nested(kMaxJsonDepth - 1) + "}";
  Reply r = Reply::FromJSON(ok);
  ASSERT_TRUE(r.Data().has_value());
  EXPECT_EQ(r.Data()->dump(), nested(kMaxJsonDepth - 1));
  EXPECT_TRUE(ParseJSONOrDiscardedAs<Json>("[1,").is_discarded());
  EXPECT_THROW(ParseJSONAs<Json>("[1,"), act::Error);
}

}  // namespace
}  // namespace zep

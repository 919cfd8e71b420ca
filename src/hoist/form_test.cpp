/*
 * Pins down the behaviour of ParseMediaType and ParseMultipart from the outside. Two tests run
 * tables of inputs through the parser and compare the error text word for word, so rewording a
 * message breaks them. The other one feeds a complete multipart body and checks where the parsed
 * file content lives in memory as well as what it says.
 */
#include "hoist/internal/form.h"

#include <gtest/gtest.h>

namespace hoist::internal {
namespace {

// Covers case folding of the type, a lone trailing semicolon, and parameter names that clash only
// in case, as in a=1; A=2.
TEST(MediaType, ParsesAndRefuses) {
  struct Case {
    const char* in;
    const char* type;  // null: refused
    const char* err;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=\"a b\"; charset=utf-8", "multipart/form-data", ""},
      {"Application/Octet-Stream", "application/octet-stream", ""},
      {"text/plain;", "text/plain", ""},
      {"", nullptr, "mime: no media type"},
      {"text/", nullptr, "mime: expected token after slash"},
      {"text plain", nullptr, "mime: expected slash after first token"},
      {"text/plain x", nullptr, "mime: unexpected content after media subtype"},
      {"text/plain; a", nullptr, "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", nullptr, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string err;
    auto mt = ParseMediaType(c.in, err);
    // A refused row must stop here, since there is no result to read a type from.
    if (!c.type) {
      EXPECT_FALSE(mt);
      EXPECT_EQ(err, c.err);
      continue;
    }
    ASSERT_TRUE(mt) << err;
    EXPECT_EQ(mt->type, c.type);
  }
  std::string err;
  // The backslash escapes the inner quote, so a \"b between quotes is read as a "b.
  EXPECT_EQ(ParseMediaType("multipart/form-data; boundary=\"a \\\"b\"", err)->params["boundary"], "a \"b");
}

TEST(Multipart, FilesAsViewsAndTextValues) {
  // The file content holds a line that starts like the delimiter but runs on, so it must stay
  // content. The line break just before a real delimiter belongs to the delimiter, which leaves
  // one of the two final breaks in the content.
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nf.bin\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/f.bin\"\r\n\r\n"
      "line1\r\n--XBnot a boundary\r\n\r\n"
      "--XB--\r\n";
  Values v;
  std::vector<FilePart> files;
  std::string err;
  ASSERT_TRUE(ParseMultipart(body, "XB", 1024, v, files, err)) << err;
  EXPECT_EQ(v["name"], std::vector<std::string>{"f.bin"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "f.bin");
  EXPECT_EQ(files[0].content, "line1\r\n--XBnot a boundary\r\n");
  // The content has to point into body itself; a copy would fall outside this range.
  EXPECT_GE(files[0].content.data(), body.data());
  EXPECT_LT(files[0].content.data(), body.data() + body.size());
}

TEST(Multipart, Refusals) {
  struct Case {
    const char* body;
    std::size_t maxText;
    const char* err;
  };
  // The last row carries ten bytes of text against a limit of five.
  const Case cases[] = {
      {"no boundary at all", 100, "multipart: NextPart: EOF"},
      {"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", 100, "multipart: NextPart: EOF"},
      {"--XB\r\nbroken header\r\n\r\nx\r\n--XB--", 100, "malformed MIME header line: broken header"},
      {"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n--XB--", 5,
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Values v;
    std::vector<FilePart> files;
    std::string err;
    EXPECT_FALSE(ParseMultipart(c.body, "XB", c.maxText, v, files, err));
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace hoist::internal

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

TEST(Multipart, FilesAndTextValues) {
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
}

// A body arrives in pieces cut anywhere: inside a delimiter, between its line end's two bytes, inside a part's
// headers. Every cut gives what the whole body gives, and a file part reaches the sink without being kept.
TEST(Multipart, PiecesCutAnywhereReadAsTheWhole) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntok\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n"
      "\r\n--\r\n-B\r\n--Bx\n--B \r\n"  // a line end, dashes and near-delimiters inside the content
      "\r\n--B\t\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\nm\n--B--";
  const std::string content = "\r\n--\r\n-B\r\n--Bx";
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u}) {
    for (std::size_t first = 0; first < std::min<std::size_t>(body.size(), 40); ++first) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " first " << first);
      std::string file;
      int begins = 0;
      MultipartReader r(
          "B", 100,
          [&](const std::string& field, const std::string& name) {
            ++begins;
            return field == "file" && name == "a";
          },
          [&](std::string_view d) {
            file.append(d);
            return true;
          });
      std::string err;
      bool ok = r.Feed(std::string_view(body).substr(0, first), err);
      for (std::size_t at = first; ok && at < body.size(); at += step) {
        ok = r.Feed(std::string_view(body).substr(at, step), err);
      }
      ASSERT_TRUE(ok) << err;
      ASSERT_TRUE(r.Finish(err)) << err;
      EXPECT_EQ(begins, 1);
      EXPECT_EQ(file, content);
      EXPECT_EQ(r.values()["t"], std::vector<std::string>{"tok"});
      EXPECT_EQ(r.values()["md5"], std::vector<std::string>{"m"});
    }
  }
}

// A sink that says stop ends the reading at once, before the file's content; a body without its closing
// delimiter is no complete form.
TEST(Multipart, StopsWhenTheSinkSaysSoAndWantsTheClosingDelimiter) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  int data = 0;
  MultipartReader r("B", 100, [](const std::string&, const std::string&) { return false; },
                    [&](std::string_view) { return ++data, true; });
  std::string err = "x";
  EXPECT_FALSE(r.Feed(head + "content", err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(data, 0);

  MultipartReader open("B", 100, {}, {});
  ASSERT_TRUE(open.Feed(head + "content\r\n--B\r\n", err)) << err;
  EXPECT_FALSE(open.Finish(err));
  EXPECT_EQ(err, "multipart: NextPart: EOF");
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

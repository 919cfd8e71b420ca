/*
 * Pins what the readers make of given input: the exact values, or the exact error text. Most tests
 * walk a table, with SCOPED_TRACE naming the failing row, and where callers have two rules the
 * same input runs through both, so a row shows where they agree or part. Multipart bodies go in
 * whole through ParseMultipart or in pieces through MultipartReader, where Feed runs until it
 * fails and Finish follows only if no Feed did. Rewording an error in the readers breaks these
 * tests.
 */
#include "zep/form.h"

#include <gtest/gtest.h>

namespace zep {
namespace {

TEST(MediaType, ParsesAndRefuses) {
  struct Case {
    const char* in;
    const char* type;  // null: refused
    const char* err;
  };
  // The last row is a duplicate because keys are lower-cased before they are compared: "a" and "A"
  // are one name. "text/plain;" passes while "text/plain; a" does not, so only an empty parameter
  // is tolerated, not one lacking its value.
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
    auto mt = ParseMediaType(c.in, MediaRule::Strict, err);
    if (!c.type) {
      EXPECT_FALSE(mt);
      EXPECT_EQ(err, c.err);
      // A refused row ends here, since there is no MediaType to look into.
      continue;
    }
    ASSERT_TRUE(mt) << err;
    EXPECT_EQ(mt->type, c.type);
  }
  std::string err;
  // Inside a quoted value a backslash makes the next character literal, so the inner quote does
  // not end the boundary and the backslash itself is dropped.
  EXPECT_EQ(
      ParseMediaType("multipart/form-data; boundary=\"a \\\"b\"", MediaRule::Strict, err)->params["boundary"],
      "a \"b");
}

TEST(Multipart, FilesAndTextValues) {
  // The line "--XBnot a boundary" starts like a delimiter but goes on with text, so it is content.
  // Two line ends stand before "--XB--": the first belongs to the file, the second to the
  // delimiter, which is why the expected content still ends in one CRLF.
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nf.bin\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/f.bin\"\r\n\r\n"
      "line1\r\n--XBnot a boundary\r\n\r\n"
      "--XB--\r\n";
  RawValues v;
  std::vector<FilePart> files;
  std::string err;
  ASSERT_TRUE(ParseMultipart(body, "XB", MultipartRule::Upload(1024), v, files, err)) << err;
  // The text value equals the file's name on purpose of the check: a part is a file by its
  // filename parameter, not by what it holds.
  EXPECT_EQ(v["name"], std::vector<std::string>{"f.bin"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "f.bin");
  EXPECT_EQ(files[0].content, "line1\r\n--XBnot a boundary\r\n");
}

// A body arrives in pieces cut anywhere: inside a delimiter, between its line end's two bytes, inside a
// part's headers. Every cut gives what the whole body gives, and a file part reaches the sink without being
// kept.
TEST(Multipart, PiecesCutAnywhereReadAsTheWhole) {
  // The file's content ends at a bare LF before "--B ", and the blank after the boundary is
  // allowed. The CRLF that follows closes an empty header block, so a part without headers lies
  // between the file and "md5"; it yields no value and no file. The closing "--B--" has no line
  // end of its own.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntok\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n"
      "\r\n--\r\n-B\r\n--Bx\n--B \r\n"  // a line end, dashes and near-delimiters inside the content
      "\r\n--B\t\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\nm\n--B--";
  const std::string content = "\r\n--\r\n-B\r\n--Bx";
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u}) {
    // The first piece has 0 to 39 bytes and the others have step bytes, so the cuts shift through
    // the body at each alignment for the small steps. A first piece of 0 bytes also checks that an
    // empty Feed does no harm.
    for (std::size_t first = 0; first < std::min<std::size_t>(body.size(), 40); ++first) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " first " << first);
      std::string file;
      int begins = 0;
      MultipartReader r(
          "B", MultipartRule::Upload(100),
          [&](const std::string& field, const std::string& name) {
            ++begins;
            // A wrong field or file name returns false, which stops the reading and fails the
            // ASSERT below with an empty err.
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
      // Feed cannot know that the body is over, so a missing closing delimiter shows only here.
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
  MultipartReader r(
      "B", MultipartRule::Upload(100), [](const std::string&, const std::string&) { return false; },
      [&](std::string_view) { return ++data, true; });
  // Starts non-empty to prove that a stop by the callback clears err; an empty err is how a caller
  // tells a stop from a malformed body.
  std::string err = "x";
  EXPECT_FALSE(r.Feed(head + "content", err));
  EXPECT_EQ(err, "");
  // The content came in the same piece as the headers, and still none of it was handed on after
  // the refusal.
  EXPECT_EQ(data, 0);

  MultipartReader open("B", MultipartRule::Upload(100), {}, {});
  // Without callbacks the file part is skipped, not refused. The last delimiter only opens another
  // part, so Feed has nothing to object to and the failure is left to Finish.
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
  // The first two rows fail at the end of the body, with one text for a boundary that never came
  // and for content that never ended. In the last row 10 bytes of text meet a cap of 5.
  const Case cases[] = {
      {"no boundary at all", 100, "multipart: NextPart: EOF"},
      {"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", 100,
       "multipart: NextPart: EOF"},
      {"--XB\r\nbroken header\r\n\r\nx\r\n--XB--", 100, "malformed MIME header line: broken header"},
      {"--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n--XB--", 5,
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawValues v;
    std::vector<FilePart> files;
    std::string err;
    EXPECT_FALSE(ParseMultipart(c.body, "XB", MultipartRule::Upload(c.maxText), v, files, err));
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace zep

namespace zep {
namespace {

// What a whole body reads as under a rule: the values (file parts listed as "file:<field>:<name>:<content>")
// or the error.
std::string readAs(const std::string& body, const MultipartRule& rule) {
  RawValues v;
  std::vector<FilePart> files;
  std::string err;
  // Values read before the error are left out of the result, so a refused body compares by its
  // error alone.
  if (!ParseMultipart(body, "b", rule, v, files, err)) return "error: " + err;
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& x : vals) out += k + "=" + x + ";";
  }
  // Files are listed after all values, whatever their order in the body.
  for (const auto& f : files) out += "file:" + f.field + ":" + f.filename + ":" + f.content + ";";
  return out;
}

// The two callers read multipart bodies by different rules; each keeps its own.
TEST(Multipart, EachCallersRule) {
  // Ends after one header line, without the blank line that closes the headers: a case adds "\r\n"
  // to begin the content, or more header lines first.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=a\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string upload;  // MultipartRule::Upload(8)
    std::string params;  // MultipartRule::Params()
  };
  // The upload cap of 8 bytes is tight for these rows. "v\r\n--b j" and "v\r\n--b\rx" are exactly
  // 8 bytes and pass, while "123456789" is 9 and is refused. Longer content in a row can therefore
  // turn its upload result into "message too large".
  const Case cases[] = {
      {"both read a plain form", head + "\r\nv\r\n--b--\r\n", "a=v;", "a=v;"},
      {"a bare line feed ends content only where the body's lines end so",
       head + "\r\nv\n--b\r\n" + "Content-Disposition: form-data; name=c\r\n\r\nw\r\n--b--", "a=v;c=w;",
       "a=v\n--b\r\nContent-Disposition: form-data; name=c\r\n\r\nw;"},
      {"a body of bare line feeds", "--b\nContent-Disposition: form-data; name=a\n\nv\r\n--b--\n", "a=v;",
       "a=v\r;"},
      {"a folded header line", "--b\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nv\r\n--b--",
       "error: malformed MIME header line:  name=a", "a=v;"},
      {"quoted-printable text",
       head + "Content-Transfer-Encoding: quoted-printable\r\n\r\n=41=\r\nB\r\n--b--", "a==41=\r\nB;",
       "a=AB;"},
      {"junk after a delimiter", head + "\r\nv\r\n--b j\r\n--b--", "a=v\r\n--b j;",
       "error: multipart: unexpected line in Next(): \"--b j\\r\\n\""},
      {"a closing delimiter followed by more on its line", head + "\r\nv\r\n--b--junk\r\n", "a=v;",
       "error: multipart: unexpected line in Next(): \"--b--junk\\r\\n\""},
      {"blanks before a delimiter's line end", head + "\r\nv\r\n--b \t\r\n" + "Content-Disposition: form-data; "
       "name=c\r\n\r\nw\r\n--b--", "a=v;c=w;", "a=v;c=w;"},
      {"a delimiter ended by a bare line feed in a body of CRLF lines",
       head + "\r\nv\r\n--b\n" + "Content-Disposition: form-data; name=c\r\n\r\nw\r\n--b--", "a=v;c=w;",
       "error: multipart: unexpected line in Next(): \"--b\\n\""},
      {"a delimiter ended by a lone CR", head + "\r\nv\r\n--b\rx\r\n--b--", "a=v\r\n--b\rx;",
       "error: multipart: unexpected line in Next(): \"--b\\rx\\r\\n\""},
      {"a closing delimiter with blanks and no line end", head + "\r\nv\r\n--b-- \t", "a=v;", "a=v;"},
      {"a body that ends on a delimiter without its line end", head + "\r\nv\r\n--b",
       "error: multipart: NextPart: EOF", "error: multipart: NextPart: EOF"},
      {"cut inside content", head + "\r\nvalue", "error: multipart: NextPart: EOF", "error: unexpected EOF"},
      {"names", "--b\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nv\r\n--b--", "Title=v;",
       "title=v;"},
      {"text beyond the upload's cap", head + "\r\n123456789\r\n--b--", "error: multipart: message too large",
       "a=123456789;"},
      {"an extended file name is a file part only to the lenient disposition",
       "--b\r\nContent-Disposition: form-data; name=f; filename*=utf-8''x.bin\r\n\r\nv\r\n--b--", "f=v;",
       "file:f:x.bin:v;"},
      {"a file part reaches the sink by its last path element",
       "--b\r\nContent-Disposition: form-data; name=f; filename=\"d/x.bin\"\r\n\r\nv\r\n--b--",
       "file:f:x.bin:v;", "file:f:x.bin:v;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Upload leaves quoted-printable text as sent: "=41=\r\nB" stays 7 bytes. Params decodes it:
    // "=41" is "A" and the "=" at the line's end joins the lines, giving "AB".
    EXPECT_EQ(readAs(c.body, MultipartRule::Upload(8)), c.upload);
    // Params takes the body's line end from the first delimiter. After "--b\n" that is a bare LF,
    // so in "v\r\n--b--" the CR belongs to the value, which reads "v\r".
    EXPECT_EQ(readAs(c.body, MultipartRule::Params()), c.params);
  }
}

// Under strict lines a body fed in pieces cut anywhere reads as the whole does, refusals included.
TEST(Multipart, StrictLinesReadPiecesAsTheWhole) {
  // Holds no file part, because the reader below has no callbacks and would skip one that readAs
  // lists. Part "c" has empty content: its blank line is followed directly by the delimiter's line
  // end.
  const std::string body =
      "pre\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--bnot\r\n-\r\n"
      "--b \r\nContent-Disposition: form-data; name=c\r\n\r\n\r\n--b--\r\n";
  // Each prefix is tried, from the empty body to the whole one, so most rounds compare error
  // texts. At length 0 no Feed happens and Finish alone decides.
  for (std::size_t n = 0; n <= body.size(); ++n) {
    const std::string cut = body.substr(0, n);
    const std::string whole = readAs(cut, MultipartRule::Params());
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << " step " << step);
      MultipartReader r("b", MultipartRule::Params());
      std::string err;
      bool ok = true;
      for (std::size_t at = 0; ok && at < cut.size(); at += step)
        ok = r.Feed(std::string_view(cut).substr(at, step), err);
      // Skipped after a failed Feed, so that err keeps the reason Feed gave.
      if (ok) ok = r.Finish(err);
      std::string got;
      if (!ok) {
        got = "error: " + err;
      } else {
        for (const auto& [k, vals] : r.values()) {
          for (const auto& x : vals) got += k + "=" + x + ";";
        }
      }
      EXPECT_EQ(got, whole);
    }
  }
  // The loop only shows that both ways agree; this fixes what they must agree on.
  EXPECT_EQ(readAs(body, MultipartRule::Params()), "a=x\r\n--bnot\r\n-;c=;");
}

TEST(Cookies, EachRule) {
  struct Case {
    const char* line;
    RawValues loose, strict;
  };
  // "flag" and "bad name=1" are mirror images: each rule keeps what the other drops. In the fourth
  // row the loose rule strips the outer quotes but leaves the backslash in place, while the strict
  // rule drops the pair for it. A blank inside a value passes under both.
  const Case cases[] = {
      {"a=1; b=\"q\"", {{"a", {"1"}}, {"b", {"q"}}}, {{"a", {"1"}}, {"b", {"q"}}}},
      {"bad name=1", {{"bad name", {"1"}}}, {}},
      {"flag", {}, {{"flag", {""}}}},
      {"=v; v=\"a\\\"b\"", {{"v", {"a\\\"b"}}}, {}},
      {"a=x y", {{"a", {"x y"}}}, {{"a", {"x y"}}}},
      {"a=\x01", {{"a", {"\x01"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh for each row, since ParseCookies adds to what it is given.
    RawValues loose, strict;
    ParseCookies(c.line, CookieRule::Loose, loose);
    ParseCookies(c.line, CookieRule::Strict, strict);
    EXPECT_EQ(loose, c.loose);
    EXPECT_EQ(strict, c.strict);
  }
}

TEST(URLEncoded, EachRule) {
  struct Case {
    const char* body;
    std::string upload, params;  // values as "k=v;" or "error: ..."
  };
  auto read = [](const char* body, const FormRule& rule) {
    RawValues v;
    std::string err;
    if (!ParseURLEncoded(body, rule, v, err)) return "error: " + err;
    std::string out;
    for (const auto& [k, vals] : v) {
      for (const auto& x : vals) out += k + "=" + x + ";";
    }
    return out;
  };
  // In the first row the empty pair between the two "&" is skipped, "%41" becomes "A" and "+" a
  // blank. In the second, read puts ";" after each value, so the upload text would look the same
  // for one value "1;b=2" as for two pairs.
  const Case cases[] = {
      {"a=1&&b=%41+c", "a=1;b=A c;", "a=1;b=A c;"},
      {"a=1;b=2", "a=1;b=2;", "error: invalid semicolon separator in query"},
      {"a=1&b=%zz", "error: invalid URL escape in b=%zz", "error: invalid URL escape \"%zz\""},
      {"Name=x", "Name=x;", "name=x;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read(c.body, FormRule::Upload()), c.upload);
    EXPECT_EQ(read(c.body, FormRule::Params()), c.params);
  }
  // One field more than kMaxFields. Each "a&" is a name without "=", which counts as a field with
  // an empty value.
  std::string many;
  for (int i = 0; i < 10001; ++i) many += "a&";
  EXPECT_EQ(read(many.c_str(), FormRule::Params()), "error: http: too many fields in form");
  // Each field prints as "a=;", three characters.
  EXPECT_EQ(read(many.c_str(), FormRule::Upload()).size(), 10001u * 3);
}

TEST(MediaType, LenientNeverFails) {
  struct Case {
    const char* in;
    const char* type;
    std::map<std::string, std::string> params;
  };
  // Blanks around ";" and "=" are trimmed, and the ";" inside quotes does not end the value. In
  // the third row "%41%42" decodes to "AB", and the plain filename after it does not replace it.
  const Case cases[] = {
      {"text/plain; a", "text/plain", {}},
      {" Multipart/Form-Data ; Boundary = x ; b=\"q;\"",
       "multipart/form-data",
       {{"boundary", "x"}, {"b", "q;"}}},
      {"attachment; filename*=utf-8''%41%42; filename=c", "attachment", {{"filename", "AB"}}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string err;
    auto mt = ParseMediaType(c.in, MediaRule::Lenient, err);
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->type, c.type);
    EXPECT_EQ(mt->params, c.params);
    // Strict parsing runs for each row but counts only for "text/plain; a", which it must refuse
    // though the lenient rule takes it. The std::string makes this a comparison of text, not of
    // pointers.
    EXPECT_FALSE(ParseMediaType(c.in, MediaRule::Strict, err) && std::string(c.in) == "text/plain; a");
  }
}

}  // namespace
}  // namespace zep

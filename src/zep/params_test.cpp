/*
 * Checks, stage by stage, how request input becomes typed arguments. CollectRaw gathers texts by
 * name, a declaration's Parse turns one name's texts into values or messages, and Validate runs
 * the declarations over the collected map and fills an Args record, whose getters, CSV reader and
 * text form are tested last. Most tests are tables: a row holds an input and the exact result or
 * message, so rewording a message or changing number grouping breaks rows here. The helpers
 * request, run and runCases build the input and flatten the outcome to one string; a shared
 * English printer formats the messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "act/act.h"
#include "zep/args.h"
#include "zep/param.h"

namespace zep {
namespace {

using Values = RawValues;

// Messages are formatted through this printer, which groups digits: the input 5000 shows up as
// "5,000" in the expected texts. Values that run prints with Sprintf do not pass through it and
// stay ungrouped.
const Printer kPrinter("en");

// Builds the request in memory, so no server or socket is involved. The body is optional because
// header, cookie and query cases have none; the media type has to be given among the headers,
// since CollectRaw picks the body parser by it.
Request request(std::string method, std::string query,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.query = std::move(query);
  // Reads r.query and not the parameter, which was moved from one line earlier. A query "page=5"
  // gives "/x?page=5"; an empty one gives "/x" without a question mark.
  r.target = "/x" + (r.query.empty() ? "" : "?" + r.query);
  // Add keeps repeated names apart: "X-Token" and "x-token" must both arrive, as the first
  // collection case expects both "abc" and "def" under "token".
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

// ---- collection
// ----------------------------------------------------------------------------------------------------

const std::string kMultipart =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"Title\"\r\n"
    "\r\n"
    "first\r\nline two\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "binary --XyZnot a boundary\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=title\r\n"
    "\r\n"
    "second\r\n"
    "--XyZ--\r\n";

// The form row shows replacement per name: the body gives a={1,2}, b="x y!" and an empty c, then
// the query a=3&C=4 replaces the whole list of a with {3} and c with {4}, while b stays. In the
// JSON row, null becomes one empty text, an empty array becomes a present name with no texts, and
// an array that is not purely strings is kept as its source text.
TEST(CollectRaw, SourcesAndPrecedence) {
  struct Case {
    const char* name;
    Request req;
    Values want;
  } cases[] = {
      {"x- headers without prefix, all values; other headers ignored",
       request("GET", "",
               {{"X-Token", "abc"}, {"x-token", "def"}, {"Xtoken", "no"}, {"X", "no"}, {"Accept", "*/*"}}),
       {{"token", {"abc", "def"}}}},
      {"the query replaces a header", request("GET", "page=5", {{"X-Page", "3"}}), {{"page", {"5"}}}},
      {"query names are normalised, cookie names are not",
       request("GET", "T=abc", {{"Cookie", "T=zzz; theme=\"dark\"; bad name=1; v=\"a\\\"b\"; empty="}}),
       {{"T", {"zzz"}}, {"theme", {"dark"}}, {"empty", {""}}, {"t", {"abc"}}}},
      {"JSON values of every kind, source text kept as sent",
       request("POST", "", {{"Content-Type", "Application/JSON; charset=utf-8"}},
               R"({"s":"text","arr":["a","b"],"none":[],"n":null,"i":10,"b":true,"f":1.0,
                   "o":{"k": [1, 2]},"mixed":[1, "a"],"esc":"\u00e9\ud83d\ude00\n","Page ":"2"})"),
       {{"s", {"text"}},
        {"arr", {"a", "b"}},
        {"none", {}},
        {"n", {""}},
        {"i", {"10"}},
        {"b", {"true"}},
        {"f", {"1.0"}},
        {"o", {R"({"k": [1, 2]})"}},
        {"mixed", {R"([1, "a"])"}},
        {"esc", {"é😀\n"}},
        {"page", {"2"}}}},
      {"JSON body replaces cookies, query replaces the body",
       request("PUT", "a=q", {{"Content-Type", "application/json"}, {"Cookie", "a=c; b=c"}},
               R"({"a":"j","b":"j"})"),
       {{"a", {"q"}}, {"b", {"j"}}}},
      {"empty JSON body gives nothing",
       request("PATCH", "", {{"Content-Type", "application/json"}}, " \n"),
       {}},
      {"JSON null body gives nothing",
       request("POST", "", {{"Content-Type", "application/json"}}, "null"),
       {}},
      {"form: body values, query values win for shared names",
       request("POST", "a=3&C=4", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "a=1&a=2&B=x+y%21&&c"),
       {{"a", {"3"}}, {"b", {"x y!"}}, {"c", {"4"}}}},
      {"GET bodies are not read",
       request("GET", "", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"),
       {}},
      {"other media types are not read", request("POST", "", {{"Content-Type", "text/plain"}}, "a=1"), {}},
      {"multipart text fields only, names normalised, preamble skipped",
       request("POST", "q=1", {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, kMultipart),
       {{"title", {"first\r\nline two", "second"}}, {"q", {"1"}}}},
      {"multipart with bare line feeds",
       request("POST", "", {{"Content-Type", "multipart/form-data; boundary=b"}},
               "--b\nContent-Disposition: form-data; name=a\n\nv1\n--b\n"
               "Content-Disposition: form-data; name=a\n\n\n--b--"),
       {{"a", {"v1", ""}}}},
      {"multipart quoted-printable field",
       request("POST", "", {{"Content-Type", "multipart/form-data; boundary=b"}},
               "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: "
               "quoted-printable\r\n\r\n"
               "caf=C3=A9 =\r\nau lait\r\n--b--\r\n"),
       {{"a", {"café au lait"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    auto err = CollectRaw(c.req, got);
    EXPECT_EQ(err.value_or(""), "");
    // Compares the whole map, so a name that should have been ignored, such as "Accept" or
    // "Xtoken", fails the case just as a missing one does.
    EXPECT_EQ(got, c.want);
  }
}

// The expected texts also show where a parser stops. In 01 the number ends after the 0, so the 1
// is reported as a stray character after the value. A multipart value cut off before its delimiter
// is an "unexpected EOF", whereas a body that ends after a plain "--b" line has announced another
// part and fails in NextPart.
TEST(CollectRaw, MalformedBodiesReturnTheParserError) {
  // 200,000 opening brackets would exhaust the stack of a recursive parser without a depth limit.
  // The case expects the depth message and not "unexpected EOF", so the parser has to give up
  // before it reaches the end of the input.
  const std::string deep = R"({"a":)" + std::string(200000, '[');
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string err;
  } cases[] = {
      {"JSON cut short", "application/json", R"({"a":)", "unexpected EOF"},
      {"JSON missing colon", "application/json", R"({"a" 1})", "invalid character '1' after object key"},
      {"JSON bad literal", "application/json", R"({"a":tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"JSON bad escape", "application/json", R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {"JSON control byte in a string", "application/json", "{\"a\":\"x\ny\"}",
       "invalid character '\\n' in string literal"},
      {"JSON leading zero", "application/json", R"({"a":01})",
       "invalid character '1' after object key:value pair"},
      {"JSON array at the top", "application/json", "[1]",
       "json: cannot unmarshal array into an object of arguments"},
      {"JSON nested without bound", "application/json", deep, "invalid character '[' exceeded max depth"},
      {"form bad escape", "application/x-www-form-urlencoded", "a=1&b=%zz", "invalid URL escape \"%zz\""},
      {"form semicolon", "application/x-www-form-urlencoded", "a=1;b=2",
       "invalid semicolon separator in query"},
      {"multipart without boundary parameter", "multipart/form-data", "--b--",
       "no multipart boundary param in Content-Type"},
      {"multipart without closing boundary", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue that never ends", "unexpected EOF"},
      {"multipart ending after a delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b\r\n", "multipart: NextPart: EOF"},
      {"multipart without any boundary", "multipart/form-data; boundary=b", "just text",
       "multipart: NextPart: EOF"},
      {"multipart header without colon", "multipart/form-data; boundary=b",
       "--b\r\nnot a header\r\n\r\nv\r\n--b--", "malformed MIME header line: not a header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    auto err = CollectRaw(request("POST", "", {{"Content-Type", c.contentType}}, c.body), got);
    // The "(none)" placeholder makes a wrongly accepted body show up as a mismatch, and keeps it
    // distinct from an error with an empty text.
    EXPECT_EQ(err.value_or("(none)"), c.err);
  }
}

TEST(CollectRaw, TruncatedBodiesNeverCrashOrLoop) {
  // Every prefix of a valid body either parses or is refused; only the complete body may yield all fields.
  const std::string json = R"({"a":"x\u00e9\ud83d\ude00","b":[1,{"c":[true,null]}],"d":-1.5e+3})";
  // The bound is inclusive, so the run covers both the empty body and the complete one.
  for (std::size_t n = 0; n <= json.size(); ++n) {
    Values got;
    auto err =
        CollectRaw(request("POST", "", {{"Content-Type", "application/json"}}, json.substr(0, n)), got);
    // An empty JSON body counts as no arguments and not as malformed, so length 0 passes together
    // with the full length. Any other cut leaves the outer object unclosed and must be refused.
    if (n == 0 || n == json.size()) {
      EXPECT_FALSE(err) << n;
    } else {
      EXPECT_TRUE(err) << n;
    }
  }
  // 7 is the length of "--XyZ--", so complete is the shortest prefix that includes the closing
  // delimiter. Unlike JSON, an empty multipart body is an error, because the closing delimiter is
  // required; length 0 therefore falls under the refused prefixes.
  std::size_t complete = kMultipart.find("--XyZ--") + 7;
  for (std::size_t n = 0; n <= kMultipart.size(); ++n) {
    Values got;
    auto err = CollectRaw(
        request("POST", "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, kMultipart.substr(0, n)),
        got);
    if (n < complete) {
      // After the closing delimiter only "\r\n" remains. The prefix that ends in the lone carriage
      // return is still parsed, but neither outcome is asserted for it.
      EXPECT_TRUE(err) << n;
    } else if (n == complete || n == kMultipart.size()) {
      EXPECT_FALSE(err) << n << ": " << err.value_or("");
    }
  }
}

TEST(CollectRaw, MultipartTextFieldsAreCapped) {
  // 6 << 20 is 6,291,456 bytes. Two such fields carry 12,582,912 bytes of text, and it is this sum
  // that must exceed the cap. Both use the name "a", so sharing a name does not get round the
  // total.
  std::string big(6 << 20, 'a');
  std::string body;
  for (int i = 0; i < 2; ++i) body += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n" + big + "\r\n";
  body += "--b--\r\n";
  Values got;
  auto err =
      CollectRaw(request("POST", "", {{"Content-Type", "multipart/form-data; boundary=b"}}, body), got);
  EXPECT_EQ(err.value_or(""), "multipart: message too large");
}

// A million empty fields once cost half a second and 200 MB; parsing now stops at the field cap (multipart had
// its own part cap already).
TEST(CollectRaw, BodiesWithTooManyFieldsAreRefused) {
  // Puts the separator between pieces only: repeat("a=", 3, "&") gives "a=&a=&a=". A trailing
  // separator would add an empty piece to the form and blur the exact count at the cap.
  auto repeat = [](const std::string& piece, int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + piece;
    return out;
  };
  std::string jsonMembers;
  // Produces 10,001 members with distinct names, k0 to k10000, one more than the 10,000 fields the
  // form case accepts. The std::string around the comma is needed because two character pointers
  // cannot be joined with +.
  for (int i = 0; i < 10001; ++i) jsonMembers += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":1";
  struct Case {
    const char* what;
    const char* type;
    std::string body;
    std::string error;
  };
  // Form bodies are tested at 10,000 fields, which must pass, and far beyond it. Multipart and
  // JSON are tested only at 10,001, and each format reports the excess in its own words.
  const Case cases[] = {
      {"form at the cap", "application/x-www-form-urlencoded", repeat("a=", 10000, "&"), ""},
      {"form over the cap", "application/x-www-form-urlencoded", repeat("a=", 1000000, "&"),
       "http: too many fields in form"},
      {"multipart over the cap", "multipart/form-data; boundary=b",
       repeat("--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n", 10001, "") + "--b--\r\n",
       "multipart: message too large"},
      {"json over the cap", "application/json", "{" + jsonMembers + "}", "json: too many members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Values got;
    auto err = CollectRaw(request("POST", "", {{"Content-Type", c.type}}, c.body), got);
    EXPECT_EQ(err.value_or(""), c.error);
  }
}

// ---- typed parsing
// -----------------------------------------------------------------------------------------------

// The parse step of one declaration over the given texts: "type=value,..." on success, else the formatted
// messages joined with " | ".
template <typename T>
std::string run(const TypedParam<T>& p, std::optional<std::vector<std::string>> texts) {
  Values raw;
  // A null optional leaves the name out of the map, which stands for an absent parameter;
  // Texts{""} stands for one that was sent empty. Keying by p.Name() matters because the name is
  // normalised: "Page " is looked up as "page".
  if (texts) raw[p.Name()] = *texts;
  // An unrelated entry is always present, so a parse step that took values from the wrong name, or
  // treated a non-empty map as a sign of presence, would show in the result.
  raw["other"] = {"1"};
  std::vector<Arg> out;
  auto messages = p.Parse(raw, out);
  std::string s;
  // Messages take precedence: on failure the values in out are not printed, so a case with one
  // good and one bad text yields only the messages.
  if (!messages.empty()) {
    for (const auto& m : messages) s += (s.empty() ? "" : " | ") + m.Format(&kPrinter);
    return s;
  }
  // The argument is passed twice because each verb uses up one: %T prints the stored type and %v
  // the value. Printing the type catches a value that is right but stored in the wrong width, such
  // as int64=3 in place of uint8=3.
  for (const auto& a : out) s += (s.empty() ? "" : ",") + Sprintf("%T=%v", {a, a});
  return s;
}

using Texts = std::vector<std::string>;

// One table row. The work sits in a function so that it runs inside runCases, after the case name
// has been put on the trace; a plain string would be computed while the table is built, and a
// failure there would carry no name.
struct ParseCase {
  const char* name;
  std::function<std::string()> run;
  const char* want;
};

// The rows may capture local factories by reference, because they are called here, before the
// calling test returns. The comparison is by content, since one side is a std::string.
void runCases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// The prefix of a text decides its base, so "010" is 8 and "08" is refused. Failures come in two
// forms: text that does not fit 64 bits or has bad syntax carries the strconv message, while a
// number that parses but exceeds a narrower type gives "int8 out of range" and the like.
TEST(Parse, Integers) {
  // Returns a fresh declaration for each case. WithDefault changes the object it is called on, so
  // a shared one would carry the default of one case into the next.
  auto page = [] { return NewParam<std::int64_t>("Page "); };
  runCases({
      {"empty text gives the default", [&] { return run(page().WithDefault(1), Texts{""}); }, "int64=1"},
      {"empty text without default gives 0", [&] { return run(page(), Texts{""}); }, "int64=0"},
      {"leading zero is octal", [&] { return run(page(), Texts{"010"}); }, "int64=8"},
      {"prefixes",
       [&] {
         // By base: 0x1f is 16 + 15 = 31, 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. A sign goes
         // before the prefix, as in -0x10, and a lone 0 is zero and not an empty octal number.
         return run(page(), Texts{"0x10", "0X1f", "0o17", "0b101", "-0x10", "+7", "0"});
       },
       "int64=16,int64=31,int64=15,int64=5,int64=-16,int64=7,int64=0"},
      {"underscores between digits",
       [&] {
         // An underscore may stand between digits or directly after the base prefix, as in 0x_ff.
         // Doubled or trailing ones are refused by later cases.
         return run(page(), Texts{"1_000", "0x_ff", "0b1_0"});
       },
       "int64=1000,int64=255,int64=2"},
      {"extremes",
       [&] {
         return run(page(), Texts{"9223372036854775807", "-9223372036854775808"});
       },
       "int64=9223372036854775807,int64=-9223372036854775808"},
      {"not a number",
       [&] {
         // One bad text fails the whole parameter: the valid 1 before "abc" is not reported as a
         // partial result.
         return run(page(), Texts{"1", "abc"});
       },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"abc\": invalid syntax)"},
      {"double underscore", [&] { return run(page(), Texts{"1__0"}); },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"1__0\": invalid syntax)"},
      {"trailing underscore", [&] { return run(page(), Texts{"1_"}); },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"1_\": invalid syntax)"},
      {"bare prefix", [&] { return run(page(), Texts{"0x"}); },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"0x\": invalid syntax)"},
      {"8 is no octal digit", [&] { return run(page(), Texts{"08"}); },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"08\": invalid syntax)"},
      {"64-bit overflow", [&] { return run(page(), Texts{"9223372036854775808"}); },
       "argument 'page' is not valid (strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range)"},
      {"int8 bounds",
       [] {
         return run(NewParam<std::int8_t>("x"), Texts{"127", "-128", "0x7f"});
       },
       "int8=127,int8=-128,int8=127"},
      {"int8 above", [] { return run(NewParam<std::int8_t>("x"), Texts{"128"}); },
       "argument 'x' is not valid (int8 out of range)"},
      {"int8 below", [] { return run(NewParam<std::int8_t>("x"), Texts{"-129"}); },
       "argument 'x' is not valid (int8 out of range)"},
      {"int16", [] { return run(NewParam<std::int16_t>("x"), Texts{"40000"}); },
       "argument 'x' is not valid (int16 out of range)"},
      {"int32", [] { return run(NewParam<std::int32_t>("x"), Texts{"0x80000000"}); },
       "argument 'x' is not valid (int32 out of range)"},
      {"uint8",
       [] {
         // 0377 is octal: 3*64 + 7*8 + 7 = 255, the largest uint8. Octal, hex and decimal
         // spellings meet the same bound.
         return run(NewParam<std::uint8_t>("x"), Texts{"255", "0377"});
       },
       "uint8=255,uint8=255"},
      {"uint8 above", [] { return run(NewParam<std::uint8_t>("x"), Texts{"300"}); },
       "argument 'x' is not valid (uint8 out of range)"},
      {"unsigned takes no sign", [] { return run(NewParam<std::uint8_t>("x"), Texts{"+1"}); },
       "argument 'x' is not valid (strconv.ParseUint: parsing \"+1\": invalid syntax)"},
      {"uint16", [] { return run(NewParam<std::uint16_t>("x"), Texts{"65536"}); },
       "argument 'x' is not valid (uint16 out of range)"},
      {"uint32", [] { return run(NewParam<std::uint32_t>("x"), Texts{"4294967296"}); },
       "argument 'x' is not valid (uint32 out of range)"},
      {"uint64 extremes", [] { return run(NewParam<std::uint64_t>("x"), Texts{"18446744073709551615"}); },
       "uint64=18446744073709551615"},
      {"uint64 overflow", [] { return run(NewParam<std::uint64_t>("x"), Texts{"18446744073709551616"}); },
       "argument 'x' is not valid (strconv.ParseUint: parsing \"18446744073709551616\": value out of range)"},
  });
}

// An empty text means something different for each type: a number takes its default, a boolean
// becomes true, and a string drops it, falling back to the default when nothing else is left.
TEST(Parse, FloatsBooleansTexts) {
  runCases({
      {"float64 forms",
       [] {
         // 0x1p-2 is 1 * 2^-2 = 0.25. The p exponent is mandatory for hex floats, which is why
         // 0x1.8 is refused further down. The word "inf" is accepted, so a rule on a float
         // parameter may meet an infinite value.
         return run(NewParam<double>("f"), Texts{"1.5", "-2e3", "0x1p-2", "1_000.5", ".5", "inf"});
       },
       "float64=1.5,float64=-2000,float64=0.25,float64=1000.5,float64=0.5,float64=+Inf"},
      {"float64 empty gives the default",
       [] { return run(NewParam<double>("f").WithDefault(2.5), Texts{""}); }, "float64=2.5"},
      {"float64 overflow", [] { return run(NewParam<double>("f"), Texts{"1e400"}); },
       "argument 'f' is not valid (strconv.ParseFloat: parsing \"1e400\": value out of range)"},
      {"float64 syntax", [] { return run(NewParam<double>("f"), Texts{"1e"}); },
       "argument 'f' is not valid (strconv.ParseFloat: parsing \"1e\": invalid syntax)"},
      {"hex float needs an exponent", [] { return run(NewParam<double>("f"), Texts{"0x1.8"}); },
       "argument 'f' is not valid (strconv.ParseFloat: parsing \"0x1.8\": invalid syntax)"},
      {"float32",
       [] {
         // The largest float32 is about 3.4028e38, so -3.4e38 fits. 3.5e38 is a fine double but
         // fails the narrower range, with the short "float32 out of range" message.
         return run(NewParam<float>("f"), Texts{"0.1", "-3.4e38"});
       },
       "float32=0.1,float32=-3.4e+38"},
      {"float32 range", [] { return run(NewParam<float>("f"), Texts{"3.5e38"}); },
       "argument 'f' is not valid (float32 out of range)"},
      {"bool spellings",
       [] {
         // The empty text counts as true so that a bare "?flag" switches the flag on. Only the
         // listed spellings are known: "TRUE" and "True" pass, but "tRUE" does not, so the match
         // is not simply case-insensitive.
         return run(NewParam<bool>("flag"), Texts{"", "1", "t", "TRUE", "True", "0", "F", "false"});
       },
       "bool=true,bool=true,bool=true,bool=true,bool=true,bool=false,bool=false,bool=false"},
      {"bool refuses other words", [] { return run(NewParam<bool>("flag"), Texts{"no"}); },
       "argument 'flag' is not valid (strconv.ParseBool: parsing \"no\": invalid syntax)"},
      {"bool refuses other case", [] { return run(NewParam<bool>("flag"), Texts{"tRUE"}); },
       "argument 'flag' is not valid (strconv.ParseBool: parsing \"tRUE\": invalid syntax)"},
      {"texts kept, empty ones dropped",
       [] {
         // Only texts of length zero are dropped. The blanks around " b " belong to the value and
         // are kept.
         return run(NewParam<std::string>("n"), Texts{"a", "", " b "});
       },
       "string=a,string= b "},
      {"only empty texts give the default",
       [] { return run(NewParam<std::string>("n").WithDefault("d"), Texts{""}); }, "string=d"},
      {"absent without default gives nothing", [] { return run(NewParam<std::string>("n"), std::nullopt); },
       ""},
      {"absent with default", [] { return run(NewParam<std::int64_t>("n").WithDefault(10), std::nullopt); },
       "int64=10"},
  });
}

// Whether a parameter counts as missing depends on its type: {"", ""} leaves a string with nothing
// and so fails, while an empty integer text yields 0 and passes. A custom message is a format that
// receives the name, so a literal percent sign has to be doubled: "%s: 100%% needed" becomes "t:
// 100% needed".
TEST(Parse, RequiredAndMissing) {
  runCases({
      {"absent", [] { return run(NewParam<std::string>("name").IsRequired(), std::nullopt); },
       "missing required argument 'name'"},
      {"only empty texts",
       [] {
         return run(NewParam<std::string>("name").IsRequired(), Texts{"", ""});
       },
       "missing required argument 'name'"},
      {"an empty integer text is a value",
       [] { return run(NewParam<std::int64_t>("n").IsRequired(), Texts{""}); }, "int64=0"},
      {"own message trimmed",
       [] { return run(NewParam<std::string>("t").IsRequired({"  请先登录 \n"}), std::nullopt); },
       "请先登录"},
      {"own message with the name",
       [] { return run(NewParam<std::string>("t").IsRequired({"%s: 100%% needed"}), std::nullopt); },
       "t: 100% needed"},
      {"blank message keeps the default",
       [] { return run(NewParam<std::string>("t").IsRequired({"  "}), std::nullopt); },
       "missing required argument 't'"},
      {"default does not satisfy required",
       [] { return run(NewParam<std::int64_t>("n").WithDefault(1).IsRequired(), std::nullopt); },
       "missing required argument 'n'"},
  });
  // The exception is expected from the declaration itself, before any request is parsed, so a
  // wrong declaration shows up as soon as it is built. FAIL is reached only if IsRequired returns.
  try {
    NewParam<std::string>("t").IsRequired({"a", "b"});
    FAIL() << "two messages accepted";
  } catch (const act::Error& e) {
    EXPECT_STREQ(e.what(), "IsRequired(): too many arguments");
  }
}

// A refused value gives the failure first and the rule's description second, joined here by " | ".
// An empty description is left out, as the row with "100%d" shows; that row also proves that text
// from the request is inserted as data and not read as a format.
TEST(Parse, RulesAndTheirMessages) {
  auto limit = [] { return NewParam<std::int64_t>("limit"); };
  auto method = [] { return NewParam<std::string>("method"); };
  runCases({
      {"own description, grouped numbers",
       [&] {
         return run(limit().WithRules({ValueBetween<std::int64_t>(1, 100).WithDesc("1~100之间的整数")}),
                    Texts{"5000"});
       },
       "value (5,000) greater than max (100) (arg: limit) | 1~100之间的整数"},
      {"below min, default description",
       [&] { return run(limit().WithRules({ValueBetween<std::int64_t>(1, 10000)}), Texts{"0"}); },
       "value (0) less than min (1) (arg: limit) | value between 1~10,000"},
      {"every value is checked",
       [&] {
         // 5 and 100 pass, since both ends of the range are included; the parameter fails on the
         // third value, 101.
         return run(limit().WithRules({ValueBetween<std::int64_t>(1, 100)}), Texts{"5", "100", "101"});
       },
       "value (101) greater than max (100) (arg: limit) | value between 1~100"},
      {"rules run in order",
       [&] {
         // The order is rule by rule, not value by value. 9 passes "greater than 0", then 0 fails
         // it, and that is what gets reported. Checking each value against both rules first would
         // have reported 9 as greater than the maximum of 5.
         return run(limit().WithRules({ValueGreaterThan<std::int64_t>(0), ValueBetween<std::int64_t>(1, 5)}),
                    Texts{"9", "0"});
       },
       "value (0) not greater than min (0) (arg: limit) | value greater than 0"},
      {"greater than",
       [&] { return run(limit().WithRules({ValueGreaterThan<std::int64_t>(1000)}), Texts{"1000"}); },
       "value (1,000) not greater than min (1,000) (arg: limit) | value greater than 1,000"},
      {"rules see the default that an empty text gives",
       [&] { return run(limit().WithDefault(0).WithRules({ValueGreaterThan<std::int64_t>(0)}), Texts{""}); },
       "value (0) not greater than min (0) (arg: limit) | value greater than 0"},
      {"value is one of",
       [] {
         return run(NewParam<std::uint8_t>("kind").WithRules({ValueIsOneOf<std::uint8_t>({1, 2, 30})}),
                    Texts{"4"});
       },
       "value (4) is not allowed (arg: kind) | one of: '1', '2', '30'"},
      {"value is one of passes",
       [] {
         return run(NewParam<std::uint8_t>("kind").WithRules({ValueIsOneOf<std::uint8_t>({1, 2})}),
                    Texts{"2"});
       },
       "uint8=2"},
      {"text is one of, case-insensitive",
       [&] {
         // The comparison ignores case, but the value keeps the spelling that was sent: "post" is
         // not rewritten to "POST". Code that reads the argument must do its own folding.
         return run(method().WithRules({TextIsOneOf({"GET", "POST", "DELETE"})}), Texts{"post", "Get"});
       },
       "string=post,string=Get"},
      {"text is one of refuses",
       [&] {
         return run(method().WithRules({TextIsOneOf({"GET", "POST", "DELETE"})}), Texts{"put"});
       },
       "case-insensitive text 'put' is not allowed (arg: method) | one of: 'GET', 'POST', 'DELETE' "
       "(case-insensitive)"},
      {"text is one of folds beyond ASCII",
       [&] {
         // Sigma has two small forms, σ and the word-final ς, and both must match Σ. Lowering each
         // side letter by letter would not make ς equal to σ, so the match needs case folding.
         return run(method().WithRules({TextIsOneOf({"ΣΟΦΟΣ", "ПРИВЕТ"})}),
                    Texts{"σοφος", "привет", "ΣΟΦΟς"});
       },
       "string=σοφος,string=привет,string=ΣΟΦΟς"},
      {"a refused value's percent signs stay as sent",
       [&] { return run(method().WithRules({TextIsOneOf({"a"}).WithDesc("")}), Texts{"100%d"}); },
       "case-insensitive text '100%d' is not allowed (arg: method)"},
      {"prefix",
       [] { return run(NewParam<std::string>("endpoint").WithRules({TextHasPrefix("/")}), Texts{"api"}); },
       "'api' does not start with '/' (arg: endpoint) | has prefix: /"},
      {"prefix is case-sensitive by default",
       [] { return run(NewParam<std::string>("p").WithRules({TextHasPrefix("Ab")}), Texts{"abc"}); },
       "'abc' does not start with 'Ab' (arg: p) | has prefix: Ab"},
      {"prefix ignoring case",
       [] {
         return run(NewParam<std::string>("p").WithRules({TextHasPrefix("Äb", true)}), Texts{"äBc", "xab"});
       },
       "'xab' does not start with 'Äb' (arg: p) | has prefix: Äb (case insensitive)"},
      {"description with its own arguments",
       [&] {
         // WithDesc replaces the text and its arguments together. The 2000 belongs to the
         // description alone and has no effect on the check, which still uses 1 to 100.
         return run(
             limit().WithRules({ValueBetween<std::int64_t>(1, 100).WithDesc("at most %d items", {2000})}),
             Texts{"101"});
       },
       "value (101) greater than max (100) (arg: limit) | at most 2,000 items"},
      // Column sizes: characters for VARCHAR (a Chinese character is three bytes and one character).
      {"text at its length",
       [] {
         // "网络标识" has 4 characters but takes 12 bytes. It passes a limit of 4, so the count cannot
         // be in bytes.
         return run(NewParam<std::string>("n").WithRules({TextMaxLength(4)}), Texts{"abcd", "网络标识"});
       },
       "string=abcd,string=网络标识"},
      {"text over its length",
       [] {
         return run(NewParam<std::string>("n").WithRules({TextMaxLength(4)}), Texts{"abc", "网络标识x"});
       },
       "text of 5 characters is longer than 4 (arg: n) | UTF-8, at most 4 characters"},
      {"text over its bytes",
       [] {
         // Each of the two Chinese characters takes 3 bytes, so "网络" is exactly 6 and passes; the
         // added x makes 7 and is refused, although the text has only 3 characters.
         return run(NewParam<std::string>("memo").WithRules({TextMaxBytes(6)}), Texts{"网络", "网络x"});
       },
       "text of 7 bytes is longer than 6 (arg: memo) | UTF-8, at most 6 bytes"},
      {"list items at their length, blanks around them not counted",
       [] {
         // Blanks are left out of the count only: " abc " counts as 3 and the empty item as 0, yet
         // the stored text keeps its blanks and empty item. Whoever splits the list later has to
         // trim it.
         return run(NewParam<std::string>("sns").WithRules({ListItemsMaxLength(3)}),
                    Texts{" abc , 网络标,,x "});
       },
       "string= abc , 网络标,,x "},
      {"list item over its length",
       [] {
         return run(NewParam<std::string>("sns").WithRules({ListItemsMaxLength(3)}), Texts{"ab,abcd,a"});
       },
       "an item of 4 characters is longer than 3 (arg: sns) | comma-separated UTF-8 items of at most 3 "
       "characters each"},
      {"text that is no UTF-8",
       [] {
         // The byte 0xff cannot occur in UTF-8. "a\xff" is far shorter than 40, so only the
         // validity check can refuse it.
         return run(NewParam<std::string>("n").WithRules({TextMaxLength(40)}), Texts{"ok", "a\xff"});
       },
       "text is not valid UTF-8 (arg: n) | UTF-8, at most 40 characters"},
      {"a surrogate encoded as UTF-8 is none",
       [] { return run(NewParam<std::string>("memo").WithRules({TextMaxBytes(40)}), Texts{"\xed\xa0\x80"}); },
       "text is not valid UTF-8 (arg: memo) | UTF-8, at most 40 bytes"},
      {"list item that is no UTF-8",
       [] { return run(NewParam<std::string>("sns").WithRules({ListItemsMaxLength(40)}), Texts{"ab,\xc3"}); },
       "text is not valid UTF-8 (arg: sns) | comma-separated UTF-8 items of at most 40 characters each"},
      {"last list item over its length",
       [] { return run(NewParam<std::string>("sns").WithRules({ListItemsMaxLength(3)}), Texts{"ab,abcde"}); },
       "an item of 5 characters is longer than 3 (arg: sns) | comma-separated UTF-8 items of at most 3 "
       "characters each"},
  });
}

// ---- validation and the arguments record
// -------------------------------------------------------------------------

std::map<std::string, std::shared_ptr<Param>> declare() {
  std::map<std::string, std::shared_ptr<Param>> params;
  // Taking p by value and using its decltype keeps the concrete TypedParam type, with its default
  // and rules, behind the shared Param pointer. The key is the normalised name, so the declaration
  // "T" is filed under "t".
  auto add = [&](auto p) { params[p.Name()] = std::make_shared<decltype(p)>(p); };
  add(NewParam<std::string>("T").IsRequired());
  add(NewParam<std::int64_t>("limit").WithDefault(10).WithRules({ValueBetween<std::int64_t>(1, 100)}));
  add(NewParam<bool>("flag"));
  add(NewParam<std::string>("tags"));
  return params;
}

TEST(Validate, DeclaredValuesAndExtras) {
  Values raw;
  // The query's T is normalised to "t" and meets the declaration, while the cookie's T keeps its
  // case and remains a separate name. The bare "flag" arrives as an empty text, which a boolean
  // reads as true.
  ASSERT_FALSE(
      CollectRaw(request("GET", "T=abc&flag&n=a&n=b", {{"Cookie", "T=zzz"}, {"X-Trace", "1"}}), raw));
  Args args;
  EXPECT_TRUE(Validate(declare(), raw, args).empty());

  EXPECT_EQ(args.Get<std::string>("t"), "abc");
  EXPECT_EQ(args.Get<std::int64_t>(" LIMIT "), 10);  // the default, names normalised
  EXPECT_TRUE(args.Get<bool>("flag"));
  EXPECT_EQ(args.Values().count("tags"), 0u);  // absent without default: nothing stored
  EXPECT_EQ(args.Get<std::string>("tags"), "");
  // The extras hold just the names without a declaration. The cookie's "T" is among them, next to
  // the declared "t", because the two keys differ in case.
  Values wantExtra{{"T", {"zzz"}}, {"n", {"a", "b"}}, {"trace", {"1"}}};
  EXPECT_EQ(args.Extra(), wantExtra);
}

// Each query breaks exactly one declaration, so the expected message does not depend on the order
// in which Validate visits them.
TEST(Validate, FirstFailureEndsValidation) {
  struct Case {
    const char* query;
    std::string mesg;
    std::string data;
  } cases[] = {
      {"limit=5", "missing required argument 't'", ""},
      {"t=a&limit=5000", "value (5,000) greater than max (100) (arg: limit)", "value between 1~100"},
      {"t=a&flag=no", "argument 'flag' is not valid (strconv.ParseBool: parsing \"no\": invalid syntax)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Values raw;
    ASSERT_FALSE(CollectRaw(request("GET", c.query, {}), raw));
    Args args;
    auto messages = Validate(declare(), raw, args);
    // Has to be an ASSERT: the next line reads messages[0], which does not exist in an empty
    // vector.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].Format(&kPrinter), c.mesg);
    // Only a failed rule brings a second message, its description. A missing argument or a text
    // that does not parse gives one message, and the empty string stands for the absent second.
    EXPECT_EQ(messages.size() > 1 ? messages[1].Format(&kPrinter) : "", c.data);
  }
}

// Getters demand the exact stored type and convert nothing: the uint8 value 3 would fit an int64,
// yet reading it as one throws. A handler must therefore use the same type as the declaration. An
// absent name is no error and gives an empty list.
TEST(Args, GettersCheckTheStoredType) {
  Args args;
  // ToArg fixes the stored type explicitly, since the getters compare that type and not the value.
  args.Set("limit", {ToArg<std::int64_t>(7), ToArg<std::int64_t>(8)});
  args.Set("kind", {ToArg<std::uint8_t>(3)});
  args.Set("n", {Arg("a"), Arg("b")});

  EXPECT_EQ(args.Gets<std::int64_t>("Limit"), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(args.Get<std::uint8_t>("kind"), 3);
  EXPECT_EQ(args.Get<std::string>("n"), "a");
  EXPECT_EQ(args.Gets<std::string>("n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(args.Gets<double>("absent").empty());

  struct Case {
    std::function<void()> get;
    const char* want;
  } cases[] = {
      {[&] { args.Get<std::string>("limit"); }, "arg.gets: type of 'limit' is 'int64', not 'string'"},
      {[&] { args.Get<std::int64_t>("kind"); }, "arg.gets: type of 'kind' is 'uint8', not 'int64'"},
      {[&] { args.Gets<bool>(" N"); }, "arg.gets: type of 'n' is 'string', not 'bool'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      c.get();
      // ADD_FAILURE records the problem and goes on, so the remaining rows still run; FAIL would
      // leave the test at the first row that does not throw.
      ADD_FAILURE() << "no raise";
    } catch (const act::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }

  args.SetContext("_token", std::string("tok"));
  // Context entries live apart from the arguments: "n" already holds two texts, and
  // GetContext<int>("n") must still find this 5. The literal is stored as an int, so asking for
  // long gives a null pointer.
  args.SetContext("n", 5);
  ASSERT_NE(args.GetContext<std::string>("_TOKEN"), nullptr);
  EXPECT_EQ(*args.GetContext<std::string>("_token"), "tok");
  EXPECT_EQ(args.GetContext<long>("n"), nullptr);  // exact type only
  ASSERT_NE(args.GetContext<int>("n"), nullptr);
  EXPECT_EQ(args.GetContext<int>("missing"), nullptr);
}

// Splitting neither trims nor drops items, so "a, b,,c" gives four, with " b" and an empty one
// among them. A wholly empty text, however, gives an empty list and not one empty item, and an
// absent name does the same. One bad item makes the whole result empty and puts the reason in the
// error string.
TEST(Args, GetCSV) {
  Args args;
  args.Set("s", {Arg("a, b,,c")});
  args.Set("nums", {Arg("1,-2,30")});
  args.Set("bad", {Arg("1,x,3")});
  args.Set("wide", {Arg("1,300")});
  // List items are read as plain decimal, unlike the parse step of a parameter: "0x10" is 16 there
  // but a syntax error here.
  args.Set("hex", {Arg("0x10")});
  args.Set("empty", {Arg("")});

  EXPECT_EQ(args.GetCSV<std::string>("s"), (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(args.GetCSV<std::int64_t>("nums"), (std::vector<std::int64_t>{1, -2, 30}));
  EXPECT_EQ(args.GetCSV<std::string>("empty"), std::vector<std::string>{});
  EXPECT_EQ(args.GetCSV<std::int64_t>("absent"), std::vector<std::int64_t>{});

  struct Case {
    std::function<bool(std::string*)> get;
    const char* err;
  } cases[] = {
      {[&](std::string* e) { return args.GetCSV<std::int64_t>("bad", e).has_value(); },
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {[&](std::string* e) { return args.GetCSV<std::uint8_t>("wide", e).has_value(); },
       "strconv.ParseUint: parsing \"300\": value out of range"},
      {[&](std::string* e) { return args.GetCSV<std::int64_t>("hex", e).has_value(); },
       "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {[&](std::string* e) { return args.GetCSV<double>("s", e).has_value(); },
       "strconv.ParseFloat: parsing \"a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Declared inside the loop so that an error text left by one row cannot satisfy the next.
    std::string err;
    EXPECT_FALSE(c.get(&err));
    EXPECT_EQ(err, c.err);
  }
}

// The result is one JSON object sorted by byte value, so "A" comes before "b". Characters such as
// < and & stay as they are, while quotes are escaped.
TEST(Args, StringJoinsExtrasAndDeclaredValues) {
  Args args;
  // "limit" is given both as extra text and as a declared number. The declared value must win, so
  // the output has [7] and not ["7"].
  args.SetExtra({{"limit", {"7"}}, {"b", {"x", "y"}}, {"A", {"<&>"}}});
  args.Set("limit", {ToArg<std::int64_t>(7)});
  args.Set("flag", {Arg(true)});
  // The float has to print as 0.1. Widened to double first, it would come out as
  // 0.10000000149011612.
  args.Set("f", {ToArg<float>(0.1f), ToArg<double>(2.5)});
  // The largest uint64, 2^64 - 1. Its exact digits are expected, which rules out formatting
  // through a signed integer or a double.
  args.Set("big", {ToArg<std::uint64_t>(18446744073709551615ull)});
  args.Set("name", {Arg("a\"b")});
  EXPECT_EQ(args.String(),
            R"({"A":["<&>"],"b":["x","y"],"big":[18446744073709551615],"f":[0.1,2.5],"flag":[true],)"
            R"("limit":[7],"name":["a\"b"]})");
}

// ---- descriptions
// ------------------------------------------------------------------------------------------------

TEST(Paragraphs, SplitAndDedent) {
  // In the first row the indent of two blanks is taken off both lines, and "   third" starts a new
  // paragraph with its own indent of three. A line holding only blanks or tabs counts as blank,
  // and a run of blank lines separates only once, so no empty paragraphs appear.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"  line one\n  line two\n\n   third", {"line one\nline two", "third"}},
      {"a\r\nb\r\n", {"a\nb"}},
      {"a  \nb\t\n \t\n\n\nc", {"a\nb", "c"}},
      {"  a\n b\n  c\n\td", {"a\n b\nc\n\td"}},  // only the first line's exact indent is removed
      {"a\n\u3000\nb", {"a", "b"}},              // ideographic blank lines separate too
      {" \n\t\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Paragraphs(c.text), c.want);
  }
}

TEST(Param, DescribesItself) {
  // The result must be copied by auto. The With calls return a reference to the temporary made by
  // NewParam, which is gone at the end of the statement, so auto& would dangle.
  auto limit = NewParam<std::int64_t>(" Limit ")
                   .WithHelp("  Page size\n  (items)\n\n  at most %d", {1000})
                   .WithDefault(10)
                   .WithRules({ValueBetween<std::int64_t>(1, 1000),
                               ValueGreaterThan<std::int64_t>(0).WithDesc("positive\n\nand 100% sure")});
  EXPECT_EQ(limit.Name(), "limit");
  EXPECT_EQ(limit.TypeName(), "int64");
  EXPECT_FALSE(limit.Required());
  // The default is in plain form and takes no printer, so a default of 1000 would not get the
  // grouping comma that help and rule texts show.
  EXPECT_EQ(limit.Default(), "10");
  EXPECT_EQ(limit.Help(&kPrinter), (std::vector<std::string>{"Page size\n(items)", "at most 1,000"}));
  // There is one inner list per rule, in the order of declaration, and a blank line in a
  // description splits it into two entries. "100% sure" comes through unchanged: the description
  // has no arguments, and its percent sign is not taken for a verb.
  EXPECT_EQ(limit.Rules(&kPrinter), (std::vector<std::vector<std::string>>{{"value between 1~1,000"},
                                                                           {"positive", "and 100% sure"}}));

  // A default of false is still a default and must read "false"; only a parameter without one
  // gives nullopt, as the next line shows.
  EXPECT_EQ(NewParam<bool>("flag").WithDefault(false).Default(), "false");
  EXPECT_EQ(NewParam<std::string>("s").Default(), std::nullopt);
  EXPECT_TRUE(NewParam<std::uint8_t>("s").IsRequired().Required());
  EXPECT_TRUE(NewParam<std::string>("s").Help(&kPrinter).empty());
}

}  // namespace
}  // namespace zep

#include "zep/reply.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "act/act.h"

namespace zep {
namespace {

// Captures what a handler writes.
struct FakeWriter : ResponseWriter {
  Headers h;
  int status = 0;
  std::string body;
  Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  void Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
  }
  int Status() const override { return status; }
};

TEST(Reply, CallTraceIsDataInDebugFormOnly) {
  struct Restore {
    ~Restore() { SetDebug(false); }
  } restore;
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    SetDebug(debug);
    FakeWriter w;
    Reply r(500);
    r.WithHelp("peer down").WithDebugTrace().Emit(w);
    EXPECT_EQ(r.Data().has_value(), debug);
    EXPECT_EQ(w.body.find("reply_test.cpp:") != std::string::npos, debug) << w.body;
  }
}

TEST(Reply, JsonFormEscapesHtmlAndOmitsEmptyParts) {
  FakeWriter w;
  Reply::New(404).WithHelp("<No> & matching").Emit(w);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"code\": 404"), std::string::npos);
  EXPECT_NE(w.body.find("\\u003cNo\\u003e \\u0026 matching"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("\"data\""), std::string::npos);
}

// The scan for bytes to escape skips ahead a word at a time: each of them is found wherever it stands, in a
// whole word or in the tail after the last one.
TEST(Reply, EscapesScriptBytesAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {{"<", "\\u003c"},
                                                          {">", "\\u003e"},
                                                          {"&", "\\u0026"},
                                                          {"\xe2\x80\xa8", "\\u2028"},
                                                          {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(20, 'a');
      text.insert(at, raw);
      const std::string out = EncodeEnvelope(Json(text));
      std::string want = "\"" + std::string(20, 'a') + "\"\n";
      want.insert(1 + at, escaped);
      EXPECT_EQ(out, want) << "byte " << escaped << " at " << at;
    }
  }
  // A lead byte of other text stays as it is.
  EXPECT_EQ(EncodeEnvelope(Json("aaaaaaaaaa\xe2\x82\xac")), "\"aaaaaaaaaa\xe2\x82\xac\"\n");
}

// A JSON reply is written straight from its parts, indented or compact; the text must be what the sorted
// envelope tree gives. Returns the number of mismatches.
int writtenEnvelopeMismatches() {
  // Names before, between and after the envelope's own "code", "data" and "mesg".
  SetFixedReplyFields({{"address", "h<1>"}, {"cz", "x"}, {"environ", "prod"}, {"version", "V1"}});
  Reply cases[] = {
      Reply::New(200),
      Reply::New(200).WithData({{"core", "V1"}, {"gui", ""}}),
      Reply::New(400).WithData(Json::array()).WithHelp("bad %v & <worse>", {7}),
      Reply::New(200).WithData(Json::object()),
      Reply::New(200).WithData({{"n", {1, -2, 1.5, 1e300, nullptr, true}}, {"e", {{"deep", Json::array()}}}}),
      Reply::New(200).WithData("\xe5\x9d\x8f \xe2\x80\xa8 \xff \"q\" \\ \t\x01"),
      Reply::New(500).WithHelp("plain"),
  };
  int failed = 0;
  for (auto& r : cases) {
    FakeWriter w;
    std::string want = EncodeEnvelope(r.ToJSON());
    r.Emit(w);
    if (w.body != want) {
      std::fprintf(stderr, "written:\n%s\nexpected:\n%s\n", w.body.c_str(), want.c_str());
      ++failed;
    }
    // The compact text the API log keeps is written the same way.
    std::string compact = r.ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (r.String() != compact) {
      std::fprintf(stderr, "compact:\n%s\nexpected:\n%s\n", r.String().c_str(), compact.c_str());
      ++failed;
    }
  }
  FakeWriter w;
  Reply::New(200).WithData({{"k", "<v>"}}).Emit(w);
  const std::string literal =
      "{\n    \"address\": \"h\\u003c1\\u003e\",\n    \"code\": 200,\n    \"cz\": \"x\",\n"
      "    \"data\": {\n        \"k\": \"\\u003cv\\u003e\"\n    },\n    \"environ\": \"prod\",\n"
      "    \"version\": \"V1\"\n}\n";
  if (w.body != literal) {
    std::fprintf(stderr, "written:\n%s\n", w.body.c_str());
    ++failed;
  }
  return failed;
}

TEST(Reply, WrittenEnvelopeIsTheSortedIndentedEscapedTree) {
  // The reply fields are process-wide, so the cases run in a child process of their own.
  EXPECT_EXIT(std::exit(writtenEnvelopeMismatches()), ::testing::ExitedWithCode(0), "");
}

TEST(Reply, RawForms) {
  struct Case {
    Reply reply;
    int status;
    std::string mime;
    std::string header;
    std::string body;
  } cases[] = {
      {Reply::NewRaw(403).WithHelp("Forbidden"), 403, "text/plain; charset=utf-8", "Forbidden", "Forbidden"},
      {Reply::NewRaw(200).WithRawData("bytes"), 200, "application/octet-stream", "", "bytes"},
      {Reply::NewRaw(400).WithHelp("坏"), 400, "text/plain; charset=utf-8", "5Z2P", "5Z2P"},
      {Reply::NewRaw(200).WithHelp("好").WithRawData("x"), 200, "application/octet-stream", "5aW9", "x"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.body);
    FakeWriter w;
    k.reply.Emit(w);
    EXPECT_EQ(w.status, k.status);
    EXPECT_EQ(w.h.Get("Content-Type"), k.mime);
    EXPECT_EQ(w.h.Get("X-Zep-Mesg"), k.header);
    EXPECT_EQ(w.body, k.body);
  }
}

std::string base64Of(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(s.data()),
                                                      static_cast<int>(s.size()))));
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Reply, MessageHeaderIsCappedAtACharacterBoundary) {
  // A peer's long text passed on as the message: the header holds at most 1 KiB of it, whole characters
  // only; the body of a raw failure still carries all of it.
  struct Case {
    const char* name;
    std::string mesg;
    std::string header;
  } cases[] = {
      {"short ASCII", "not found", "not found"},
      {"ASCII at the cap", std::string(1024, 'a'), std::string(1024, 'a')},
      {"long ASCII", std::string(4 << 20, 'a'), std::string(1024, 'a')},
      // 768 bytes encode to 1024: the cut falls inside the 256th character, which is left out whole.
      {"long UTF-8", "a" + repeat("坏", 100000), base64Of("a" + repeat("坏", 255))},
      {"UTF-8 ending at the cut", repeat("坏", 256) + "x", base64Of(repeat("坏", 256))},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeWriter w;
    Reply::NewRaw(404).WithHelp(k.mesg).Emit(w);
    EXPECT_EQ(w.h.Get("X-Zep-Mesg"), k.header);
    EXPECT_LE(w.h.Get("X-Zep-Mesg").size(), 1024u);
    const bool ascii = k.mesg.find('\xe5') == std::string::npos;
    EXPECT_EQ(w.body, ascii ? k.mesg : base64Of(k.mesg));
  }
}

TEST(Reply, RawDataIsTextBytesOrAStreamAndNothingElse) {
  FakeWriter w;
  Reply::NewRaw(200).WithData("plain text").Emit(w);  // a text goes out as its bytes
  EXPECT_EQ(w.body, "plain text");
  for (const Json& data : {Json::object({{"a", 1}}), Json::array({"a"}), Json(5), Json(true)}) {
    SCOPED_TRACE(data.dump());
    try {
      Reply::NewRaw(200).WithData(data);
      ADD_FAILURE() << "accepted";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), "data for raw Reply must be string, []byte or io.Reader");
    }
  }
  // A JSON reply still takes any JSON value.
  EXPECT_EQ(Reply::New(200).WithData(Json::object({{"a", 1}})).Data()->dump(), R"({"a":1})");
}

TEST(Reply, ErrorTextAndMessageFormatting) {
  EXPECT_EQ(Reply::New(401).WithHelp("token expired").Error(), "HTTP/401 token expired");
  EXPECT_EQ(Reply::New(404).Error(), "HTTP/404 Not Found");
  // Without arguments a percent sign is not interpreted.
  EXPECT_EQ(Reply::New(500).WithHelp("100% done").Mesg(), "100% done");
  Reply r = Reply::New(400).WithHelp("value (%[2]v) greater than max (%[3]v)", {"limit", 5000, 100});
  r.SetPrinter(std::make_shared<Printer>("en"));
  EXPECT_EQ(r.Mesg(), "value (5,000) greater than max (100)");
}

TEST(Reply, ReadingPeerEnvelopes) {
  EXPECT_EQ(Reply::FromJSON(R"({"code": 200.7})").Code, 200);
  Reply r = Reply::FromJSON(R"({"code": 401, "mesg": "no", "data": [1]})");
  EXPECT_EQ(r.Code, 401);
  EXPECT_EQ(r.Mesg(), "no");
  EXPECT_EQ(r.Data()->dump(), "[1]");
  try {
    Reply::FromJSON(R"({"code": "200"})");
    FAIL();
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "reply.Unmarshal: code missing or invalid");
  }
  EXPECT_THROW(Reply::FromJSON("[1"), act::Error);
  try {
    Reply::FromJSON("[1]");
    FAIL();
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "json: cannot unmarshal array into zep::Reply");
  }
}

TEST(Reply, FailureReplyHidesTheTextUnlessDebug) {
  FakeWriter w;
  Reply r = ApiPanicHandler(w, "secret detail");
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(r.Data()->get<std::string>(), "");
  SetDebug(true);
  FakeWriter w2;
  EXPECT_EQ(ApiPanicHandler(w2, "secret detail").Data()->get<std::string>(), "secret detail");
  SetDebug(false);
}

}  // namespace
}  // namespace zep

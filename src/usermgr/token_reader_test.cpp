// The token check's fast reader must agree with the general envelope decoding whenever it accepts a body, and
// decline whatever the general decoding refuses or reports as a refusal.
#include "usermgr/internal/token_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "act/act.h"
#include "zep/reply.h"

namespace usermgr {
namespace {

// Refused is a readable envelope with a code other than 200. Failed is a body that raised while it
// was parsed or decoded. The fast reader may decline for either reason, so the tests only insist
// on Ok for a body it took.
enum class General { Ok, Refused, Failed };

// What the token check makes of a body without the fast reader: the envelope, then the data into a Token.
General readGenerally(std::string_view body, Token& out) {
  try {
    zep::Reply r = zep::Reply::FromJSON(body);
    if (r.Code != 200) return General::Refused;
    // Decoded into a fresh token and moved out after from_json returns, so a body that raises
    // leaves the caller's token as it was.
    Token t;
    // A missing or null "data" is still a success and gives the zero token, as the fast reader
    // does for {"code":200}.
    if (r.Data() && !r.Data()->is_null()) from_json(*r.Data(), t);
    out = std::move(t);
    return General::Ok;
  } catch (const std::exception&) {  // act::Error and the JSON library's type errors alike
    return General::Failed;
  }
}

// One comparison of the text covers each member that to_json writes. It also tells missing roles
// (null) from an empty list ([]), which a comparison of the elements alone would miss.
std::string encoded(const Token& t) {
  zep::Json j;
  to_json(j, t);
  return j.dump();
}

// Beside the known fields this carries "service" and "extra", which no reader knows, so both must
// be passed over with their nested values. It also serves as a seed for the mutation test.
const char* const kFull = R"({
    "code": 200,
    "data": {
        "avatar": "",
        "expire": 1797311862,
        "extern": false,
        "id": 1,
        "login": "admin",
        "name": "\u7ba1\u7406\u5458",
        "props": {"dept": "ops", "desk": "4"},
        "realm": {"id": 1, "name": "tolva", "tag": "tolva"},
        "roles": [
            {"id": 1, "name": "vela:role_admin", "realm": "tolva"},
            {"id": 24, "name": "role_developer", "realm": "tolva", "extra": [1, {"x": null}]}
        ],
        "token": "tok-admin",
        "until": "2026-12-15 05:17:42"
    },
    "service": "devpeers"
})";

// The quick flag is checked both ways: a body that is declined although the table says it is taken
// fails too, so losing the fast path shows up here and not only as lost speed.
TEST(TokenReader, AgreesWithTheGeneralDecodingOrDeclines) {
  struct Case {
    std::string body;
    bool quick;  // the fast reader takes it
  };
  // Several rows sit on both sides of a limit. A role id of 255 is taken and 256 declined, an id
  // of 18446744073709551615 is taken and one more declined, and an "expire" of
  // -9223372036854775808 is taken and one less declined.
  const Case cases[] = {
      {kFull, true},
      {R"({"code":200})", true},
      {R"({"code":200,"data":null})", true},
      {R"({"data":{"id":3},"code":200})", true},              // code after data
      {R"({"code":200,"data":{"id":3},"data":null})", true},  // the last of repeated keys counts
      {R"({"code":200,"data":{"id":3,"login":"a","name":"b","avatar":"c","token":"d","until":"e","extern":true,)"
       R"("expire":5,"props":{"k":"v"},"realm":{"tag":"t"},"roles":[{"id":1}]},"data":{}})",
       true},
      {R"({"code":200,"data":{"realm":{"tag":"tolva"},"realm":null}})", true},
      {R"({"code":200,"data":{"realm":{"tag":"a"},"realm":{"name":"b"}}})", true},
      {R"({"code":200,"data":{"login":"a","login":null,"props":{"k":"v","k":"w"}}})", true},
      {R"({"code":200,"data":{"roles":[null,{"id":255}],"roles":[{"id":2}]}})", true},
      {R"({"code":200,"data":{"roles":[]}})", true},
      {R"({"code":200,"data":{"id":18446744073709551615,"expire":-9223372036854775808}})", true},
      {R"({"code":200,"data":{"unknown":{"a":[[{"b":{}}]]},"more":[1,"x",true,null,2.5]},"x":[{}]})", true},
      {R"({"code":200,"data":{"realm":{"id":-3,"other":{"id":"x"}}}})", true},
      {R"({"code":200,"mesg":{"not":"text"},"data":{"id":1}})", true},
      {R"({"code":200,"data":{"id":-0,"expire":-0}})", true},
      {R"({"code":200,"data":{"name":"\ud83d\ude00 \u00e9\u0000\/\b\f\n\r\t\"\\"}})", true},
      {R"({"code":200,"data":{"x":1e5,"y":-0.5E-3,"z":[0,-1,2.25,true,false,null,"s",{}]}})", true},
      {" \r\n\t{ \"code\" : 200 ,\n \"data\" : { \"id\" : 5 } } \n", true},
      // refusals and failures go the general way
      {R"({"code":401,"mesg":"token expired"})", false},
      {R"({"code":401,"data":{"id":1}})", false},
      {R"({"data":{"id":1}})", false},
      {R"({"code":"200","data":{"id":1}})", false},
      {R"({"code":null})", false},
      {R"({"code":200.0,"data":{"id":1}})", false},  // accepted by the general way, declined here
      {R"({"code":200,"data":{"id":-1}})", false},
      {R"({"code":200,"data":{"id":1.5}})", false},
      {R"({"code":200,"data":{"expire":9223372036854775808}})", false},
      {R"({"code":200,"data":{"roles":[{"id":256}]}})", false},
      {R"({"code":200,"data":{"roles":[{"id":-1}]}})", false},
      {R"({"code":200,"data":{"roles":["admin"]}})", false},
      {R"({"code":200,"data":{"roles":[[]]}})", false},
      {R"({"code":200,"data":{"roles":{}}})", false},
      {R"({"code":200,"data":{"props":{"k":1}}})", false},
      {R"({"code":200,"data":{"props":{"k":null}}})", false},
      {R"({"code":200,"data":{"props":[]}})", false},
      {R"({"code":200,"data":{"realm":"tolva"}})", false},
      {R"({"code":200,"data":{"realm":{"tag":7}}})", false},
      {R"({"code":200,"data":{"realm":{"name":{}}}})", false},
      {R"({"code":200,"data":{"extern":"yes"}})", false},
      {R"({"code":200,"data":{"login":5}})", false},
      {R"({"code":200,"data":{"token":[]}})", false},
      {R"({"code":200,"data":"tok"})", false},
      {R"({"code":200,"data":[]})", false},
      {R"({"code":200,"data":{"id":1}} trailing)", false},
      {"{\"code\":200,\"data\":{\"name\":\"\xff\"}}", false},
      {R"([{"code":200}])", false},
      {"null", false},
      {"200", false},
      {"", false},
      {"<html>", false},
      {R"({"code":200,"data":{"id":1})", false},
      {R"({"code":0200,"data":{"id":1}})", false},
      {R"({"code":200,"data":{"name":"\ud83d"}})", false},
      {R"({"code":200,"data":{"name":"\ude00"}})", false},
      {R"({"code":200,"data":{"name":"\ud83d\u0041"}})", false},
      {R"({"code":200,"data":{"name":"\x"}})", false},
      {R"({"code":200,"data":{"name":"\u12G4"}})", false},
      {"{\"code\":200,\"data\":{\"name\":\"\x01\"}}", false},
      {"{\"code\":200,\"data\":{\"name\":\"\xc0\xaf\"}}", false},      // an overlong form
      {"{\"code\":200,\"data\":{\"name\":\"\xed\xa0\x80\"}}", false},  // a surrogate in UTF-8
      {R"({"code":200,"data":{"x":01}})", false},
      {R"({"code":200,"data":{"x":1.}})", false},
      {R"({"code":200,"data":{"x":-}})", false},
      {R"({"code":200,"data":{"x":1e}})", false},
      {R"({"code":200,"data":{"x":tru}})", false},
      {R"({"code":200,"data":{"x":[1,]}})", false},
      {R"({"code":200,"data":{"x":{"a":1,}}}})", false},
      {R"({"code":200,"data":{"id":18446744073709551616}})", false},
      {R"({"code":200,"data":{"expire":-9223372036854775809}})", false},
      {R"({"code":200,"data":{"id":1},})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Token quick;
    // A mark that none of the bodies carries. A reader that wrote into its target before it had
    // seen the whole body would wipe it out, while a successful read replaces the token as a
    // whole.
    quick.Login = "untouched";
    bool took = ReadVerifiedToken(c.body, quick);
    EXPECT_EQ(took, c.quick);
    Token general;
    General outcome = readGenerally(c.body, general);
    // Nothing is asked of the general outcome when the body was declined: it may well be Ok, as
    // for the code 200.0.
    if (took) {
      // Stops the test here, since after a failed general decoding the token below would be the
      // zero one and the comparison would say nothing.
      ASSERT_EQ(outcome, General::Ok);
      EXPECT_EQ(encoded(quick), encoded(general));
    } else {
      EXPECT_EQ(quick.Login, "untouched");  // a declined read leaves the target alone
    }
  }
}

// Damaged and rearranged answers: whenever the fast reader takes one, the general decoding must take it and
// read the same token.
TEST(TokenReader, MutatedAnswersNeverReadDifferently) {
  // The second seed is short, so an edit hits its structure more often, and it has what the first
  // lacks: a null role, an empty "props" and a realm with a single member.
  const std::string seeds[] = {
      kFull,
      R"({"code":200,"data":{"id":7,"realm":{"tag":"tolva"},"roles":[null,{"id":2,"name":"\u7ba1"}],"props":{}}})",
  };
  // Bytes likely to matter to a JSON reader: punctuation, digits and signs, the letters of true,
  // false and null, parts of escapes, a control byte, and lead and continuation bytes of UTF-8
  // along with 0xff, which UTF-8 never uses.
  const std::string alphabet = "{}[]\":, \n0123456789-+.eEtrufalsn\\u/dD8\x01\x7f\x80\xc3\xa9\xe7\xff";
  // The fixed seed gives the same bodies on each run of a build, so a failure can be repeated.
  std::mt19937 rng(20261214);
  int taken = 0, declined = 0;
  for (int i = 0; i < 20000; ++i) {
    // The seeds take turns, so each gets 10000 of the 20000 rounds.
    std::string body = seeds[i % 2];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An empty body ends the edits early, because the remainder by body.size() below would divide
    // by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      // The position is below the size, so erase and insert cannot raise for it. Erasing past the
      // end just stops there.
      const std::size_t at = rng() % body.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.erase(at, 1 + rng() % 4);
          break;
        case 2:
          body.insert(at, 1, c);
          break;
        default:
          // Copies a piece of 1 to 12 bytes to another place, which can repeat a key or a bracket
          // pair in a way single bytes seldom do.
          body.insert(at, body.substr(rng() % body.size(), 1 + rng() % 12));
          break;
      }
    }
    Token quick;
    if (!ReadVerifiedToken(body, quick)) {
      ++declined;
      continue;
    }
    ++taken;
    Token general;
    // The body is printed with the failure, since nothing else tells which edits led to it.
    ASSERT_EQ(readGenerally(body, general), General::Ok) << body;
    ASSERT_EQ(encoded(quick), encoded(general)) << body;
  }
  // Both outcomes must have occurred for the comparison to mean anything.
  EXPECT_GT(taken, 1000);
  EXPECT_GT(declined, 1000);
}

// Compares with literal values and not with the general decoding, so a mistake that both ways
// share would be seen here.
TEST(TokenReader, ReadsEveryFieldOfAFullToken) {
  Token t;
  ASSERT_TRUE(ReadVerifiedToken(kFull, t));
  EXPECT_EQ(t.ID, 1u);
  EXPECT_EQ(t.Login, "admin");
  EXPECT_EQ(t.Name, "管理员");
  EXPECT_EQ(t.Expire, 1797311862);
  EXPECT_EQ(t.Until, "2026-12-15 05:17:42");
  EXPECT_EQ(t.Token, "tok-admin");
  EXPECT_EQ(t.Props.size(), 2u);
  EXPECT_EQ(t.Props.at("desk"), "4");
  // The optional has to be known to hold a value before the next line reads through it.
  ASSERT_TRUE(t.Realm.has_value());
  EXPECT_EQ(t.Realm->Tag, "tolva");
  ASSERT_TRUE(t.Roles.has_value());
  ASSERT_EQ(t.Roles->size(), 2u);
  // This role also has an unknown nested member, and "token" and "until" follow it in the body, so
  // skipping must end at exactly the right byte.
  EXPECT_EQ(t.Roles->at(1).ID, 24);
  EXPECT_EQ(t.Roles->at(1).Name, "role_developer");
}

}  // namespace
}  // namespace usermgr

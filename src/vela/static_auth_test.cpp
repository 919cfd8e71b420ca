#include "vela/static_auth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "act/testing/log_capture.h"
#include "vela/testing/seal.h"

namespace vela {
namespace {

// The key of the published SHA-256 test vectors, and its base32 form.
constexpr std::string_view kRfcKey = "12345678901234567890123456789012";
// 32 bytes are 256 bits, which need 52 base32 characters; four padding characters complete the
// last group of eight.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the first code is compared, as it belongs to the given time itself. The last time exceeds
// 32 bits, so it would fail if seconds were narrowed. Time 59 also sends the -60 offset to -1,
// before the epoch.
TEST(GenOTPCodes, PublishedSha256Vectors) {
  struct Case {
    std::int64_t time;
    const char* code;
  };
  constexpr Case kCases[] = {
      {59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
      {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time);
    auto codes = GenOTPCodesAt(kRfcSecret, c.time);
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(codes[0], c.code);
  }
}

TEST(GenOTPCodes, OffsetsComeInOrderNowPlusMinusThirtyPlusMinusSixty) {
  // 1111111109 and 1111111111 fall in neighbouring steps, so the vectors pin down the offsets' order.
  auto before = GenOTPCodesAt(kRfcSecret, 1111111081);  // step of ...109
  EXPECT_EQ(before[0], "68084774");
  EXPECT_EQ(before[1], "67062674");                    // +30 s
  auto after = GenOTPCodesAt(kRfcSecret, 1111111141);  // step after ...111
  EXPECT_EQ(after[2], "67062674");                     // -30 s
  EXPECT_EQ(after[4], "68084774");                     // -60 s
  for (const auto& code : after) {
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
  EXPECT_NE(after[1], after[3]);
}

TEST(GenOTPCodes, FirstCodeIsTheCurrentStep) {
  std::string key = "another shared key";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::int64_t t0 = nowSeconds();
    auto codes = GenOTPCodes(testing::Base32(key));
    // GenOTPCodes reads the clock itself, somewhere between the two readings here. Only when both
    // lie in the same step is t0 sure to give the same code.
    if (nowSeconds() / 30 != t0 / 30) continue;  // a step boundary passed in between
    EXPECT_EQ(codes[0], testing::TotpCode(key, t0));
    return;
  }
  FAIL() << "the clock kept crossing step boundaries";
}

TEST(GenOTPCodes, SecretForms) {
  auto expected = GenOTPCodesAt(kRfcSecret, 59);
  struct Case {
    std::string secret;
    bool ok;
  };
  // Accepted forms must yield the same five codes as the padded upper-case secret. The rejected
  // ones hold a character outside the alphabet, data after padding has begun, and 49 characters,
  // whose last one carries just five bits.
  const Case kCases[] = {
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojqgezdgnbvgy3tqojqgeza", true},  // lower case, no padding
      {"  GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====\n", true},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZ1", false},  // 1 is not in the alphabet
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA=A==", false},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQG", false},  // one character left over
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secret);
    if (c.ok) {
      EXPECT_EQ(GenOTPCodesAt(c.secret, 59), expected);
    } else {
      try {
        GenOTPCodesAt(c.secret, 59);
        ADD_FAILURE() << "accepted";
      } catch (const act::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("illegal base32 data at input byte ")) << e.what();
      }
    }
  }
}

// Blanks around the text are dropped, but a refusal names the byte's place in the text as given.
TEST(DecodeBase32, RefusalsCountTheTrimmedBlanks) {
  struct Case {
    std::string_view text, out, error;
  } cases[] = {
      {"AB1", "", "illegal base32 data at input byte 2"},
      {" \t\nAB1", "", "illegal base32 data at input byte 5"},
      {"\v\fA=======\r", "", "illegal base32 data at input byte 3"},
      {"  ", "", ""},
      {"\tMZXW6===\n", "foo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(DecodeBase32(c.text), c.out);
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

class StaticAuthTest : public ::testing::Test {
 protected:
  // Opens a token sealed `steps` steps away from the opener's clock; retries when a step boundary passes.
  std::optional<act::Error> openSealedAt(int steps, std::string& plain) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::int64_t t0 = nowSeconds();
      std::string token = testing::Seal(kSecretBytes, kTotpKey, t0 + 30 * steps, "access-token-1");
      auto err = auth_.Decode(token, plain);
      if (nowSeconds() / 30 == t0 / 30) return err;
    }
    throw std::runtime_error("the clock kept crossing step boundaries");
  }

  static constexpr std::string_view kSecretBytes = "\x01\x02 shared api secret \xfe\xff";
  static constexpr std::string_view kTotpKey = "shared totp key";
  StaticAuth auth_{"key-1", testing::Base64URL(kSecretBytes), testing::Base32(kTotpKey)};
  act::testing::LogCapture log_;
};

// Two steps are the reach of the 60-second offsets, and three steps lie just outside on either
// side. Failing rows also check that the caller's string keeps its old content.
TEST_F(StaticAuthTest, OpensWithinTwoStepsEitherWayOnly) {
  struct Case {
    int steps;
    bool opens;
  };
  constexpr Case kCases[] = {{-3, false}, {-2, true}, {-1, true}, {0, true},
                             {1, true},   {2, true},  {3, false}, {10, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    std::string plain = "untouched";
    auto err = openSealedAt(c.steps, plain);
    if (c.opens) {
      ASSERT_FALSE(err) << err->message();
      EXPECT_EQ(plain, "access-token-1");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), "StaticAuth.Decode: decryption failed");
      EXPECT_EQ(plain, "untouched");
    }
  }
}

TEST_F(StaticAuthTest, AnyTamperedByteFails) {
  std::string token = testing::Seal(kSecretBytes, kTotpKey, nowSeconds(), "access-token-1");
  std::string raw = DecodeBase64URL(token);
  ASSERT_EQ(raw.size(), 12u + 14u + 16u);
  for (std::size_t i = 0; i < raw.size(); ++i) {  // nonce, ciphertext and tag alike
    SCOPED_TRACE(i);
    std::string bad = raw;
    // Flipping one bit keeps the length at 42 bytes, so each attempt passes the size checks and
    // has to fail in authentication instead.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    std::string plain = "untouched";
    auto err = auth_.Decode(testing::Base64URL(bad), plain);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "StaticAuth.Decode: decryption failed");
    EXPECT_EQ(plain, "untouched");
  }
}

TEST_F(StaticAuthTest, FailuresInTheirOrderAndLogged) {
  std::string good = testing::Seal(kSecretBytes, kTotpKey, nowSeconds(), "x");
  struct Case {
    const char* name;
    std::string token;
    std::string apiSecret;
    std::string totpSecret;
    std::string error;  // exact, or a prefix when it ends with "byte "
  };
  const std::string secret = auth_.ApiSecret;
  const std::string totp = auth_.TotpSecret;
  const Case kCases[] = {
      {"padding", good + "=", secret, totp, "illegal base64 data at input byte "},
      {"plus", "ab+d", secret, totp, "illegal base64 data at input byte 2"},
      {"slash", "ab/d", secret, totp, "illegal base64 data at input byte 2"},
      {"token before secret", "a=", "bad=", "1", "illegal base64 data at input byte 1"},
      {"api secret", good, "bad+secret", totp, "api_secret: illegal base64 data at input byte 3"},
      {"totp secret", good, secret, "ABC1", "totp_secret: illegal base32 data at input byte 3"},
      {"secret before length", "AAAA", secret, "AB1", "totp_secret: illegal base32 data at input byte 2"},
      {"eleven bytes", testing::Base64URL(std::string(11, 'n')), secret, totp, "ciphertext too short"},
      {"no room for a tag", testing::Base64URL(std::string(27, 'n')), secret, totp,
       "StaticAuth.Decode: decryption failed"},
      {"other api secret", good, testing::Base64URL("other"), totp, "StaticAuth.Decode: decryption failed"},
      {"other totp secret", good, secret, testing::Base32("other"), "StaticAuth.Decode: decryption failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    StaticAuth a{"key-1", c.apiSecret, c.totpSecret};
    std::string plain;
    auto err = a.Decode(c.token, plain);
    ASSERT_TRUE(err);
    if (c.error.ends_with("byte ")) {
      EXPECT_TRUE(err->message().starts_with(c.error)) << err->message();
    } else {
      EXPECT_EQ(err->message(), c.error);
    }
    EXPECT_NE(log_.Text().find(err->message()), std::string::npos) << log_.Text();
  }
}

// The bytes fb ff bf split into the values 62, 63, 62, 63 and so encode as -_-_. The last string
// is built with an explicit length because it contains a zero byte, where the plain constructor
// would stop.
TEST(Base64URL, DecodesWhatTheStandardEncoderMakes) {
  // Every remainder length, and bytes that map to "-" and "_".
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xfb\xff\xbf", 3), std::string("hello world!\x00\xff", 14)}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(DecodeBase64URL(testing::Base64URL(bytes)), bytes);
  }
}

}  // namespace
}  // namespace vela

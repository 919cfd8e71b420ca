// The stand-in peers: the sealing arithmetic against published vectors and an independent opener, then the
// program itself over HTTP, one fixture process shared by the tests.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "seal.h"
#include "testing/launch.h"
#include "zep/testing/http_client.h"

namespace devpeers {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The ERP client of data.json.
constexpr char kApiKey[] = "tolva-dev";
constexpr char kApiSecret[] = "0e40-JPAhpcHc1Q71ZVr4hq2Ns3sd45xprS2nuMwSVU";
// Base32 text, handed undecoded to `TotpCode`, which does the decoding itself.
constexpr char kTotpSecret[] = "IR3LDZSJYWFMA5CSXUK3QNKZHANYHCHT";

// ----------------------------------------------------------------------------------------------------
// Sealing

TEST(Totp, MatchesTheRfc6238Sha256Vectors) {
  // RFC 6238 appendix B, SHA-256 column; the seed is the ASCII text "12345678901234567890123456789012".
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
  // `time` is 64 bits wide because the last row, 20000000000, does not fit in 32.
  struct Case {
    std::int64_t time;
    const char* code;
  } cases[] = {
      {59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
      {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"},
  };
  // The rows 1111111109 and 1111111111 are two seconds apart but lie on either side of a step
  // boundary: divided by 30 they give 37037036 and 37037037, so their codes differ.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.time);
    EXPECT_EQ(TotpCode(secret, k.time), k.code);
  }
  // The same step gives the same code; the next step another.
  EXPECT_EQ(TotpCode(secret, 60), TotpCode(secret, 89));
  // Steps are 30 seconds counted from the epoch: 60 and 89 both divide to step 2, while 90 is the
  // first second of step 3.
  EXPECT_NE(TotpCode(secret, 89), TotpCode(secret, 90));
}

// Lower case, trailing padding and surrounding white space are accepted. A blank inside the text
// is not, nor are the digits 0 and 1, which are outside the base32 alphabet of A-Z and 2-7. Empty
// text decodes to empty bytes and is no error.
TEST(Base32, AcceptsTheFormsSecretsArriveIn) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: rejected
  } cases[] = {
      {"MZXW6YTBOI", "foobar"},     {"mzxw6ytboi", "foobar"}, {"MZXW6YTBOI======", "foobar"},
      {"  MZXW6YTBOI\n", "foobar"}, {"MZXW6===", "foo"},      {"", ""},
      {"MZXW6YTB0I", nullptr},      {"MZXW 6YTBOI", nullptr}, {"MZXW6YTBOI1", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // The null has to be sorted out before any comparison: comparing a std::string with a null
    // `const char*` is undefined behaviour.
    if (k.bytes == nullptr) {
      EXPECT_THROW(Base32Decode(k.text), act::Error);
    } else {
      EXPECT_EQ(Base32Decode(k.text), k.bytes);
    }
  }
}

// The loop encodes 0 to 7 bytes, so each remainder of the length modulo 3 occurs, and with it each
// case where the standard encoding would pad.
TEST(Base64Url, RoundTripsWithoutPaddingAndRejectsTheStandardAlphabet) {
  std::string bytes;
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Base64UrlDecode(text), bytes);
    // The sum is an int and the cast keeps its low byte: the values run fb, fc, fd, fe, ff and
    // then wrap to 00 and 01. The byte appended in the last round is not encoded any more.
    bytes.push_back(static_cast<char>(0xfb + n));  // bytes that need "-" and "_"
  }
  // The bits 11111011 11111111 split into 111110, 111111 and 1111 filled up with two zeros: 62, 63
  // and 60, which are "-", "_" and "8".
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  // In order: padding, the standard alphabet, an impossible length (a fifth character leaves only
  // 6 bits, less than a byte) and a blank inside the text.
  for (const char* bad : {"-_8=", "+/8", "abcde", "ab cd"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Base64UrlDecode(bad), act::Error);
  }
}

// Opens a sealed token as the service must: written here from the token layout, not from seal.cpp.
std::optional<std::string> openSealed(const std::string& sealed, std::int64_t at) {
  // The decoded token is a 12-byte nonce, the ciphertext and a 16-byte GCM tag. Text that is not
  // base64url makes the decoder throw, so an empty result means a token that decoded but did not
  // open.
  std::string d = Base64UrlDecode(sealed);
  // This check must come before `ctLen` is computed: the subtraction there is unsigned and would
  // wrap to a huge length on a short token. Exactly 28 bytes pass and stand for an empty
  // plaintext.
  if (d.size() < 12 + 16) return std::nullopt;
  std::string secret = Base64UrlDecode(kApiSecret);
  std::string code = TotpCode(kTotpSecret, at);
  unsigned char key[32];
  unsigned int keyLen = 0;
  // The session key is HMAC-SHA256 keyed with the decoded API secret over the digits of the time
  // code as text. The digest is 32 bytes, which fills `key` and is just what AES-256 takes. A new
  // code every 30 seconds therefore means a new key.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(code.data()), code.size(), key, &keyLen);
  auto* raw = reinterpret_cast<unsigned char*>(d.data());
  std::size_t ctLen = d.size() - 12 - 16;
  // The deleter frees the context on both ways out, the failed one included.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM does not pad, so the plaintext is as long as the ciphertext.
  std::string plain(ctLen, '\0');
  int n = 0, fin = 0;
  // The order matters: the tag has to be set before the final call, because that call compares it
  // and returns 1 only on a match. No nonce length is set, since 12 bytes is the GCM default. `&&`
  // stops at the first step that fails.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, raw) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, raw + 12,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, raw + 12 + ctLen) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1;
  // The update step has already written decrypted bytes to `plain` before the tag was checked, so
  // they are dropped here when the check fails.
  if (!ok) return std::nullopt;
  return plain;
}

// The time is an argument of both sealing and opening, so the step boundaries can be tested
// exactly and without waiting.
TEST(Seal, OpensOnlyWithTheSessionKeyOfItsStep) {
  const std::int64_t at = 1700000000;
  std::string sealed = Seal("erp-access-token", kApiSecret, kTotpSecret, at);
  EXPECT_EQ(sealed.find_first_of("=+/"), std::string::npos);
  // 12 bytes of nonce, 16 of token text and 16 of tag: 44 in all.
  EXPECT_EQ(Base64UrlDecode(sealed).size(), 12 + std::string("erp-access-token").size() + 16);
  EXPECT_EQ(openSealed(sealed, at), "erp-access-token");
  // 1700000000 is 20 seconds into its step, so this is 1700000009, the last second that still has
  // the same key.
  EXPECT_EQ(openSealed(sealed, at - at % 30 + 29), "erp-access-token");  // same step
  EXPECT_EQ(openSealed(sealed, at + 30), std::nullopt);
  EXPECT_EQ(openSealed(sealed, at - 30), std::nullopt);
  // Fresh nonces: the same token sealed twice differs.
  EXPECT_NE(Seal("erp-access-token", kApiSecret, kTotpSecret, at), sealed);
  // With the last argument true the result still decodes as a token but does not open, even in its
  // own step.
  EXPECT_EQ(openSealed(Seal("erp-access-token", kApiSecret, kTotpSecret, at, true), at), std::nullopt);
  // Both secrets are decoded while sealing, so a malformed one is reported by an exception and not
  // by a token that cannot be opened.
  EXPECT_THROW(Seal("x", "not+url/safe==", kTotpSecret, at), act::Error);
  EXPECT_THROW(Seal("x", kApiSecret, "not base32!", at), act::Error);
}

// ----------------------------------------------------------------------------------------------------
// The program

struct RunResult {
  // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
  // cannot be mistaken for an exit status.
  int status = -1;
  std::string err;
};

// Runs the binary to completion (for flag errors).
RunResult runToEnd(const std::vector<std::string>& args) {
  // The process id keeps test binaries running at the same time apart. Calls within one process
  // share the name, so they must follow one another.
  fs::path err = fs::temp_directory_path() / ("devpeers_err_" + std::to_string(getpid()));
  std::string cmd = "'" DEVPEERS_BINARY "'";
  // Each argument goes through the shell in single quotes, so it must not contain a single quote
  // itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>'" + err.string() + "'";
  // Blocks until the program ends. Use it only with command lines that are refused: with a valid
  // one the peers would start serving and the call would not return.
  int rc = std::system(cmd.c_str());
  RunResult r;
  // `std::system` returns a wait status, not the exit code, hence the macros.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(err);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(err);
  return r;
}

// One devpeers process serves the whole suite, and `SetUp` resets each peer before a test so that
// counters and records start afresh. Data loaded by a test is another matter:
// `FaultsDelaysAndReloads` puts the shipped data back itself.
class DevpeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Receives the error output of the process; `RequestLogMasksSecrets` reads the request log
    // from it while the process is running.
    errPath_ = fs::temp_directory_path() / ("devpeers_test_" + std::to_string(getpid()) + ".log");
    // Port 0 lets the system choose a free port for each peer, so runs side by side do not
    // collide. The real ports are known only from the URLs reported back.
    auto launched = testing::Launch(DEVPEERS_BINARY,
                                    {"--ums", "127.0.0.1:0", "--erp", "127.0.0.1:0", "--fwrepo", "127.0.0.1:0",
                                     "--apilog", "127.0.0.1:0", "--data", DEVPEERS_DATA},
                                    errPath_.string(), 4);
    pid_ = launched.pid;
    ASSERT_GT(pid_, 0);
    for (const auto& [name, url] : launched.urls) {
      // `rfind` with position 0 can match only at the start, so this is a prefix test.
      ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << name << " " << url;
      ports_[name] = testing::PortOf(url);
    }
    ASSERT_EQ(ports_.size(), 4u) << "devpeers did not report its four peers";
  }

  static void TearDownTestSuite() {
    // The process is stopped first, as it writes to the file removed next.
    testing::Stop(pid_);
    fs::remove(errPath_);
  }

  // The tests compare exact counts, such as one login or five records, which hold only when
  // nothing is left over from the test before.
  void SetUp() override {
    for (const auto& [name, port] : ports_) {
      ASSERT_EQ(call(name, "POST", "/debug/reset").status, 200) << name;
    }
  }

  // Opens a new client for each call. An unknown peer name makes `ports_.at` throw. An empty
  // `form` means no body and no form content type, so tests that send another kind of body use a
  // `Client` directly.
  static zep::testing::Response call(const std::string& peer, const std::string& method,
                                     const std::string& target, const std::string& form = "",
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    zep::testing::Client client(ports_.at(peer));
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return client.Do(method, target, headers, form);
  }

  // The envelope of a JSON reply; fails the test when the reply is not one.
  static json envelope(const zep::testing::Response& r) {
    // These are EXPECT checks because the ASSERT macros return without a value and cannot stand in
    // a function that returns one. A refusal passes as well: the peers send it with HTTP status
    // 200 and put the failure into the envelope's `code`.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // With exceptions switched off a malformed body yields a discarded value, which is no object.
    // The next check then fails and prints the body, where an exception would hide it.
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("code")) << r.body;
    return j;
  }

  static json stats(const std::string& peer) { return envelope(call(peer, "GET", "/debug/stats"))["data"]; }

  // Static because googletest makes a new fixture object for each test, while the process and its
  // ports last for the whole suite.
  static pid_t pid_;
  static fs::path errPath_;
  static std::map<std::string, unsigned short> ports_;
};

pid_t DevpeersTest::pid_ = -1;
fs::path DevpeersTest::errPath_;
std::map<std::string, unsigned short> DevpeersTest::ports_;

TEST_F(DevpeersTest, UmsVerifiesTokensOfEachRealm) {
  // `realm` and `roles` are compared only for accepted tokens, `mesg` only for refused ones.
  struct Case {
    const char* token;
    int code;
    const char* realm;
    std::vector<int> roles;
    const char* mesg;
  } cases[] = {
      {"tok-admin", 200, "tolva", {1, 2, 4, 24}, ""},
      {"tok-viewer", 200, "tolva", {}, ""},
      {"tok-crm", 200, "crm", {2, 4}, ""},
      {"tok-expired", 401, "", {}, "token expired"},
      {"no-such-token", 401, "", {}, "invalid token"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.token);
    json env = envelope(call("ums", "GET", std::string("/api/um/token/verify?t=") + k.token));
    ASSERT_EQ(env["code"], k.code);
    if (k.code != 200) {
      EXPECT_EQ(env["mesg"], k.mesg);
      EXPECT_FALSE(env.contains("data"));
      continue;
    }
    const json& t = env["data"];
    EXPECT_EQ(t["token"], k.token);
    EXPECT_EQ(t["realm"]["tag"], k.realm);
    std::vector<int> roles;
    for (const auto& r : t["roles"]) {
      roles.push_back(r["id"].get<int>());
      EXPECT_EQ(r["realm"], k.realm);
      EXPECT_FALSE(r["name"].get<std::string>().empty());
    }
    // The vectors are compared in order, so the roles must come as listed. For a user without
    // roles the loop does not run and both are empty.
    EXPECT_EQ(roles, k.roles);
    for (const char* key : {"id", "login", "name", "avatar", "until", "expire", "extern"})
      EXPECT_TRUE(t.contains(key)) << key;
  }
  // Role names are message keys the service localises; props only when the user has some.
  json admin = envelope(call("ums", "GET", "/api/um/token/verify?t=tok-admin"))["data"];
  EXPECT_EQ(admin["roles"][0]["name"], "vela:role_admin");
  EXPECT_EQ(admin["props"]["dept"], "ops");
  EXPECT_FALSE(envelope(call("ums", "GET", "/api/um/token/verify?t=tok-viewer"))["data"].contains("props"));
}

TEST_F(DevpeersTest, UmsLoginLogoutAndRealms) {
  json env =
      envelope(call("ums", "POST", "/api/um/login", "login=publisher&password=publisher-pass&realm=tolva"));
  ASSERT_EQ(env["code"], 200) << env.dump();
  std::string token = env["data"]["token"];
  EXPECT_EQ(env["data"]["id"], 2);
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/token/verify?t=" + token))["data"]["login"], "publisher");

  struct Case {
    const char* form;
    int code;
    const char* mesg;
  } refused[] = {
      {"login=publisher&password=publisher-pass&realm=tolva&realm=crm", 400, "realm given more than once"},
      {"login=publisher&password=publisher-pass", 400, "missing realm"},
      {"login=publisher&password=wrong&realm=tolva", 401, "invalid login or password"},
      {"login=crmuser&password=crmuser-pass&realm=tolva", 401, "invalid login or password"},
      {"login=publisher&password=publisher-pass&realm=nowhere", 404, "unknown realm 'nowhere'"},
  };
  // The reply for a login tried in another realm is the same as for a wrong password, so it does
  // not tell which of the two was at fault.
  for (const auto& k : refused) {
    SCOPED_TRACE(k.form);
    json r = envelope(call("ums", "POST", "/api/um/login", k.form));
    EXPECT_EQ(r["code"], k.code);
    EXPECT_EQ(r["mesg"], k.mesg);
  }
  // The realm in the query string counts as well: given there and in the body it is given twice.
  EXPECT_EQ(envelope(call("ums", "POST", "/api/um/login?realm=crm",
                          "login=publisher&password=publisher-pass&realm=tolva"))["code"],
            400);

  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/logout?realm=tolva&t=" + token))["code"], 200);
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/token/verify?t=" + token))["code"], 401);
  // Fixed tokens survive a logout.
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/logout?realm=tolva&t=tok-admin"))["code"], 200);
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/token/verify?t=tok-admin"))["code"], 200);
  // Only the first login counts; the refused ones above leave the counter alone.
  EXPECT_EQ(stats("ums")["logins"], 1);

  json spec = envelope(call("ums", "GET", "/api/um/login/spec?realm=tolva"));
  ASSERT_EQ(spec["code"], 200);
  EXPECT_EQ(spec["data"]["id"], 1);
  EXPECT_EQ(spec["data"]["auths"][0]["args"][0]["id"], "login");
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/login/spec?realm=nowhere"))["code"], 404);
}

TEST_F(DevpeersTest, ErpMachineLoginSealsATokenItThenAccepts) {
  const std::int64_t at = 1111111111;
  // Pins the time the peer seals with, so that `openSealed` can use the same constant and the test
  // does not depend on when it runs.
  ASSERT_EQ(envelope(call("erp", "POST", "/debug/seal?at=" + std::to_string(at)))["code"], 200);
  json env = envelope(call("erp", "POST", "/api/um/login", std::string("apikey=") + kApiKey + "&realm=erp"));
  ASSERT_EQ(env["code"], 200) << env.dump();
  EXPECT_EQ(env["data"]["id"], 7);
  auto access = openSealed(env["data"]["token"], at);
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(envelope(call("erp", "GET", "/api/um/token/verify?t=" + *access))["code"], 200);
  // The sealed form is no access token.
  EXPECT_EQ(envelope(call("erp", "GET",
                          "/api/um/token/verify?t=" + env["data"]["token"].get<std::string>()))["code"],
            401);
  EXPECT_EQ(stats("erp")["logins"], 1);

  // Expiry makes the check answer 401, which is what drives a new login.
  EXPECT_EQ(envelope(call("erp", "POST", "/debug/expire"))["data"], 1);
  EXPECT_EQ(envelope(call("erp", "GET", "/api/um/token/verify?t=" + *access))["code"], 401);

  // Skewed and tampered seals.
  ASSERT_EQ(envelope(call("erp", "POST", "/debug/seal?skew=2&at=" + std::to_string(at)))["code"], 200);
  std::string skewed =
      envelope(call("erp", "POST", "/api/um/login", "apikey=tolva-dev&realm=erp"))["data"]["token"];
  EXPECT_EQ(openSealed(skewed, at), std::nullopt);
  // A skew of 2 seals two steps ahead: 2 times 30 seconds is the 60 added here.
  EXPECT_TRUE(openSealed(skewed, at + 60).has_value());
  ASSERT_EQ(envelope(call("erp", "POST", "/debug/seal?tamper=1&at=" + std::to_string(at)))["code"], 200);
  std::string broken =
      envelope(call("erp", "POST", "/api/um/login", "apikey=tolva-dev&realm=erp"))["data"]["token"];
  EXPECT_EQ(openSealed(broken, at), std::nullopt);

  struct Case {
    const char* form;
    int code;
  } refused[] = {{"apikey=tolva-dev&realm=tolva", 403}, {"apikey=other&realm=erp", 401}, {"realm=erp", 400}};
  for (const auto& k : refused) {
    SCOPED_TRACE(k.form);
    EXPECT_EQ(envelope(call("erp", "POST", "/api/um/login", k.form))["code"], k.code);
  }
  // The plain, the skewed and the tampered login: a seal that cannot be opened still counts as a
  // login, while the three refusals do not.
  EXPECT_EQ(stats("erp")["logins"], 3);
}

TEST_F(DevpeersTest, ErpQueries) {
  ASSERT_EQ(envelope(call("erp", "POST", "/debug/seal?at=1111111111"))["code"], 200);
  std::string sealed =
      envelope(call("erp", "POST", "/api/um/login", "apikey=tolva-dev&realm=erp"))["data"]["token"];
  std::string t = openSealed(sealed, 1111111111).value_or("");
  // A failed opening has become an empty string; stop here, or the rows below would fail for want
  // of a token.
  ASSERT_FALSE(t.empty());

  // A null `data` and an empty `mesg` mean "not compared". The row with status 502 is left after
  // its HTTP status, so its `code` of 0 is not looked at.
  struct Case {
    std::string target;
    int status;  // HTTP status
    int code;
    json data;
    std::string mesg;
  } cases[] = {
      {"/api/query/partsn?sn=BS1-24A1-00001", 200, 200, "X1-2401-00101", ""},
      {"/api/query/partsn?sn=NOPE-24A1-00001", 200, 404, nullptr, "设备'NOPE-24A1-00001'不存在"},
      {"/api/query/partsn?sn=BS1-24A1-00502", 502, 0, nullptr, ""},
      {"/api/query/partsn?sn=%FF", 200, 404, nullptr, "设备'\xEF\xBF\xBD'不存在"},
      {"/api/distributor/device?sn=BS1-24A1-00001&t=" + t, 200, 200, 1001, ""},
      {"/api/distributor/device?sn=CAM-24B1-00003&t=" + t, 200, 404, nullptr, "设备'CAM-24B1-00003'未售出"},
      {"/api/distributor/device?sn=BS1-24A1-00001&t=stale", 200, 401, nullptr, "token expired"},
      {"/api/distributor?name=south&nopage=true&t=" + t, 200, 200,
       json::parse(R"([{"id":1002,"name":"Southern Distribution Ltd"}])"), ""},
      {"/api/distributor?name=%E5%8C%97%E6%96%B9&nopage=true&t=" + t, 200, 200,
       json::parse(R"([{"id":1001,"name":"北方渠道有限公司"}])"), ""},
      {"/api/distributor?name=none&nopage=true&t=" + t, 200, 200, json::array(), ""},
      {"/api/distributor?name=&nopage=true", 200, 401, nullptr, "token expired"},
  };
  // In the row with `%FF` the byte is not valid UTF-8, and the message shows U+FFFD (EF BF BD) in
  // its place.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = call("erp", "GET", k.target, "",
                  {{"Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}});
    ASSERT_EQ(r.status, k.status);
    if (k.status != 200) continue;
    json env = envelope(r);
    EXPECT_EQ(env["code"], k.code);
    if (!k.data.is_null()) {
      EXPECT_EQ(env["data"], k.data);
    }
    if (!k.mesg.empty()) {
      EXPECT_EQ(env["mesg"], k.mesg);
    }
  }
  // The whole list, with <, > and & escaped in the envelope text.
  auto all = call("erp", "GET", "/api/distributor?name=&nopage=true&t=" + t);
  EXPECT_EQ(envelope(all)["data"].size(), 3u);
  // Searches the raw body, because parsing the JSON would turn the escapes back into the
  // characters and hide whether they were there.
  EXPECT_NE(all.body.find("East \\u003c\\u0026\\u003e Trading"), std::string::npos);
  // The trace parent reaches the request records.
  json recs = envelope(call("erp", "GET", "/debug/requests?path=/api/query/partsn"))["data"];
  // One record for each of the four `partsn` rows above, the one answered with 502 included.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["headers"]["traceparent"], "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(recs[0]["query"], json::parse(R"([["sn","BS1-24A1-00001"]])"));
}

TEST_F(DevpeersTest, FwRepoListsVersionsAndServesFiles) {
  // The cursor is seconds since the epoch; the listing keeps versions created at or after it (local time).
  std::tm tm{};
  // Years count from 1900 and months from 0, so this is 2 January 2024, 10:00, the creation time
  // of version 1.1.0.
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 10;
  // Lets `mktime` find out whether summer time applies on that day.
  tm.tm_isdst = -1;
  std::int64_t newest = std::mktime(&tm);
  struct Case {
    std::string upd;
    std::vector<std::string> vers;
  } listings[] = {
      {"0", {"1.1.0", "1.0.0"}}, {std::to_string(newest), {"1.1.0"}}, {std::to_string(newest + 1), {}}};
  // The three cursors show both edges: 0 lists both versions, the exact second of 1.1.0 still
  // includes it, and one second later the list is empty.
  for (const auto& k : listings) {
    SCOPED_TRACE(k.upd);
    json env = envelope(call("fwrepo", "GET", "/api/fw/version?tag=ver&upd=" + k.upd + "&ver="));
    ASSERT_EQ(env["code"], 200);
    std::vector<std::string> vers;
    for (const auto& v : env["data"]) vers.push_back(v["ver"]);
    EXPECT_EQ(vers, k.vers);
  }
  json first = envelope(call("fwrepo", "GET", "/api/fw/version?tag=ver&upd=0&ver="))["data"][0];
  EXPECT_EQ(first["created"], "2024-01-02 10:00:00");
  EXPECT_EQ(first["readme"].size(), 2u);

  json parts = envelope(call("fwrepo", "GET", "/api/fw/version?tag=fw&upd=0&ver=1.1.0"))["data"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2]["ftype"], "mcu");
  // A part has a version of its own, unlike the release 1.1.0 it was asked for by.
  EXPECT_EQ(parts[2]["ver"], "X1_F2_0.5.4");
  EXPECT_TRUE(parts[2]["rtype"].is_array());
  EXPECT_EQ(envelope(call("fwrepo", "GET", "/api/fw/version?tag=fw&upd=0&ver=9.9.9"))["code"], 404);
  EXPECT_EQ(envelope(call("fwrepo", "GET", "/api/fw/version?tag=ver&upd=soon&ver="))["code"], 400);

  // Master keys by serial.
  EXPECT_EQ(call("fwrepo", "HEAD", "/api/fw?ftype=ap&serial=X1-2401-00101").header("x-masterkey"), "MK01");
  auto noKey = call("fwrepo", "HEAD", "/api/fw?ftype=ap&serial=X2-2402-00201");
  EXPECT_EQ(noKey.status, 200);
  // Looks into the header map itself, which tells a missing header from one with an empty value.
  EXPECT_EQ(noKey.headers.count("x-masterkey"), 0u);

  struct File {
    std::string query;
    int status;
    std::string name;
    std::string body;
  } files[] = {
      {"ftype=ap&vtype=rom&ver=DEFAULT_1.0.0&serial=X1-2401-00101", 200, "ap-rom-1.0.0.bin",
       "ap rom 1.0.0\n"},
      {"ftype=ap&vtype=rom&ver=DEFAULT_1.0.0&serial=X1-2401-00102", 200, "ap-rom-1.0.0-mk02.bin",
       "ap rom 1.0.0 for MK02\n"},
      {"ftype=mcu&vtype=ota&ver=X1_F2_0.5.4", 200, "x1-f2-ota-0.5.4.bin", "x1 f2 ota 0.5.4\n"},
      {"ftype=mcu&vtype=ota&ver=X1_9.9.9", 404, "", "firmware mcu/ota X1_9.9.9 not found\n"},
  };
  // The first two rows differ only in the serial: the second device gets the file made for its
  // master key. A missing file is a real HTTP 404 with a plain text body, not an envelope.
  for (const auto& k : files) {
    SCOPED_TRACE(k.query);
    auto r = call("fwrepo", "GET", "/api/fw?" + k.query);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    if (k.status != 200) continue;
    EXPECT_EQ(r.header("x-filename"), k.name);
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"" + k.name + "\"");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  }
  auto big = call("fwrepo", "GET", "/api/fw?ftype=ap&vtype=rom&ver=DEFAULT_1.1.0");
  // 1 MiB, in which each byte is its offset modulo 251. The offsets below check the first byte,
  // both sides of the first wrap (250, then 0) and the last byte, 1048575 modulo 251 = 148.
  ASSERT_EQ(big.body.size(), 1048576u);
  for (std::size_t i : {0u, 250u, 251u, 1048575u})
    EXPECT_EQ(static_cast<unsigned char>(big.body[i]), static_cast<unsigned>(i % 251)) << i;
  // The four rows of the table, the 404 included, and the large file. The HEAD requests are not
  // counted under GET.
  EXPECT_EQ(stats("fwrepo")["requests"]["GET /api/fw"], 5);
}

TEST_F(DevpeersTest, ApiLogCollectsBatches) {
  std::string batch =
      R"([{"traceparent":"00-a-b-01","api_path":"/api/version"},{"traceparent":"00-c-d-01"}])";
  json env =
      envelope(call("apilog", "POST", "/api/submit", "", {{"Content-Type", "application/octet-stream"}}));
  EXPECT_EQ(env["code"], 400);  // an empty body is no batch
  zep::testing::Client client(ports_.at("apilog"));
  env = envelope(
      client.Do("POST", "/api/submit", {{"Content-Type", "application/octet-stream"}}, batch + "\n"));
  EXPECT_EQ(env["code"], 200);
  EXPECT_EQ(env["data"]["accepted"], 2);
  // The stand-in checks batches with a scanner of its own: well-formed ones of every shape are counted, and
  // any malformation is refused.
  struct Good {
    std::string text;
    int records;
  };
  const Good goods[] = {
      {" [ ] ", 0},
      {R"([{"a":[1,-2.5e+3,0,true,false,null,{"b":[]}],"s":"q\"\\\/\b\f\n\r\t\u00e9 é中😀"}])", 1},
      {"[{},\n{ \"k\" : \"v\" }\t]\r\n", 2},
  };
  // An empty array is a valid batch of 0 records; white space around and between the values is
  // allowed.
  for (const auto& g : goods) {
    SCOPED_TRACE(g.text);
    env = envelope(client.Do("POST", "/api/submit", {}, g.text));
    EXPECT_EQ(env["code"], 200);
    EXPECT_EQ(env["data"]["accepted"], g.records);
  }
  // Among these, "\xed\xa0\x80" encodes a surrogate, "\xc0\xaf" is an overlong form and "\xc3"
  // lacks its second byte. In the last one the object has depth 0 and the nth bracket depth n, so
  // the 65th exceeds the scanner's limit of 64.
  const std::string bads[] = {"{}",
                              "[1,2]",
                              "not json",
                              "[{}",
                              "[{},]",
                              "[{}]x",
                              "[{\"a\":1,}]",
                              "[{\"a\" 1}]",
                              "[{\"a\":01}]",
                              "[{\"a\":1.}]",
                              "[{\"a\":-}]",
                              "[{\"a\":tru}]",
                              "[{\"a\":\"x}]",
                              "[{\"a\":\"\\x\"}]",
                              "[{\"a\":\"\\u12g4\"}]",
                              "[{\"a\":\"\x01\"}]",
                              "[{\"a\":\"\xff\"}]",
                              "[{\"a\":\"\xc3\"}]",
                              "[{\"a\":\"\xed\xa0\x80\"}]",
                              "[{\"a\":\"\xc0\xaf\"}]",
                              "[{1:2}]",
                              "[{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}]"};
  for (const auto& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(envelope(client.Do("POST", "/api/submit", {}, bad))["code"], 400);
  }
  json recs = envelope(call("apilog", "GET", "/debug/records"))["data"];
  // 2 records from the first batch, then 0, 1 and 2 from the good ones; refused batches leave
  // nothing behind. They come oldest first, so index 4 is the last object of the last good batch.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["api_path"], "/api/version");
  EXPECT_EQ(recs[4]["k"], "v");
  json st = stats("apilog");
  // The empty batch counts as a batch although it adds no record.
  EXPECT_EQ(st["batches"], 4);
  EXPECT_EQ(st["records"], 5);
}

TEST_F(DevpeersTest, FaultsDelaysAndReloads) {
  ASSERT_EQ(envelope(call("ums", "POST",
                          "/debug/fault?path=/api/um/token/verify&code=500&mesg=boom&times=1"))["code"],
            200);
  json failed = envelope(call("ums", "GET", "/api/um/token/verify?t=tok-admin"));
  EXPECT_EQ(failed["code"], 500);
  EXPECT_EQ(failed["mesg"], "boom");
  EXPECT_EQ(envelope(call("ums", "GET", "/api/um/token/verify?t=tok-admin"))["code"], 200);  // used up

  // `status` sets the HTTP status, where `code` above set only the one in the envelope. Without
  // `times` the fault is not used up by a call and stays until the reset below.
  ASSERT_EQ(envelope(call("apilog", "POST", "/debug/fault", "path=*&status=503"))["code"], 200);
  EXPECT_EQ(call("apilog", "POST", "/api/submit", "", {{"Content-Type", "application/octet-stream"}}).status,
            503);
  EXPECT_EQ(call("apilog", "GET", "/debug/stats").status, 200);  // debug paths stay reachable
  ASSERT_EQ(envelope(call("apilog", "POST", "/debug/reset"))["code"], 200);
  // 400 is the ordinary answer to an empty body, so the request reaches the real handler again.
  EXPECT_EQ(envelope(call("apilog", "POST", "/api/submit", "",
                          {{"Content-Type", "application/octet-stream"}}))["code"],
            400);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(envelope(call("fwrepo", "GET", "/debug/sleep?s=1"))["data"], 1);
  // Measured on the steady clock, which a change of the system time cannot shift.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // New data for one peer; a malformed section leaves the old one in place.
  zep::testing::Client repo(ports_.at("fwrepo"));
  EXPECT_EQ(envelope(repo.Do("POST", "/debug/load", {},
                             R"({"versions":[{"ver":"3.0.0","created":"bad"}]})"))["code"],
            200);
  json listed = envelope(call("fwrepo", "GET", "/api/fw/version?tag=ver&upd=0&ver="))["data"];
  // Loading replaces the section: the two shipped versions are gone, not merged with the new one.
  // The creation time is not checked either, and "bad" is listed as it came.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["created"], "bad");
  EXPECT_EQ(envelope(repo.Do("POST", "/debug/load", {}, R"({"files":[{"ftype":"ap"}]})"))["code"], 400);
  EXPECT_EQ(envelope(call("fwrepo", "GET", "/api/fw/version?tag=ver&upd=0&ver="))["data"].size(), 1u);
  EXPECT_EQ(envelope(repo.Do("POST", "/debug/load", {}, "{"))["code"], 400);
  // Put the shipped data back for the other tests.
  std::ifstream in(DEVPEERS_DATA);
  std::string fw = json::parse(in)["fwrepo"].dump();
  EXPECT_EQ(envelope(repo.Do("POST", "/debug/load", {}, fw))["code"], 200);

  // An unknown path and a known path with another method are refused by HTTP status, not by an
  // envelope.
  EXPECT_EQ(call("ums", "GET", "/api/um/nothing").status, 404);
  EXPECT_EQ(call("ums", "PUT", "/api/um/login").status, 405);
}

TEST_F(DevpeersTest, RequestLogMasksSecrets) {
  ASSERT_EQ(envelope(call("ums", "GET", "/api/um/token/verify?t=tok-publisher"))["code"], 200);
  ASSERT_EQ(
      envelope(call("ums", "POST", "/api/um/login", "login=admin&password=admin-pass&realm=tolva"))["code"],
      200);
  ASSERT_EQ(envelope(call("erp", "POST", "/api/um/login", "apikey=tolva-dev&realm=erp"))["code"], 200);
  // The process is still running, so each line has to be in the file by the time its reply has
  // arrived.
  std::ifstream in(errPath_);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("GET /api/um/token/verify [t=***] -> 200 code 200"), std::string::npos) << log;
  EXPECT_NE(log.find("[login=admin&password=***&realm=tolva]"), std::string::npos) << log;
  EXPECT_NE(log.find("[apikey=***&realm=erp]"), std::string::npos) << log;
  // The file holds the log of the whole suite so far, so a secret written during an earlier test
  // fails this one too.
  for (const char* secret : {"tok-publisher", "admin-pass", "tolva-dev"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Needs no running peers and so does not use the fixture: each row starts a process of its own,
// which has to end by itself with status 2. 70000 is refused because ports end at 65535.
TEST(DevpeersCli, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  } cases[] = {
      {{}, "no peer to serve"},
      {{"--ums", "127.0.0.1"}, "want HOST:PORT"},
      {{"--ums", "127.0.0.1:http"}, "invalid port"},
      {{"--ums", "127.0.0.1:70000"}, "invalid port"},
      {{"--nope", "1"}, "unknown flag --nope"},
      {{"--ums", "127.0.0.1:0", "--data", "/nonexistent/devpeers.json"}, "cannot read data file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.errHas);
    RunResult r = runToEnd(k.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(k.errHas), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace devpeers

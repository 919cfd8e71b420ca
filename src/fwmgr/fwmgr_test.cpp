#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <set>

#include <nlohmann/json.hpp>

#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/repo.h"
#include "fwmgr/internal/schema.h"
#include "fwmgr/internal/state.h"
#include "vela/testing/flood_peer.h"

namespace fwmgr::internal {
namespace {

vela::Version v(const char* text) {
  return vela::ParseVersion(text);
}

TEST(UpgradeStep, PassesEveryInterimVersionInBothDirections) {
  struct Case {
    const char* name;
    const char* current;
    const char* target;
    std::vector<const char*> interims;
    const char* step;
  };
  const Case cases[] = {
      {"no interim: straight to the target", "1.0.0", "3.0.0", {}, "3.0.0"},
      {"upgrade stops at the lowest interim above", "1.0.0", "3.0.0", {"2.0.0", "4.0.0"}, "2.0.0"},
      {"from the interim on to the target", "2.0.0", "3.0.0", {"4.0.0"}, "3.0.0"},
      {"interims above the target are not steps", "1.0.0", "3.0.0", {"3.5.0", "0.5.0"}, "3.0.0"},
      {"two interims: the nearer first", "1.0.0", "9.0.0", {"5.0.0", "2.1.0"}, "2.1.0"},
      {"downgrade passes the highest interim below", "3.0.0", "1.0.0", {"2.0.0"}, "2.0.0"},
      {"downgrade with interims on both sides", "3.0.0", "1.0.0", {"1.5.0", "2.5.0", "0.1.0", "4.0.0"}, "2.5.0"},
      {"downgrade without interim between", "3.0.0", "1.0.0", {"0.5.0", "3.1.0"}, "1.0.0"},
      {"equal versions never step below the current one", "2.0.0", "2.0.0", {"1.0.0"}, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vela::Version> interims;
    for (const char* i : c.interims) interims.push_back(v(i));
    EXPECT_EQ(UpgradeStep(v(c.current), v(c.target), interims).String(), c.step);
  }
}

TEST(SplitPartName, TwoOrThreePieces) {
  struct Case {
    const char* name;
    std::optional<ArtModel> want;
  };
  const Case cases[] = {
      {"X1_0.5.4", ArtModel{"X1", "", "0.5.4"}},
      {"X1_F2_1.2", ArtModel{"X1", "F2", "1.2"}},
      {"DEFAULT_1.1.0", ArtModel{"DEFAULT", "", "1.1.0"}},
      {"X1_F2_G3_1.0.0", std::nullopt},
      {"1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitPartName(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->model, c.want->model);
      EXPECT_EQ(got->fmodel, c.want->fmodel);
      EXPECT_EQ(got->ver, c.want->ver);
    }
  }
}

TEST(ArtModel, RepositoryName) {
  EXPECT_EQ((ArtModel{"DEFAULT", "", "1.2.3"}).String(), "DEFAULT_1.2.3");
  EXPECT_EQ((ArtModel{"X1", "F2", "0.5.4"}).String(), "X1_F2_0.5.4");
}

// Every embedded file creates one table named by a placeholder of a known key, and every table key has its file.
TEST(Schema, OneFilePerTableKeyWithItsPlaceholder) {
  std::set<std::string> seen;
  for (const auto& f : EmbeddedSchema()) {
    SCOPED_TRACE(f.name);
    const std::string key = f.name.substr(0, f.name.size() - 4);
    ASSERT_TRUE(kDefaultTables.count(key)) << "no table key for " << f.name;
    EXPECT_EQ(f.text.rfind("CREATE TABLE IF NOT EXISTS {{" + key + "}} (", 0), 0u);
    EXPECT_EQ(f.text.find("{{", 30), std::string::npos) << "a second placeholder";
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), kDefaultTables.size());
  for (std::size_t i = 1; i < EmbeddedSchema().size(); ++i) {
    EXPECT_LT(EmbeddedSchema()[i - 1].name, EmbeddedSchema()[i].name);
  }
}

class CaptureWriter : public zep::ResponseWriter {
 public:
  zep::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int Status() const override { return status_; }
  const std::string& Body() const { return body_; }

 private:
  zep::Headers h_;
  int status_ = 0;
  std::string body_;
};

// The gray-release writes check the role before they touch anything: without GrayRole (0) nobody passes.
TEST(GrayRelease, WritesNeedTheGrayRole) {
  struct Case {
    const char* name;
    std::uint8_t grayRole;
    Role held;  // 0 with no RolesFunc at all
    int code;
  };
  const Role role1 = Role{1} << 40, role2 = Role{1} << 41;
  const Case cases[] = {
      {"no gray role, no roles", 0, 0, 403},
      {"no gray role, role 2 held", 0, role2 | 7, 403},
      {"gray role 2, only role 1 held", 2, role1 | 7, 403},
      {"gray role 2 held: on to the device list, which is empty", 2, role1 | role2 | 7, 400},
  };
  const auto saved = std::make_pair(GrayRole, RolesFunc);
  auto api = grayAPI("/gray");
  for (const auto& c : cases) {
    for (const char* method : {"POST", "DELETE"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      GrayRole = c.grayRole;
      RolesFunc = nullptr;
      if (c.held != 0) RolesFunc = [held = c.held](const zep::Args&) { return held; };
      zep::Request r;
      r.method = method;
      r.target = r.path = r.rawPath = "/gray";
      r.remoteAddr = "127.0.0.1:40000";
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = "ver=1.0.0&sns=%20";
      CaptureWriter w;
      api->ServeHTTP(w, r);
      auto body = nlohmann::json::parse(w.Body(), nullptr, false);
      ASSERT_TRUE(body.is_object()) << w.Body();
      EXPECT_EQ(body.value("code", 0), c.code) << w.Body();
    }
  }
  std::tie(GrayRole, RolesFunc) = saved;
}

TEST(Repository, AnErrorBodyIsReadUpToItsCapOnly) {
  // A 404 carrying 200 MiB was held whole and passed on as the message.
  constexpr std::size_t kHuge = 200u << 20;
  vela::testing::ResetPeakRss();
  const std::size_t before = vela::testing::PeakRss();
  for (const char* head : {"HTTP/1.1 404 Not Found\r\nConnection: close",
                           "HTTP/1.1 404 Not Found\r\nContent-Length: 209715200"}) {
    SCOPED_TRACE(head);
    vela::testing::FloodPeer flood(head, kHuge, false);
    RepoCall call;
    call.url = flood.Base() + "/api/fw";
    call.limit = std::chrono::seconds(60);
    bool sank = false;
    call.sink = [&](std::string_view) { sank = true; };
    try {
      RepoRequest(call);
      ADD_FAILURE() << "the answer was taken";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), "GET " + call.url + ": answer larger than 65536 bytes");
    }
    EXPECT_FALSE(sank);
    EXPECT_LT(flood.Sent(), 32u << 20);
  }
  EXPECT_LT(vela::testing::PeakRss(), before + (64u << 20));
}

TEST(Repository, AHeadGetsTheSmallCallLimitWhateverItsCallerAsks) {
  // A repository that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/fw?ftype=ap";
  vela::PeerLimits limits;
  limits.smallCall = std::chrono::milliseconds(300);
  vela::SetPeerLimits(limits);
  // Ten minutes asked for; the safety net below is far shorter, and far longer than the small-call limit.
  auto heads = std::async(std::launch::async, [&] { return RepoHeads({url}, std::chrono::minutes(10)); });
  const bool ended = heads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  vela::SetPeerLimits({});
  EXPECT_TRUE(ended) << "the HEAD kept waiting past the small-call limit";
  ::shutdown(silent, SHUT_RDWR);
  ::close(silent);
  auto answers = heads.get();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].failure.has_value());
  EXPECT_NE(answers[0].failure->message().find("timed out"), std::string::npos) << answers[0].failure->message();
}

}  // namespace
}  // namespace fwmgr::internal

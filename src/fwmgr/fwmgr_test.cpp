/*
 * Tests the parts of the firmware module that run without a database or a repository: choosing the
 * next upgrade step, splitting and joining part names, the embedded table definitions, and the
 * role check of the gray-release writes. Most tests walk a table of cases and name the current one
 * through SCOPED_TRACE. The gray-release test sends requests straight to the endpoint, reads the
 * reply through CaptureWriter, and changes the module's global hooks, which it saves first and
 * puts back at the end.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/schema.h"
#include "fwmgr/internal/state.h"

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
  // Going from 1.0.0 to 9.0.0 with interims 5.0.0 and 2.1.0 must give 2.1.0, so the result depends
  // on distance and not on list order. Going down from 3.0.0 to 1.0.0 with 1.5.0 and 2.5.0 between
  // gives 2.5.0, the first one met on the way.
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
  // Pieces are separated by underscores, and dots do not split: "1.0.0" is a single piece and
  // "X1_F2_G3_1.0.0" has four, so both are refused. With two pieces fmodel stays empty.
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
    // Both sides may be empty here, which is the expected result for a refused name.
    if (got) {
      EXPECT_EQ(got->model, c.want->model);
      EXPECT_EQ(got->fmodel, c.want->fmodel);
      EXPECT_EQ(got->ver, c.want->ver);
    }
  }
}

TEST(ArtModel, RepositoryName) {
  // An empty fmodel leaves out its separator as well, so the name has one underscore and not two.
  EXPECT_EQ((ArtModel{"DEFAULT", "", "1.2.3"}).String(), "DEFAULT_1.2.3");
  EXPECT_EQ((ArtModel{"X1", "F2", "0.5.4"}).String(), "X1_F2_0.5.4");
}

// Every embedded file creates one table named by a placeholder of a known key, and every table key has its file.
TEST(Schema, OneFilePerTableKeyWithItsPlaceholder) {
  std::set<std::string> seen;
  for (const auto& f : EmbeddedSchema()) {
    SCOPED_TRACE(f.name);
    // Drops the four-character file suffix; what remains must be the table key.
    const std::string key = f.name.substr(0, f.name.size() - 4);
    ASSERT_TRUE(kDefaultTables.count(key)) << "no table key for " << f.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(f.text.rfind("CREATE TABLE IF NOT EXISTS {{" + key + "}} (", 0), 0u);
    // The fixed words take 27 characters, so the first placeholder opens at 27 and 28. A search
    // from 30 starts behind it and finds only a further one.
    EXPECT_EQ(f.text.find("{{", 30), std::string::npos) << "a second placeholder";
    seen.insert(key);
  }
  // Each file's key was found in the table map, so equal sizes mean that no table key lacks a
  // file.
  EXPECT_EQ(seen.size(), kDefaultTables.size());
  for (std::size_t i = 1; i < EmbeddedSchema().size(); ++i) {
    // Strictly less, so a repeated name fails as well as a wrong order.
    EXPECT_LT(EmbeddedSchema()[i - 1].name, EmbeddedSchema()[i].name);
  }
}

// Keeps a reply in memory. The first status wins, and a body written without one counts as 200.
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
  // Role n is bit 39 + n, so role 1 is bit 40 and role 2 is bit 41. The 7 added in the cases is a
  // user id in the low bits. Role{1} makes the shift 64 bits wide.
  const Role role1 = Role{1} << 40, role2 = Role{1} << 41;
  const Case cases[] = {
      {"no gray role, no roles", 0, 0, 403},
      {"no gray role, role 2 held", 0, role2 | 7, 403},
      {"gray role 2, only role 1 held", 2, role1 | 7, 403},
      {"gray role 2 held: on to the device list, which is empty", 2, role1 | role2 | 7, 400},
  };
  const auto saved = std::make_pair(GrayRole, RolesFunc);
  // Built once before the hooks change; the cases still take effect because GrayRole and RolesFunc
  // are read on every request.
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
      // The serial list decodes to a single space, which counts as empty. A request that passes
      // the role check therefore ends with 400, which tells it apart from the 403 of a refusal.
      r.body = "ver=1.0.0&sns=%20";
      CaptureWriter w;
      api->ServeHTTP(w, r);
      auto body = nlohmann::json::parse(w.Body(), nullptr, false);
      ASSERT_TRUE(body.is_object()) << w.Body();
      // Compares the code inside the JSON reply, not the HTTP status.
      EXPECT_EQ(body.value("code", 0), c.code) << w.Body();
    }
  }
  std::tie(GrayRole, RolesFunc) = saved;
}

}  // namespace
}  // namespace fwmgr::internal

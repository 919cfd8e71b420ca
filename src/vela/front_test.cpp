// The HTTP front as a browser and a client meet it: version endpoint, console files, catalogue, CORS.
#include "vela/front.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace vela {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(GuiVersion, FolderAndFileStates) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path dir = fs::temp_directory_path() / ("tolva_gui_" + std::to_string(getpid()));
  fs::remove_all(dir);
  EXPECT_EQ(GuiVersion(dir.string()), "");
  fs::create_directories(dir);
  EXPECT_EQ(GuiVersion(dir.string()), "unknown");
  std::ofstream(dir / "VERSION") << "  2.4.1\n";
  EXPECT_EQ(GuiVersion(dir.string()), "2.4.1");
  fs::remove_all(dir);
}

TEST(SysVer, RecordsBuildCommitAndBranch) {
  // The version is process-wide and the last call wins, which the argument-free call below
  // confirms. The fixture records its own version before preparing the server, so it does not
  // depend on this test.
  EXPECT_EQ(SysVer("7", "abcdef1", "dev"), "V7.abcdef1/dev");
  EXPECT_EQ(SysVer("192", "cc415fb", "master"), "V192.cc415fb");
  EXPECT_EQ(SysVer(), "V192.cc415fb");
}

// One listener serves the whole suite, because PrepareHTTP registers its endpoints in the
// process-wide default mux. Each test opens its own client against that listener's port.
class FrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gui_ = fs::temp_directory_path() / ("tolva_front_" + std::to_string(getpid()));
    fs::remove_all(gui_);
    fs::create_directories(gui_ / "assets");
    // No VERSION file is written, so the version endpoint is expected to report the console as
    // "unknown".
    std::ofstream(gui_ / "index.html") << "<html>console</html>";
    std::ofstream(gui_ / "assets" / "app.js") << "let a = 1;";
    Config cfg;
    cfg.GUIPath = gui_.string();
    cfg.Service = {"tolva", "node-1", "", "staging"};
    cfg.CORS = {"example.com"};
    cfg.Logging = lum::LogConfig{};
    cfg.HttpPort = zep::testing::FreePort();
    // Has to come before PrepareHTTP, which copies the version into the endpoint's data and the
    // reply fields.
    SysVer("5", "1234567");
    server_ = PrepareHTTP(cfg).release();
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server is stopped and destroyed before the console folder it serves from is deleted.
    server_->Stop();
    delete server_;
    fs::remove_all(gui_);
  }
  zep::testing::Client client() { return zep::testing::Client(server_->Port()); }

  static inline fs::path gui_;
  static inline zep::Server* server_ = nullptr;
};

TEST_F(FrontTest, VersionCarriesIdentityFields) {
  auto c = client();
  auto r = c.Do("GET", "/api/version");
  ASSERT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["data"], json({{"core", "V5.1234567"}, {"gui", "unknown"}}));
  EXPECT_EQ(j["service"], "tolva");
  EXPECT_EQ(j["version"], "V5.1234567");
  EXPECT_EQ(j["environ"], "staging");
  EXPECT_EQ(j["address"], "node-1");
}

TEST_F(FrontTest, UnknownPathsEndAtTheConsoleIndex) {
  auto c = client();
  auto first = c.Do("GET", "/no/such/page");
  // A path without a file is first redirected to its form with a trailing slash; only that second
  // address delivers the index page with status 200.
  EXPECT_EQ(first.status, 301);
  EXPECT_EQ(first.header("location"), "/no/such/page/");
  auto second = c.Do("GET", "/no/such/page/");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "<html>console</html>");
  auto asset = c.Do("GET", "/assets/app.js");
  EXPECT_EQ(asset.body, "let a = 1;");
  // An unregistered API path is just another console path.
  EXPECT_EQ(c.Do("GET", "/api/nothing").status, 301);
  auto head = c.Do("HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The header has to be present with an empty value; the count tells that apart from a header
  // that is missing.
  EXPECT_EQ(head.headers.count("allow"), 1u);
  EXPECT_EQ(head.header("allow"), "");
}

TEST_F(FrontTest, CatalogueListsTheFrontButNotTheConsole) {
  auto c = client();
  auto j = json::parse(c.Do("GET", "/api").body);
  ASSERT_EQ(j["code"], 200);
  std::vector<std::string> endpoints;
  for (const auto& d : j["data"]) endpoints.push_back(d["endpoint"]);
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "/api"), endpoints.end());
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "/api/version"), endpoints.end());
  // The console's handler is registered as hidden, which keeps "/" out of the list.
  EXPECT_EQ(std::find(endpoints.begin(), endpoints.end(), "/"), endpoints.end());
}

TEST_F(FrontTest, SameOriginCorsOutsideDebug) {
  auto c = client();
  // The configured entry "example.com" is a host suffix, so ops.example.com matches and its full
  // origin is echoed back; a host outside the suffix gets no such header.
  EXPECT_EQ(c.Do("GET", "/api/version", {{"Origin", "https://ops.example.com"}}).header("access-control-allow-origin"),
            "https://ops.example.com");
  EXPECT_EQ(c.Do("GET", "/api/version", {{"Origin", "https://evil.test"}}).header("access-control-allow-origin"), "");
}

}  // namespace
}  // namespace vela

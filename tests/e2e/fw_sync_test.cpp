// The firmware synchroniser against the repository stand-in, on a service that passes every second and whose
// firmware tables and two routes are renamed; and two processes sharing one database. The tests run in order:
// each builds on what the passes before it wrote.
#include "fw_support.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace fw;
using namespace std::chrono_literals;

// Each part is a pair of type and name, with the model inside the name, as in "X1_0.5.4". A list
// and not a map, because one version may hold the same type twice: 1.1.0 has two mcu parts.
json version(const std::string& ver, const std::string& created, const std::vector<std::pair<std::string, std::string>>& parts) {
  json list = json::array();
  for (const auto& [ftype, name] : parts) list.push_back({{"ftype", ftype}, {"ver", name}});
  return {{"ver", ver}, {"readme", json::array({"notes of " + ver})}, {"created", created}, {"parts", list}};
}

// Listed newest first, so the service has to sort them.
json initialRepo() {
  json files = json::array();
  // The ap part of 1.1.0 comes as two files, rom and app, and the mcu part as one. The name joins
  // version and kind, as in "DEFAULT_1.1.0.rom".
  for (const auto& [ftype, vtype, ver] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ap", "rom", "DEFAULT_1.1.0"}, {"ap", "app", "DEFAULT_1.1.0"}, {"mcu", "ota", "X1_0.5.4"}}) {
    files.push_back({{"ftype", ftype}, {"vtype", vtype}, {"ver", ver}, {"name", ver + "." + vtype}, {"content", ver + "\n"}});
  }
  return {{"versions", json::array({version("1.1.0", "2024-01-02 10:00:00",
                                            {{"ap", "DEFAULT_1.1.0"}, {"mcu", "X1_0.5.4"}, {"mcu", "X1_F2_1.2"}}),
                                    version("1.0.0", "2024-01-01 09:00:00", {{"ap", "DEFAULT_1.0.0"}, {"mcu", "X1_0.5.0"}})})},
          {"files", files}};
}

// SetUp clears no table, so rows and release states carry over from one test to the next.
class FwSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_STACK(); }
  sqo::DB& db() { return Stack::Get()->Db(); }
  // Starts at -1, which no COUNT(*) yields, so a result left unwritten cannot pass for zero rows.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    sqo::Scan(db().Query(sql), n);
    return n;
  }
  std::string text(const std::string& sql) {
    std::string s;
    sqo::Scan(db().Query(sql), s);
    return s;
  }
  // The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
  // in "aaa".
  static std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(FwSyncTest, FirstPassStartsAtZeroAndInsertsOlderVersionsFirst) {
  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM fw_release") == 2; }, 15s));
  // The repository lists 1.1.0 first, so inserting in the listed order would give it the smaller
  // id and fail here.
  EXPECT_LT(count("SELECT id FROM fw_release WHERE full_ver='1.0.0'"), count("SELECT id FROM fw_release WHERE full_ver='1.1.0'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release WHERE public=0"), 2);
  EXPECT_EQ(text("SELECT memo FROM fw_release WHERE full_ver='1.1.0'"), R"(["notes of 1.1.0"])");

  // Part rows: model_ver and model_fmodel_ver, the part version in printed form.
  EXPECT_EQ(text("SELECT part_ver FROM fw_parts WHERE full_ver='1.1.0' AND part_type='mcu' AND model='X1' AND fmodel=''"), "0.5.4");
  // "X1_F2_1.2" splits into model X1, fmodel F2 and version 1.2, which is stored with its third
  // number filled in as 1.2.0.
  EXPECT_EQ(text("SELECT part_ver FROM fw_parts WHERE full_ver='1.1.0' AND part_type='mcu' AND model='X1' AND fmodel='F2'"), "1.2.0");
  EXPECT_EQ(text("SELECT part_ver FROM fw_parts WHERE full_ver='1.0.0' AND part_type='ap' AND model='DEFAULT'"), "1.0.0");

  // The renamed tables replace the default ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                  "table_name IN ('rel_fw','pub_fw')"),
            0);

  json requests = peer("fwrepo", "GET", "/debug/requests?path=/api/fw/version");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["query"], json::parse(R"([["tag","ver"],["upd","0"],["ver",""]])")) << requests[0];

  // A later pass that finds nothing new shows that the two stored versions are recognised. Once
  // its line is there, the first pass has long logged its own, so the next check need not wait.
  ASSERT_TRUE(waitFor([] { return logs(serviceFolder() / "logs").find("发现了0个新版本") != std::string::npos; }, 10s));
  EXPECT_NE(logs(serviceFolder() / "logs").find("发现了2个新版本"), std::string::npos);
}

TEST_F(FwSyncTest, RoutesAndConsoleFollowTheMaps) {
  // The options in main map updfw to an empty path and move fwupd to /api/v2/fwupd, so neither old
  // address may answer. This is the HTTP status, not the code inside the envelope.
  EXPECT_EQ(Call("GET", "/api/upd/fw", {{"sn", "X1-2401-00001"}, {"ver", "mcu:0.5.0,app:1.0.0"}}).status, 404);
  EXPECT_EQ(Call("GET", "/api/fwupd", {{"sn", "DEV-24A1-00001"}}).status, 404);

  // Starts from the 0 that the first test checked and goes up one step per call. Version 1.0.0
  // stays at 0, so 1.1.0 is the only one released when the device asks below.
  for (const char* state : {"1", "2", "3"}) {
    Answer a = Call("POST", "/api/ui/pub/fw", {{"t", kAdminToken}, {"ver", "1.1.0"}, {"public", state}});
    ASSERT_EQ(a.code(), 200) << a.raw;
  }
  EXPECT_EQ(count("SELECT public FROM fw_release WHERE full_ver='1.1.0'"), 3);

  Answer a = Call("GET", "/api/v2/fwupd", {{"sn", "DEV-24A1-00001"}, {"ver", "mcu:0.5.0,rom:1.0.0,app:1.0.0"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data()["full"], "1.1.0");
  EXPECT_EQ(a.data()["final"], true);
  ASSERT_EQ(a.data()["parts"].size(), 3u);
  for (const auto& p : a.data()["parts"]) EXPECT_FALSE(p.value("md5", "").empty()) << p;
}

TEST_F(FwSyncTest, AVersionWithAnInvalidPartIsLeftOutAndThePassGoesOn) {
  const std::int64_t state = count("SELECT public FROM fw_release WHERE full_ver='1.1.0'");
  json data = initialRepo();
  // A newer version, one of whose parts has four pieces, and a changed part of a known version.
  data["versions"][0]["parts"][1]["ver"] = "X1_0.5.5";
  data["versions"].push_back(version("1.2.0", "2024-03-01 08:00:00", {{"ap", "DEFAULT_1.2.0"}, {"mcu", "X1_F2_G3_1.2.0"}}));
  peer("fwrepo", "POST", "/debug/load", data.dump());

  ASSERT_TRUE(waitFor([] { return logs(serviceFolder() / "logs").find("无效的版本号'X1_F2_G3_1.2.0'") != std::string::npos; }, 10s));
  // The version with the bad part is left out whole; the rest of the pass is written.
  ASSERT_TRUE(waitFor([&] { return text("SELECT part_ver FROM fw_parts WHERE full_ver='1.1.0' AND part_type='mcu' AND fmodel=''") == "0.5.5"; }, 10s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.2.0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_parts WHERE full_ver='1.2.0'"), 0);

  // Once the repository's data is mended, the next pass writes it; a known version keeps its release state.
  data["versions"][2]["parts"][1]["ver"] = "X1_F2_1.2.0";
  peer("fwrepo", "POST", "/debug/load", data.dump());
  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.2.0'") == 1; }, 10s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_parts WHERE full_ver='1.2.0'"), 2);
  EXPECT_EQ(count("SELECT public FROM fw_release WHERE full_ver='1.1.0'"), state);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release"), 3);
}

// Entries that cannot be mirrored — two spellings of one version, a part whose model is no single folder name,
// a creation time that does not parse or names no day — are logged and left out, and a later version is still
// mirrored.
TEST_F(FwSyncTest, BadEntriesAreSkippedAndLaterVersionsStillMirrored) {
  json data = initialRepo();
  data["versions"].push_back(version("1.2.0", "2024-03-01 08:00:00", {{"ap", "DEFAULT_1.2.0"}, {"mcu", "X1_F2_1.2.0"}}));
  data["versions"].push_back(version("1.3.0", "2024-04-01 08:00:00", {{"ap", "DEFAULT_1.3.0"}}));
  data["versions"].push_back(version("1.3", "2024-04-02 08:00:00", {{"ap", "DEFAULT_1.3.9"}}));
  data["versions"].push_back(version("1.4.0", "2024-04-03 08:00:00", {{"ap", "DEFAULT_1.4.0"}, {"mcu", "../x_1.0"}}));
  data["versions"].push_back(version("1.5.0", "soon", {{"ap", "DEFAULT_1.5.0"}}));
  data["versions"].push_back(version("1.5.1", "2024-02-30 08:00:00", {{"ap", "DEFAULT_1.5.1"}}));
  // Texts longer than their columns.
  data["versions"].push_back(version("1.5.2", "2024-04-04 08:00:00", {{"mcu", std::string(33, 'M') + "_0.1.0"}}));
  data["versions"].push_back(version("1.5.3-" + std::string(30, 'r'), "2024-04-04 09:00:00", {{"ap", "DEFAULT_1.5.3"}}));
  data["versions"].push_back(version("1.6.0", "2024-04-05 08:00:00", {{"ap", "DEFAULT_1.6.0"}, {"mcu", "X1_0.6.0"}}));
  peer("fwrepo", "POST", "/debug/load", data.dump());

  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.6.0'") == 1; }, 10s))
      << "a later version was not mirrored";
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_parts WHERE full_ver='1.6.0'"), 2);
  // The first spelling listed wins; the second is not written in any form.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.3.0'"), 1);
  EXPECT_EQ(text("SELECT part_ver FROM fw_parts WHERE full_ver='1.3.0' AND part_type='ap'"), "1.3.0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_parts WHERE full_ver='1.3'"), 0);
  for (const char* skipped : {"1.4.0", "1.5.0", "1.5.1", "1.5.2", "1.5.3"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM fw_release WHERE full_ver='") + skipped + "'"), 0) << skipped;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM fw_parts WHERE full_ver LIKE '") + skipped + "%'"), 0) << skipped;
  }
  for (const char* logged : {"固件同步跳过了版本 \"1.3\": 与已列出的版本1.3.0重复", "无效的版本号'../x_1.0'",
                             "parsing time \"soon\"", "parsing time \"2024-02-30 08:00:00\"", "model的值长于32字节",
                             "ver的值长于32字节"}) {
    EXPECT_TRUE(waitFor([&] { return logs(serviceFolder() / "logs").find(logged) != std::string::npos; }, 10s))
        << logged;
  }
}

TEST_F(FwSyncTest, OnlyOneOfTwoProcessesRunsThePasses) {
  const std::int64_t releases = count("SELECT COUNT(*) FROM fw_release");
  const std::int64_t parts = count("SELECT COUNT(*) FROM fw_parts");
  const fs::path second = serviceFolder().parent_path() / "second";
  const unsigned short port = zep::testing::FreePort();
  int pid = Stack::Get()->StartAnother(second.string(), port);
  const int secondPid = pid;
  ASSERT_GT(pid, 0);
  const bool up = WaitUntilAnswering(port, pid, 30s);
  const std::size_t before = occurrences(logs(serviceFolder() / "logs"), "个新版本");
  std::this_thread::sleep_for(5s);  // the second process's first pass comes 2 s after its start, then every second
  const std::string secondLogs = logs(second / "etc" / "logs");
  const std::size_t after = occurrences(logs(serviceFolder() / "logs"), "个新版本");
  const std::string holder = text("SELECT holder FROM fwmgr_lease WHERE name='fw_sync'");
  Stack::Stop(pid);

  ASSERT_TRUE(up) << slurpFile(second / "tolva.err");
  // Its start-up found the tables there and left them as they were.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release"), releases);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_parts"), parts);
  EXPECT_EQ(occurrences(secondLogs, "个新版本"), 0u) << "the second process ran a pass";
  EXPECT_GE(after, before + 2) << "the first process went on with its passes";
  EXPECT_EQ(holder.find("/" + std::to_string(secondPid) + "/"), std::string::npos);
  EXPECT_FALSE(holder.empty());
}

// A readme nested 200,000 deep (the synchroniser's pass comes again every second, and after every restart):
// the pass fails and is logged, the process lives on, and once the repository mends it the version comes.
TEST_F(FwSyncTest, ADeeplyNestedReadmeFailsThePassAndTheProcessLivesOn) {
  json data = initialRepo();
  data["versions"].push_back(
      version("1.7.0", "2024-05-01 08:00:00", {{"ap", "DEFAULT_1.7.0"}, {"mcu", "X1_0.7.0"}}));
  data["versions"].back()["readme_depth"] = 200000;
  const std::size_t before = occurrences(logs(serviceFolder() / "logs"), "no reply envelope");
  peer("fwrepo", "POST", "/debug/load", data.dump());
  ASSERT_TRUE(waitFor(
      [&] { return occurrences(logs(serviceFolder() / "logs"), "no reply envelope") >= before + 2; }, 20s));
  zep::testing::Client c(Stack::Get()->Port());
  EXPECT_EQ(c.Do("GET", "/api/version").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.7.0'"), 0);

  data["versions"].back().erase("readme_depth");
  peer("fwrepo", "POST", "/debug/load", data.dump());
  EXPECT_TRUE(
      waitFor([&] { return count("SELECT COUNT(*) FROM fw_release WHERE full_ver='1.7.0'") == 1; }, 20s));
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  e2e::StackOptions options;
  // Passes every second keep the waits above short. The tables map gives rel_fw the name fw_parts
  // and pub_fw the name fw_release, which the queries in these tests use.
  options.fwMgr = "sync_every: 1, routes: {updfw: '', fwupd: /api/v2/fwupd}, tables: {rel_fw: fw_parts, pub_fw: fw_release}";
  // Set before the stack is built, so that the very first pass already finds both versions.
  options.fwrepo = e2e::initialRepo();
  ::testing::AddGlobalTestEnvironment(new e2e::Stack(options));
  return RUN_ALL_TESTS();
}

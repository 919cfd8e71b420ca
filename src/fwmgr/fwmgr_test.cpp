/*
 * Checks the update decision and its helpers on plain data, then the schema files, the
 * gray-release endpoint and the repository client. The decision is driven as a real check would
 * drive it: decideWith calls Decide, answers the one thing the plan asks for out of a Tables
 * record and the two part maps, and decides again until nothing is asked. Each case therefore pins
 * the order of the asks as well as the resulting plan. The repository tests talk to local sockets
 * that misbehave, and one of them changes the peer limits and has to put them back before it can
 * fail.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>

#include <set>

#include <nlohmann/json.hpp>

#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/repo.h"
#include "fwmgr/internal/schema.h"
#include "fwmgr/internal/state.h"
#include "vela/testing/flood_peer.h"
#include "zep/testing/recording_writer.h"
#include "base/testing/loopback.h"

namespace fwmgr::internal {
namespace {

// Shorthand that keeps the version texts in the tables below readable, since UpgradeStep takes
// parsed versions.
vela::Version v(const char* text) {
  return vela::ParseVersion(text);
}

// The step is the interim nearest to the current version that lies between it and the target, or
// the target when there is none. Going from 3.0.0 down to 1.0.0 with 1.5.0, 2.5.0, 0.1.0 and
// 4.0.0, only 1.5.0 and 2.5.0 lie between, and 2.5.0 is met first. The interims are deliberately
// unsorted in some cases, so the result must not depend on their order.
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

// Two pieces give model and version, three put the firmware model in between; one piece or four is
// no part name and yields nothing rather than a guess.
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
    // Has to stop the test on a mismatch, because the block below dereferences the wanted value
    // whenever a result came back.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->model, c.want->model);
      EXPECT_EQ(got->fmodel, c.want->fmodel);
      EXPECT_EQ(got->ver, c.want->ver);
    }
  }
}

// An empty firmware model leaves out its separator too, so the name has one underscore and not
// two; this is the inverse of SplitPartName.
TEST(ArtModel, RepositoryName) {
  EXPECT_EQ((ArtModel{"DEFAULT", "", "1.2.3"}).String(), "DEFAULT_1.2.3");
  EXPECT_EQ((ArtModel{"X1", "F2", "0.5.4"}).String(), "X1_F2_0.5.4");
}

// What the firmware tables answer the decision in the tests below.
struct Tables {
  // An absent row and a row holding an empty text are different answers: without a gray row the
  // decision turns to the public version, while a gray row with "" makes it ask for the latest
  // one.
  Row gray, pub, latest;
  std::string current;                // the device's full version
  std::vector<std::string> interims;  // every interim row
  Gates gates;                        // the rollouts in force
};

// The part rows: MCU parts by "full model fmodel", AP parts by full version. 4.0.0 has no AP part, X2 has
// an MCU part of 2.0.0 only, and X1 has one MCU part without a firmware model.
const std::map<std::string, std::string> kMcuParts = {
    {"1.0.0 X1 F1", "0.1.0"}, {"2.0.0 X1 F1", "0.2.0"}, {"3.0.0 X1 F1", "0.3.0"}, {"4.0.0 X1 F1", "0.4.0"},
    {"5.0.0 X1 F1", "0.5.0"}, {"2.0.0 X2 F1", "0.2.5"}, {"3.0.0 X1 ", "0.3.9"},
};
// AP parts are keyed by full version alone, as they are shared by the models. The gap at 4.0.0 is
// needed by the case that stops with no-ap-part.
const std::map<std::string, std::string> kApParts = {
    {"1.0.0", "1.1.0"}, {"2.0.0", "2.1.0"}, {"3.0.0", "3.1.0"}, {"5.0.0", "5.1.0"}};

// Looks up the MCU part first and returns both rows empty when it is missing, even if an AP part
// exists, which keeps the PartRows contract. For X2 with F1, 3.0.0 gives nothing although the AP
// map has 3.1.0. An empty firmware model leaves a trailing space in the key, so it matches only
// "3.0.0 X1 ".
PartRows partsOf(const std::string& full, const Facts& f) {
  PartRows rows;
  auto mcu = kMcuParts.find(full + " " + f.model + " " + f.fmodel);
  if (mcu == kMcuParts.end()) return rows;
  rows.mcu = mcu->second;
  if (auto ap = kApParts.find(full); ap != kApParts.end()) rows.ap = ap->second;
  return rows;
}

// Decides until the plan is complete, answering each ask from the tables; the asks in order go to asked.
Plan decideWith(Facts f, const Tables& t, std::string& asked) {
  // The first call sees only what the device sent; a device that named its target is asked about
  // target parts straight away, without gray or public.
  Plan p = Decide(f);
  // There are eight answers to ask for, so a decision that asks for each at most once ends before
  // round 10. The bound turns a repeated ask into a test failure instead of an endless loop.
  for (int round = 0; p.ask != Ask::Nothing; ++round) {
    if (round == 10) {
      ADD_FAILURE() << "the decision keeps asking for " << Name(p.ask);
      break;
    }
    asked += (asked.empty() ? "" : " ") + std::string(Name(p.ask));
    switch (p.ask) {
      case Ask::Nothing:
        break;
      case Ask::Gray:
        // The fact is an optional around an optional row: this assignment makes the outer one
        // present even when the table has no row. That is how Decide tells "answered, no row" from
        // "not asked yet", and without it the same ask would come back.
        f.gray = t.gray;
        break;
      case Ask::Public:
        f.pub = t.pub;
        break;
      case Ask::Previous: {
        // The statement finds the previous version only where the model and firmware model have it.
        const std::string& prev = t.gates.at(p.target).prev;
        // A missing row makes the version before the gate unusable for this device. X2 with F1,
        // held back from 2.0.0, would fall to 1.0.0, but "1.0.0 X2 F1" is not in the map, so the
        // plan ends with no-public-version.
        f.previous = kMcuParts.count(prev + " " + f.model + " " + f.fmodel) ? Row(prev) : Row();
        break;
      }
      case Ask::Latest:
        f.latest = t.latest;
        break;
      case Ask::TargetParts:
        f.targetParts = partsOf(p.target, f);
        break;
      case Ask::Current:
        f.current = t.current;
        break;
      case Ask::Interims:
        // The statement leaves out rows spelled exactly as the printed current and target versions.
        f.interims.emplace();
        for (const auto& i : t.interims) {
          // Compares texts, not versions, so an interim "1.0" survives beside a current 1.0.0.
          // Decide has to recognise it as the current version itself, which one of the cases
          // relies on.
          if (i != vela::ParseVersion(p.current).String() && i != vela::ParseVersion(p.target).String()) {
            f.interims->push_back(i);
          }
        }
        break;
      case Ask::StepParts:
        f.stepParts = partsOf(p.step, f);
        break;
    }
    // Decide keeps nothing between calls; the growing facts carry all progress, so the plan is
    // replaced as a whole.
    p = Decide(f);
  }
  return p;
}

// Each case gives a device, the tables' contents and the expected plan. Comparing the asks as one
// text catches a lookup that is superfluous, missing or out of order, even where the outcome would
// be the same.
TEST(Decide, UpgradePaths) {
  using Texts = std::vector<std::string>;
  using Images = std::optional<Texts>;
  struct Case {
    const char* name;
    std::string model, fmodel;
    // A part left out here counts as not reported, and its image is then due whatever the target's
    // version is.
    std::map<std::string, std::string> reported;
    std::string target;  // named by the device
    Tables tables;       // gray, public, latest, current, interims
    const char* asked;
    const char* outcome;
    const char* full;
    // True only when a step is offered and that step is the target; plans that end up-to-date or
    // on-target expect false.
    bool final;
    // Nothing at all means the check stopped before a step, while an empty list means a step was
    // chosen but has nothing to fetch, as for 4.0.0 without its AP part.
    Images images;  // "key partType repositoryName imageType"
  };
  // These reports match the part maps for X1 with F1: on1 is what a device on 1.0.0 runs, on2 one
  // on 2.0.0, on3 one on 3.0.0. A change to the maps has to be carried over here.
  const std::map<std::string, std::string> on1 = {{"mcu", "0.1.0"}, {"rom", "1.1.0"}, {"app", "1.1.0"}};
  const std::map<std::string, std::string> on2 = {{"mcu", "0.2.0"}, {"rom", "2.1.0"}, {"app", "2.1.0"}};
  const std::map<std::string, std::string> on3 = {{"mcu", "0.3.0"}, {"rom", "3.1.0"}, {"app", "3.1.0"}};
  // A device on 2.0.0 except for its rom image, which is still that of 1.0.0; rom and app are
  // compared separately though both come from the one AP part.
  const std::map<std::string, std::string> romBehind = {{"mcu", "0.2.0"}, {"rom", "1.1.0"}, {"app", "2.1.0"}};
  const Texts all2 = {"mcu mcu X1_F1_0.2.0 ota", "rom ap DEFAULT_2.1.0 rom",
                                         "app ap DEFAULT_2.1.0 app"};
  const Texts all3 = {"mcu mcu X1_F1_0.3.0 ota", "rom ap DEFAULT_3.1.0 rom",
                                         "app ap DEFAULT_3.1.0 app"};
  // The asks of a check that goes all the way to a step: by the public version, by a target the
  // device named, and by the version before a gated one. Step parts are asked for even when the
  // step is the target.
  const char* const chain = "gray public target-parts current interims step-parts";
  const char* const named = "target-parts current interims step-parts";
  const char* const held = "gray public previous target-parts current interims step-parts";
  // The place of the X1 device in the rollout of 3.0.0: a share just above takes it in, one at it leaves it out.
  const int place = Place("X1-2401-00001", "3.0.0");
  // The tables' values stand in the order gray, public, latest, current, interims, gates. A gate's
  // bound is exclusive: a share of place + 1 takes the device in and a share of place does not. A
  // share of 0 holds back every device, since places start at 0.
  const Case cases[] = {
      {"in the rollout's stage: the public version", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {}, {{"3.0.0", {place + 1, "2.0.0"}}}}, chain, "step", "3.0.0", true, all3},
      {"out of the stage: the version public before it", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {}, {{"3.0.0", {place, "2.0.0"}}}}, held, "step", "2.0.0", true, all2},
      {"out of the stage: the previous version through the interim", "X1", "F1", on1, "",
       {{}, "5.0.0", {}, "1.0.0", {"2.0.0"}, {{"5.0.0", {0, "3.0.0"}}}}, held, "step", "2.0.0", false, all2},
      {"halted: a device on the previous version has nothing to fetch", "X1", "F1", on2, "",
       {{}, "3.0.0", {}, "", {}, {{"3.0.0", {0, "2.0.0"}}}}, "gray public previous target-parts", "up-to-date",
       "2.0.0", false, std::nullopt},
      {"held back with no version public before it", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {}, {{"3.0.0", {0, ""}}}}, "gray public", "no-public-version", "", false,
       std::nullopt},
      {"held back where the previous version lacks the model", "X2", "F1", on1, "",
       {{}, "2.0.0", {}, "1.0.0", {}, {{"2.0.0", {0, "1.0.0"}}}}, "gray public previous", "no-public-version", "",
       false, std::nullopt},
      {"a gray row wins over a halted rollout", "X1", "F1", on1, "",
       {"2.0.0", "3.0.0", {}, "1.0.0", {}, {{"2.0.0", {0, "1.0.0"}}, {"3.0.0", {0, "1.0.0"}}}},
       "gray target-parts current interims step-parts", "step", "2.0.0", true, all2},
      {"another version's rollout leaves the public one alone", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {}, {{"2.0.0", {0, "1.0.0"}}}}, chain, "step", "3.0.0", true, all3},
      {"a target named by the device is not held back", "X1", "F1", on1, "3.0.0",
       {{}, {}, {}, "1.0.0", {}, {{"3.0.0", {0, "2.0.0"}}}}, named, "step", "3.0.0", true, all3},
      {"a gray row wins over the public version", "X1", "F1", on1, "", {"2.0.0", "3.0.0", {}, "1.0.0", {}},
       "gray target-parts current interims step-parts", "step", "2.0.0", true, all2},
      {"the public version, through the lowest interim above", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {"2.0.0", "4.0.0"}}, chain, "step", "2.0.0", false, all2},
      {"from the interim on to the target", "X1", "F1", on2, "",
       {{}, "3.0.0", {}, "2.0.0", {"2.0.0", "4.0.0"}}, chain, "step", "3.0.0", true, all3},
      {"a downgrade passes the interim too", "X1", "F1", on3, "1.0.0", {{}, {}, {}, "3.0.0", {"2.0.0"}},
       named, "step", "2.0.0", false, all2},
      {"an interim spelled otherwise is the current version, not a step", "X1", "F1", on1, "",
       {{}, "3.0.0", {}, "1.0.0", {"1.0", "2.0.0"}}, chain, "step", "2.0.0", false, all2},
      {"an unknown model: no gray row, no public version", "X9", "F1", on1, "", {}, "gray public",
       "no-public-version", "", false, std::nullopt},
      {"a gray row naming the empty version: the one updated last", "X1", "F1", on1, "",
       {"", "2.0.0", "3.0.0", "1.0.0", {}}, "gray latest target-parts current interims step-parts", "step",
       "3.0.0", true, all3},
      {"an empty public version and no version at all", "X1", "F1", on1, "", {{}, "", {}, "1.0.0", {}},
       "gray public latest", "no-version", "", false, std::nullopt},
      {"already on the final version's images: no current version is looked up", "X1", "F1", on3, "",
       {{}, "3.0.0", {}, "", {}}, "gray public target-parts", "up-to-date", "3.0.0", false, std::nullopt},
      {"rom alone behind: the AP part is due and only rom is described", "X1", "F1", romBehind, "",
       {{}, "2.0.0", {}, "1.0.0", {}}, chain, "step", "2.0.0", true, Texts{"rom ap DEFAULT_2.1.0 rom"}},
      {"rom alone behind on the target's full version: nothing to offer", "X1", "F1", romBehind, "",
       {{}, "2.0.0", {}, "2.0.0", {}}, "gray public target-parts current", "on-target", "2.0.0", false,
       std::nullopt},
      {"a full version spelled otherwise is still the target", "X1", "F1", on1, "2.0.0",
       {{}, {}, {}, "2.0", {}}, "target-parts current", "on-target", "2.0.0", false, std::nullopt},
      {"another model's MCU part is not offered", "X2", "F1", on1, "3.0.0", {}, "target-parts", "no-mcu-part",
       "3.0.0", false, std::nullopt},
      {"the model's own MCU part", "X2", "F1", on1, "2.0.0", {{}, {}, {}, "1.0.0", {}}, named, "step",
       "2.0.0", true,
       Texts{"mcu mcu X2_F1_0.2.5 ota", "rom ap DEFAULT_2.1.0 rom", "app ap DEFAULT_2.1.0 app"}},
      {"no firmware model matches only the part without one", "X1", "", on1, "3.0.0",
       {{}, {}, {}, "1.0.0", {}}, named, "step", "3.0.0", true,
       Texts{"mcu mcu X1_0.3.9 ota", "rom ap DEFAULT_3.1.0 rom", "app ap DEFAULT_3.1.0 app"}},
      {"a step without AP part: the step, with nothing to fetch", "X1", "F1", on1, "5.0.0",
       {{}, {}, {}, "1.0.0", {"4.0.0"}}, named, "no-ap-part", "4.0.0", false, Texts{}},
      {"an image not reported is always due", "X1", "F1", {{"mcu", "0.2.0"}, {"app", "2.1.0"}}, "2.0.0",
       {{}, {}, {}, "1.0.0", {}}, named, "step", "2.0.0", true, Texts{"rom ap DEFAULT_2.1.0 rom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f;
    // For X1 this gives X1-2401-00001, the serial whose place was computed above. The two must
    // stay the same, or the cases at the edge of the rollout's share test nothing.
    f.serial = c.model + "-2401-00001";
    f.model = c.model;
    f.fmodel = c.fmodel;
    f.reported = c.reported;
    f.target = c.target;
    // Left null when a case has no rollout, so those cases also cover Decide without any gates.
    if (!c.tables.gates.empty()) f.gates = std::make_shared<const Gates>(c.tables.gates);
    std::string asked;
    const Plan p = decideWith(f, c.tables, asked);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(Name(p.outcome), c.outcome);
    EXPECT_EQ(p.full, c.full);
    EXPECT_EQ(p.final, c.final);
    // Built only when the plan has a list, so that the comparison still tells no list from an
    // empty one.
    Images images;
    if (p.images) {
      images.emplace();
      for (const auto& i : *p.images) {
        images->push_back(i.key + " " + i.partType + " " + i.art.String() + " " + i.imageType);
      }
    }
    EXPECT_EQ(images, c.images);
  }
}

// The master keys are asked once per part type, in the order the images come.
TEST(Decide, PartTypesOnceEachInImageOrder) {
  // Rom and app share the part type "ap", so three images give two types; the second check shows
  // that a list without an MCU image gives just one.
  const std::vector<Image> images = {{"mcu", "mcu", "ota", {"X1", "F1", "0.2.0"}},
                                     {"rom", "ap", "rom", {"DEFAULT", "", "2.1.0"}},
                                     {"app", "ap", "app", {"DEFAULT", "", "2.1.0"}}};
  EXPECT_EQ(PartTypes(images), (std::vector<std::string>{"mcu", "ap"}));
  EXPECT_EQ(PartTypes({images[2], images[1]}), (std::vector<std::string>{"ap"}));
  EXPECT_TRUE(PartTypes({}).empty());
}

// Every embedded file creates one table named by a placeholder of a known key, and every table key has its file.
TEST(Schema, OneFilePerTableKeyWithItsPlaceholder) {
  std::set<std::string> seen;
  for (const auto& f : EmbeddedSchema()) {
    SCOPED_TRACE(f.name);
    // Drops the four characters of the file ending, leaving the table key.
    const std::string key = f.name.substr(0, f.name.size() - 4);
    ASSERT_TRUE(kDefaultTables.count(key)) << "no table key for " << f.name;
    // A search from the end limited to position 0 is a prefix test: the statement must open the
    // file, with the file's own key in the placeholder.
    EXPECT_EQ(f.text.rfind("CREATE TABLE IF NOT EXISTS {{" + key + "}} (", 0), 0u);
    // The fixed words before the placeholder take 27 characters, so its braces stand at 27 and 28.
    // Starting at 30 passes over them and finds only a further placeholder.
    EXPECT_EQ(f.text.find("{{", 30), std::string::npos) << "a second placeholder";
    seen.insert(key);
  }
  // Since each key seen is a known one, equal counts mean that no table key lacks its file.
  EXPECT_EQ(seen.size(), kDefaultTables.size());
  // Strictly ascending names also rule out two files of the same name.
  for (std::size_t i = 1; i < EmbeddedSchema().size(); ++i) {
    EXPECT_LT(EmbeddedSchema()[i - 1].name, EmbeddedSchema()[i].name);
  }
}

// The gray-release writes check the role before they touch anything: without a gray role (0) nobody passes.
TEST(GrayRelease, WritesNeedTheGrayRole) {
  struct Case {
    const char* name;
    std::uint8_t grayRole;
    Role held;  // 0 with no roles lookup at all
    int code;
  };
  // Role n is bit 39 + n, so role 1 is bit 40 and role 2 bit 41. The 7 added in the cases is a
  // user id in the low bits, which must not count as a role.
  const Role role1 = Role{1} << 40, role2 = Role{1} << 41;
  const Case cases[] = {
      {"no gray role, no roles", 0, 0, 403},
      {"no gray role, role 2 held", 0, role2 | 7, 403},
      {"gray role 2, only role 1 held", 2, role1 | 7, 403},
      {"gray role 2 held: on to the device list, which is empty", 2, role1 | role2 | 7, 400},
  };
  for (const auto& c : cases) {
    // No database is set up here, so each request has to be answered before a table is needed.
    auto state = std::make_shared<State>();
    state->deps.grayRole = c.grayRole;
    // With 0 the lookup stays unset, which covers a host that supplies no roles.
    if (c.held != 0) state->deps.roles = [held = c.held](const zep::Args&) { return held; };
    auto api = grayAPI(state, "/gray");
    for (const char* method : {"POST", "DELETE"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      zep::Request r;
      r.method = method;
      r.target = r.path = r.rawPath = "/gray";
      r.remoteAddr = "127.0.0.1:40000";
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      // The serial list decodes to a single blank, which counts as empty. A caller who passes the
      // role check therefore gets 400, and that tells him apart from one refused with 403.
      r.body = "ver=1.0.0&sns=%20";
      zep::testing::RecordingWriter w;
      api->ServeHTTP(w, r);
      // Parsing without exceptions gives a non-object for a malformed body, so the assertion below
      // can print what was answered.
      auto body = nlohmann::json::parse(w.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << w.body;
      // The code is read from the answer's body; a missing one reads as 0, which no case expects.
      EXPECT_EQ(body.value("code", 0), c.code) << w.body;
    }
  }
}

TEST(Repository, AnErrorBodyIsReadUpToItsCapOnly) {
  // A 404 carrying 200 MiB was held whole and passed on as the message.
  constexpr std::size_t kHuge = 200u << 20;
  // The peak is a figure for the whole process, so it is reset first to keep earlier tests from
  // hiding growth in this one.
  vela::testing::ResetPeakRss();
  const std::size_t before = vela::testing::PeakRss();
  // One answer ends only when the connection closes, the other announces its 209715200 bytes (200
  // MiB) up front; the cap has to hold with and without a declared length.
  for (const char* head : {"HTTP/1.1 404 Not Found\r\nConnection: close",
                           "HTTP/1.1 404 Not Found\r\nContent-Length: 209715200"}) {
    SCOPED_TRACE(head);
    vela::testing::FloodPeer flood(head, kHuge, false);
    RepoCall call;
    call.url = flood.Base() + "/api/fw";
    call.limit = std::chrono::seconds(60);
    bool sank = false;
    // The sink is for the content of a good answer; the body of a 404 must not reach it, not even
    // its first bytes.
    call.sink = [&](std::string_view) { sank = true; };
    try {
      RepoRequest(call);
      ADD_FAILURE() << "the answer was taken";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), "GET " + call.url + ": answer larger than 65536 bytes");
    }
    EXPECT_FALSE(sank);
    // The peer can send more than the 65536 bytes that are read, because socket buffers take in
    // data nobody collects. Staying under 32 MiB of the 200 shows that the transfer was broken
    // off.
    EXPECT_LT(flood.Sent(), 32u << 20);
  }
  // Holding even one of the two bodies whole would raise the peak by about 200 MiB, well past the
  // 64 MiB allowed.
  EXPECT_LT(vela::testing::PeakRss(), before + (64u << 20));
}

TEST(Repository, AHeadGetsTheSmallCallLimitWhateverItsCallerAsks) {
  // A repository that takes the connection and never answers.
  const base::testing::Loopback listening = base::testing::ListenLoopback(16);
  // Nothing ever accepts on this socket; the system completes the connection by itself, so the
  // HEAD is sent and then waits for an answer.
  const int silent = listening.fd;
  const std::string url = listening.Base() + "/api/fw?ftype=ap";
  vela::PeerLimits limits;
  limits.smallCall = std::chrono::milliseconds(300);
  vela::SetPeerLimits(limits);
  // Ten minutes asked for; the safety net below is far shorter, and far longer than the small-call limit.
  auto heads = std::async(std::launch::async, [&] { return RepoHeads({url}, std::chrono::minutes(10)); });
  const bool ended = heads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Restored before the first check, so that a failure below can't leave the 300 ms limit to later
  // tests.
  vela::SetPeerLimits({});
  // Must not return early: the future's destructor waits for the task, so the socket has to be
  // shut down first to release a HEAD that still hangs.
  EXPECT_TRUE(ended) << "the HEAD kept waiting past the small-call limit";
  ::shutdown(silent, SHUT_RDWR);
  ::close(silent);
  auto answers = heads.get();
  ASSERT_EQ(answers.size(), 1u);
  // Ends the test if there is no failure, as the next line dereferences it.
  ASSERT_TRUE(answers[0].failure.has_value());
  // The text matters: a HEAD released only by the socket's closing would fail as well, but not by
  // running into its time limit.
  EXPECT_NE(answers[0].failure->message().find("timed out"), std::string::npos) << answers[0].failure->message();
}

}  // namespace
}  // namespace fwmgr::internal

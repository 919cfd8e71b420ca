// The devices' update check: the table answers the decision asks for, then a download description for every
// image of the plan, and the two device endpoints.
#include "act/act.h"
#include "fwmgr/internal/fleet.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"

namespace fwmgr::internal {

namespace {

using zep::Json;

// These are the keys of the map that checkUpdate fills. partList walks this array, so an image
// under another key would not reach the device.
const char* const kImageKeys[] = {"mcu", "rom", "app"};

// Statements compare versions as text, so a version has to be in this one printed form before it
// is used as a parameter; the synchroniser stores its part and full versions in the same form.
std::string printed(const std::string& text) {
  return vela::ParseVersion(text).String();
}

// Printed versions and serials are ASCII; a longer one than its column is cut to fit.
std::string clipped(const std::string& text, std::size_t max) {
  // The limit counts bytes, not characters.
  return text.size() <= max ? text : text.substr(0, max);
}

// Meant for callers that treat an empty text as no answer; firstRow is the variant that keeps a
// missing row apart from an empty value.
std::string firstText(sqo::Rows rows) {
  std::string v;
  sqo::Scan(std::move(rows), v);
  return v;
}

}  // namespace

namespace {

// The newest full version made of both part versions, else the one an operator set for the pair.
std::optional<std::string> fullVerOf(const State& s, const std::string& ap, const std::string& mcu) {
  // The INTERSECT keeps the full versions that list both the AP part and the MCU part. The
  // device's model plays no role here.
  sqo::DB& db = s.Db();
  const std::string& rel = s.Table("rel_fw");
  std::optional<vela::Version> best;
  sqo::FetchRow(sqo::Query(db,
                           "SELECT full_ver FROM " + rel + " WHERE part_type='ap' AND part_ver=? INTERSECT " +
                               "SELECT full_ver FROM " + rel + " WHERE part_type='mcu' AND part_ver=?",
                           ap, mcu),
                [&](const sqo::Record& r) {
                  // Compared as versions, since as text 9.0.0 would sort after 10.0.0.
                  const vela::Version v = vela::ParseVersion(r.Str("full_ver"));
                  if (!best || *best < v) best = v;
                  return true;
                });
  if (best) return best->String();
  // Asked only when no release has both parts, so a match in the releases wins over an operator's
  // entry. A pair that getFullVer noted without a full version must not count as an answer, hence
  // the test for an empty text.
  const std::string set = firstText(
      sqo::Query(db, "SELECT full_ver FROM " + s.Table("fwver_mismatch") + " WHERE ap_ver=? AND mcu_ver=?", ap, mcu));
  if (!set.empty()) return set;
  return std::nullopt;
}

}  // namespace

// The device's "app" version is looked up as the AP part; a reported "rom" is not used. A caller
// gets either 200 with the full version as data or an error reply, which gather throws onwards.
zep::Reply getFullVer(const State& s, const vela::Prop& reported) {
  if (!reported.Has("app") || !reported.Has("mcu")) return NewReply(400, "缺失mcu或app的版本");
  const std::string ap = printed(reported.Get("app"));
  const std::string mcu = printed(reported.Get("mcu"));
  if (auto full = fullVerOf(s, ap, mcu)) return zep::Reply::New(200).WithData(*full);
  // Notes the unknown pair so that a full version can be set for it later. This is reached only
  // after fullVerOf found nothing, so an entry it did find is not overwritten.
  sqo::Exec(s.Db(), "REPLACE INTO " + s.Table("fwver_mismatch") + " (ap_ver,mcu_ver) VALUES (?,?)", ap, mcu);
  return NewReply(404, "无匹配的大版本号");
}

// Unlike getFullVer this writes nothing when the pair is unknown, and it does not normalise: the
// versions passed in must already be in printed form.
std::optional<std::string> lookupFullVer(const State& s, const std::map<std::string, std::string>& reported) {
  auto ap = reported.find("app"), mcu = reported.find("mcu");
  if (ap == reported.end() || mcu == reported.end()) return std::nullopt;
  return fullVerOf(s, ap->second, mcu->second);
}

namespace {

// The part versions of full version ver for the model and firmware model; the AP row is looked for only when
// the MCU row exists.
PartRows partRows(const State& s, const std::string& ver, const std::string& model, const std::string& fmodel) {
  sqo::DB& db = s.Db();
  const std::string& rel = s.Table("rel_fw");
  PartRows rows;
  std::string mcu;
  if (!sqo::Scan(sqo::Query(db,
                            "SELECT part_ver FROM " + rel +
                                " WHERE part_type='mcu' AND full_ver=? AND model=? and fmodel=?",
                            ver, model, fmodel),
                 mcu)) {
    // Both parts stay unset here, so a caller can't conclude from a missing AP part alone that the
    // release lacks one.
    return rows;
  }
  rows.mcu = std::move(mcu);
  std::string ap;
  // AP parts are looked up under the model 'DEFAULT' instead of the device's own, so neither its
  // model nor its firmware model narrows this query.
  if (sqo::Scan(sqo::Query(db, "SELECT part_ver FROM " + rel + " WHERE full_ver=? AND model='DEFAULT'", ver),
                ap)) {
    rows.ap = std::move(ap);
  }
  return rows;
}

// No row gives an empty Row, while a row holding an empty text gives a Row with that text.
Row firstRow(sqo::Rows rows) {
  std::string v;
  if (!sqo::Scan(std::move(rows), v)) return std::nullopt;
  return v;
}

// Runs the statement whose answer the plan asks for and puts the answer into the facts.
void gather(const State& s, const Plan& plan, const vela::Prop& reported, Facts& f) {
  sqo::DB& db = s.Db();
  // Each case must fill the very fact it was asked for, even when the answer is "none":
  // checkUpdate decides again from the facts, and a fact left unset would look like a question not
  // yet asked.
  switch (plan.ask) {
    case Ask::Nothing:
      return;
    case Ask::Gray:
      // The assignment stores a Row even when there is no match, so "asked, not listed" stays
      // distinct from "not asked yet".
      f.gray = firstRow(
          sqo::Query(db, "SELECT full_ver FROM " + s.Table("pub_fw_device") + " WHERE board_sn=?", f.serial));
      return;
    case Ask::Public:
      // The newest is the row with the highest id, that is the one inserted last, which need not
      // be the highest version number.
      f.pub =
          firstRow(sqo::Query(db,
                              "SELECT t2.full_ver FROM " + s.Table("rel_fw") + " t1 JOIN " + s.Table("pub_fw") +
                                  " t2 ON t2.full_ver=t1.full_ver WHERE t1.model=? AND t2.public=3 AND "
                                  "t1.fmodel=? ORDER BY t2.id DESC LIMIT 1",
                              f.model, f.fmodel));
      return;
    case Ask::Previous: {
      // The gate's previous version, when the device's model and firmware model have it.
      const Gate& gate = f.gates->at(**f.pub);
      f.previous = firstRow(sqo::Query(db,
                                       "SELECT full_ver FROM " + s.Table("rel_fw") +
                                           " WHERE full_ver=? AND model=? AND fmodel=? LIMIT 1",
                                       gate.prev, f.model, f.fmodel));
      return;
    }
    case Ask::Latest:
      // Here the latest is the release row updated last, whatever its public value, so touching an
      // old release's row can bring it to the front.
      f.latest =
          firstRow(sqo::Query(db,
                              "SELECT r.full_ver FROM " + s.Table("rel_fw") + " r JOIN " + s.Table("pub_fw") +
                                  " p ON r.full_ver=p.full_ver WHERE r.model=? AND r.fmodel=? ORDER BY "
                                  "p.updated DESC LIMIT 1",
                              f.model, f.fmodel));
      return;
    case Ask::TargetParts:
      f.targetParts = partRows(s, plan.target, f.model, f.fmodel);
      return;
    case Ask::Current: {
      zep::Reply current = getFullVer(s, reported);
      // A pair without a full version ends the whole check: the 404 or 400 reply is thrown through
      // checkUpdate, before anything is recorded. By then getFullVer has noted an unknown pair in
      // the table.
      if (current.Code != 200) throw current;
      f.current = current.Data()->get<std::string>();
      return;
    }
    case Ask::Interims: {
      // Set before the query, so that finding no interim version leaves an empty list and not an
      // unanswered question.
      f.interims.emplace();
      sqo::FetchRow(
          sqo::Query(db, "SELECT full_ver FROM " + s.Table("fwver_interim") + " WHERE NOT full_ver IN (?,?)",
                     printed(plan.current), printed(plan.target)),
          [&](const sqo::Record& r) {
            f.interims->push_back(r.Str("full_ver"));
            return true;
          });
      return;
    }
    case Ask::StepParts:
      f.stepParts = partRows(s, plan.step, f.model, f.fmodel);
      return;
  }
}

// The log line of a plan that found nothing to offer.
void logMissing(const State& s, const Plan& plan, const Facts& f) {
  // Called for every finished plan; an outcome not named here is passed over without a line.
  switch (plan.outcome) {
    case Outcome::NoPublicVersion:
      s.Log()("'{{sn}}'不在灰度列表中，但未找到可用的公版", "sn", f.serial);
      break;
    case Outcome::NoVersion:
      s.Log()("试图给'{{sn}}'提供最新版本，但未找到任何版本", "sn", f.serial);
      break;
    case Outcome::NoMcuPart:
      s.Log()("试图给'{{sn}}'提供版本{{fv}}，但未找到匹配{{m}}的MCU版本", "sn", f.serial, "fv", plan.full, "m",
            f.model, "fm", f.fmodel);
      break;
    case Outcome::NoApPart:
      s.Log()("试图给'{{sn}}'提供版本{{fv}}，但未找到匹配的AP版本", "sn", f.serial, "fv", plan.full);
      break;
    default:
      break;
  }
}

// Hands the check to the fleet recorder, when there is one; a full queue drops it (counted there).
void record(const State& s, const Facts& f, const Plan& plan, const std::string& sentSn) {
  FleetRecorder* recorder = s.recorder.get();
  if (recorder == nullptr) return;
  CheckRecord r;
  r.serial = clipped(f.serial, 64);
  r.deviceSerial = clipped(sentSn, 64);
  r.model = clipped(f.model, 64);
  r.fmodel = f.fmodel;  // at most 255 bytes, as a cache path component
  for (const auto& [key, value] : f.reported) r.reported.emplace(key, clipped(value, 32));
  // The full version is known only if the decision had to ask for it, so a check can be recorded
  // without one.
  if (f.current) r.full = clipped(*f.current, 32);
  r.target = clipped(plan.target, 32);
  // Only a step counts as offered; for other outcomes the field is left as it was constructed.
  if (plan.outcome == Outcome::Step) r.offered = clipped(plan.full, 32);
  r.at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  recorder->Enqueue(std::move(r));
}

}  // namespace

Decision checkUpdate(const State& s, const std::string& boardSn, const std::string& fmodel, vela::Prop& reported,
                     const std::string& targetText, const std::string& sentSn) {
  // Built aside and moved over only when every key was accepted, so a refused key leaves the
  // caller's versions untouched. Afterwards the caller's object holds printed versions, which
  // gather hands on to getFullVer.
  vela::Prop normalised;
  for (const auto& [key, value] : reported.Values()) {
    if (key != "app" && key != "mcu" && key != "rom") throw NewReply(400, "未识别的标识'%s'", {key});
    normalised.Set(key, printed(value));
  }
  reported = std::move(normalised);
  // The firmware model names a folder of the image cache.
  RequireComponent("fmodel", fmodel);

  vela::SN sn;
  // Parse yields a true value when it fails.
  if (sn.Parse(boardSn)) throw NewReply(400, "序列号'%s'非法", {boardSn});

  Facts facts;
  // From here on the parsed serial's own text is used for the table lookups, the record and the
  // downloads, not the text that was passed in.
  facts.serial = sn.String();
  facts.model = sn.Model();
  facts.fmodel = fmodel;
  for (const auto& [key, value] : reported.Values()) facts.reported.emplace(key, value);
  // A target named by the device is read as a version, so 2.0 and 2.0.0 are one target.
  facts.target = targetText.empty() ? std::string() : printed(targetText);
  // Fetched once before the loop, so all decisions of this check work from the same gates even if
  // a rollout moves meanwhile. Without rollouts the fact stays unset.
  if (s.rollouts) facts.gates = s.rollouts->Current();

  Plan plan = Decide(facts);
  // Decide sees nothing but the facts and names one missing answer at a time; gather fetches it
  // and the decision starts over. Statements the plan does not need are thus never run, and the
  // loop ends once no question is left.
  while (plan.ask != Ask::Nothing) {
    gather(s, plan, reported, facts);
    plan = Decide(facts);
  }
  logMissing(s, plan, facts);
  // Recorded before the downloads are described, so a failure there does not lose the check.
  // Checks refused by a throw further up are not recorded.
  record(s, facts, plan, sentSn);
  // No images means nothing to install: fwupd answers this with an empty list, updfw with a 404.
  if (!plan.images) return {plan.full, plan.final, std::nullopt};

  // The repository is asked for the master keys of the images to describe once per part type, all at once.
  MasterKeys keys(s, facts.serial);
  keys.Prefetch(PartTypes(*plan.images));
  std::map<std::string, Desc> parts;
  for (const auto& image : *plan.images) {
    // Stored under the image's key, by which partList and the single mode of updfw find it again.
    // The prefetched keys are passed along to each call.
    parts[image.key] = downloadFw(s, image.partType, image.art.model, image.art.fmodel, image.art.ver,
                                  image.imageType, facts.serial, &keys);
  }
  return {plan.full, plan.final, std::move(parts)};
}

namespace {

Json describe(const Desc& d) {
  Json j = Json::object();
  for (const auto& [k, v] : d) j[k] = v;
  return j;
}

// The descriptions for mcu, rom and app, in this order, each when present.
Json partList(const std::map<std::string, Desc>& parts) {
  Json list = Json::array();
  for (const char* key : kImageKeys) {
    if (auto it = parts.find(key); it != parts.end()) list.push_back(describe(it->second));
  }
  return list;
}

zep::Result fwupd(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  vela::Prop reported;
  // Parse returns the error text on failure, which becomes the 400 reply.
  if (auto err = reported.Parse(args.Get<std::string>("ver"), vela::PropFormat::Comma))
    return NewReply(400, *err);
  const std::string sent = Trimmed(args, "sn");
  // The device may send a serial other than its board's. The decision uses the board serial, while
  // the one sent is kept for the record.
  const std::string board = s.BoardSerial(r, sent);
  Decision d = checkUpdate(s, board, Trimmed(args, "fmodel"), reported, Trimmed(args, "target"), sent);
  Json data = Json::object();
  data["full"] = d.full;
  data["final"] = d.final;
  // Always a list, empty when there is no update, so the client need not handle a missing field.
  data["parts"] = d.parts ? partList(*d.parts) : Json::array();
  return zep::Reply::New(200).WithData(std::move(data));
}

zep::Result updfw(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const std::string ver = args.Get<std::string>("ver");
  vela::Prop reported;
  std::string single;  // the chosen image in single mode
  // Two request forms share this endpoint. A ver that parses as a list, such as
  // mcu:1.2.0,app:2.0.0, leaves single empty and is answered with a list. Otherwise ver is one
  // image's version and ftype and vtype say which: ftype=ap, vtype=rom and ver=1.2.0 become a
  // report of rom 1.2.0 alone.
  if (reported.Parse(ver, vela::PropFormat::Comma)) {
    // Starts afresh, so nothing a failed parse may have left behind mixes with the single image.
    reported = vela::Prop();
    const std::string ftype = Trimmed(args, "ftype");
    const std::string vtype = Trimmed(args, "vtype");
    if (ftype == "ap" && (vtype == "app" || vtype == "rom")) {
      single = vtype;
    } else if (ftype == "mcu") {
      single = "mcu";
    } else {
      return NewReply(400, "ftype的值'%s'不合法", {ftype});
    }
    reported.Set(single, ver);
  }
  const std::string sent = Trimmed(args, "sn");
  // The serial is taken as the board's without a lookup. With no firmware model and no target, the
  // decision is left to the device's serial and the versions it reported.
  Decision d = checkUpdate(s, sent, "", reported, "", sent);
  if (single.empty()) {
    if (!d.parts) return NewReply(404, "无更新版本").WithData(Json::array());
    Json list = partList(*d.parts);
    // An update without any describable image is sent as 200 with null data, whereas no update at
    // all is a 404 with an empty list.
    return zep::Reply::New(200).WithData(list.empty() ? Json() : std::move(list));
  }
  // The update may cover other images than the one asked about, so the key is checked before at()
  // reads it. The answer here is a single description, not a list.
  if (!d.parts || !d.parts->count(single)) return NewReply(404, "无更新版本");
  return zep::Reply::New(200).WithData(describe(d.parts->at(single)));
}

}  // namespace

// Only sn is mandatory; the handler passes an absent target or firmware model on as empty text.
std::shared_ptr<zep::API> fwupdAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(
      zep::Handler("GET")
          .WithHelp("获取固件OTA信息")
          .WithParams(zep::NewParam<std::string>("sn").IsRequired().WithHelp("主板或整机序列号"),
                      zep::NewParam<std::string>("ver").WithHelp("当前版本号（mcu:xxx,rom:xxx,app:xxx）"),
                      zep::NewParam<std::string>("target").WithHelp(
                          "需升级到的版本号（若不提供则为公版或该设备的灰度版本）"),
                      zep::NewParam<std::string>("fmodel").WithHelp("固件型号"))
          .WithActions({Bind(s, fwupd)}));
  return api;
}

// Unlike in fwupdAPI, ver is mandatory here. ftype and vtype stay optional because they matter
// only when ver is a single version.
std::shared_ptr<zep::API> updfwAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("获取固件OTA信息")
                  .WithTags({{"status", "obsoleted"}})
                  .WithParams(zep::NewParam<std::string>("sn").IsRequired().WithHelp("主板序列号"),
                              zep::NewParam<std::string>("ftype").WithHelp("固件类型:ap、mcu等"),
                              zep::NewParam<std::string>("vtype").WithHelp(
                                  "版本类型:固件类型为mcu时,版本类型为ota;固件类型为ap时,版本类型为rom、app"),
                              zep::NewParam<std::string>("ver").IsRequired().WithHelp(
                                  "当前版本号（mcu:xxx,rom:xxx,app:xxx）"))
                  .WithActions({Bind(s, updfw)}));
  return api;
}

}  // namespace fwmgr::internal

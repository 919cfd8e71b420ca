// The synchroniser: copies the firmware repository's full versions and their parts into the release and part
// tables, one transaction per pass.
//
// Several processes may share the database (on a multi-primary cluster, too), so a pass runs only in the
// process that holds the lease (sqo::Leases), renewed after each repository call so that a holder that stalls
// past its lease abandons the pass. The holder keeps it from pass to pass; it lapses when the holder dies.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "act/act.h"
#include "fwmgr/internal/state.h"
#include "sqo/lease.h"
#include "sqo/sqo.h"
#include "vela/request.h"
#include "zep/fmt.h"
#include "zep/metrics.h"

namespace fwmgr::internal {

namespace {

using namespace std::chrono_literals;

zep::metrics::Counter gPasses("firmware_sync_passes_total", "Synchroniser passes that completed.");
zep::metrics::Counter gFailures("firmware_sync_failures_total", "Synchroniser passes that failed.");
using nlohmann::json;

constexpr auto kFirstPass = 2s;
constexpr auto kEvery = 60s;
constexpr auto kRepoLimit = 60s;
constexpr const char* kLeaseName = "fw_sync";
// Long enough to outlast a pass between two renewals (a repository call may take up to a minute), short
// enough that another process takes over within a few passes when the holder dies.
constexpr std::chrono::seconds kLeaseLife{150};

struct Ver {
  std::string ver;
  json readme;
  std::string created;
  std::time_t at = 0;
};

struct PartVer {
  std::string ftype;
  std::string ver;
};

// GET base + path with the query; the envelope's data, or the failure as the error.
json httpDo(const std::string& method, const std::string& base, const std::string& path, const vela::Params& query) {
  if (method != "GET" && method != "POST") {
    throw act::Error("method must be GET or POST, given '" + method + "'");
  }
  vela::HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.timeout = kRepoLimit;
  if (method == "GET") {
    if (!query.empty()) req.url += "?" + vela::EncodeForm(query);
  } else {
    req.body = vela::EncodeForm(query);
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  json data;
  auto err = vela::ExecHttpRequest(req, [&](const vela::HttpRequest&, const vela::HttpResponse& resp) {
    if (resp.status != 200) throw act::Error("HTTP/" + resp.statusText);
    json env = zep::ParseJSONOrDiscardedAs<json>(resp.body);
    if (env.is_discarded() || !env.is_object() || !env.contains("code") || !env["code"].is_number_integer()) {
      throw act::Error("repository: the answer is no reply envelope");
    }
    const int code = env["code"].get<int>();
    if (code != 200) throw act::Error("TOLVA/" + std::to_string(code) + " " + env.value("mesg", ""));
    data = env.value("data", json());
  });
  if (err) throw *err;
  return data;
}

// "YYYY-MM-DD hh:mm:ss" in the local zone.
// Only a time the database takes as it is passes: a day past its month's end or a 60th second would fail the
// pass's insert.
std::time_t parseCreated(const std::string& text) {
  std::tm tm{};
  char tail = 0;
  const auto digitsAt = [&](std::size_t from, std::size_t n) {
    return std::all_of(text.begin() + from, text.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool shaped = text.size() == 19 && digitsAt(0, 4) && text[4] == '-' && digitsAt(5, 2) && text[7] == '-' &&
                      digitsAt(8, 2) && text[10] == ' ' && digitsAt(11, 2) && text[13] == ':' && digitsAt(14, 2) &&
                      text[16] == ':' && digitsAt(17, 2);
  int n = shaped ? std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail)
                 : 0;
  const int year = tm.tm_year;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (n != 6 || year < 1000 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > kDays[tm.tm_mon - 1] + (tm.tm_mon == 2 && leap ? 1 : 0) || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    throw act::Error("parsing time \"" + text + "\" as \"2006-01-02 15:04:05\": cannot parse");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Takes or renews the lease; false when another process holds it.
bool takeLease(const State& s) {
  return sqo::Leases(s.Db(), s.Table("fwmgr_lease")).Take(kLeaseName, kLeaseLife);
}

void renewLease(const State& s) {
  act::Assert(takeLease(s), "fwmgr: the synchroniser's lease went to another process");
}

// The failure of body as a text, nothing when it ran through; reported by the caller in its own words.
template <typename F>
std::optional<std::string> failureOf(F&& body) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    return act::ToError(std::current_exception()).message();
  }
}

// Column sizes of the release and part tables: a longer text would fail the pass's writes.
constexpr std::size_t kVersionColumn = 32;
constexpr std::size_t kMemoColumn = 65535;

void fits(const char* column, const std::string& text, std::size_t size) {
  if (text.size() > size) {
    throw act::Error(zep::Sprintf("%s的值长于%d字节", {column, zep::Arg(static_cast<long long>(size))}));
  }
}

// A listed entry left out of the pass.
void skipped(const State& s, const char* what, const json& entry, const std::string& why) {
  constexpr std::size_t kShown = 200;
  std::string shown = entry.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shown.size() > kShown) {
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    shown = shown.substr(0, cut) + "...";
  }
  s.Log()("固件同步跳过了{{what}} {{entry}}: {{why}}", "what", what, "entry", shown, "why", why);
}

void pass(const State& s) {
  const Options& o = s.opts;
  sqo::Tx tx = sqo::Begin(s.Db());
  const std::string& pub = s.Table("pub_fw");

  std::int64_t cursor = 0;
  sqo::Time last;
  if (sqo::Scan(sqo::Query(tx, "SELECT created FROM " + pub + " ORDER BY id DESC limit 1"), last)) {
    cursor = std::chrono::duration_cast<std::chrono::seconds>(last.At().time_since_epoch()).count();
  }
  const std::string upd = std::to_string(cursor);

  json listed = httpDo("GET", o.Licmgr, "/api/fw/version", {{"ver", {""}}, {"tag", {"ver"}}, {"upd", {upd}}});
  renewLease(s);
  // An entry that cannot be mirrored is logged and left out; the pass goes on with the others, so one bad entry
  // never holds back the versions after it.
  std::vector<Ver> vers;
  if (!listed.is_null()) {
    if (!listed.is_array()) throw act::Error("repository: the version listing is no list");
    for (const auto& v : listed) {
      if (auto err = failureOf([&] {
            Ver one{v.at("ver").get<std::string>(), v.value("readme", json::array()),
                    v.at("created").get<std::string>()};
            one.at = parseCreated(one.created);
            fits("ver", one.ver, kVersionColumn);
            fits("ver", vela::ParseVersion(one.ver).String(), kVersionColumn);
            fits("readme", one.readme.dump(), kMemoColumn);
            vers.push_back(std::move(one));
          })) {
        skipped(s, "版本", v, *err);
      }
    }
  }
  std::stable_sort(vers.begin(), vers.end(), [](const Ver& a, const Ver& b) { return a.at < b.at; });

  std::vector<sqo::Fields> releases;
  std::vector<std::vector<sqo::Value>> parts;
  std::set<std::string> seen;  // printed forms listed so far in this pass
  for (const auto& v : vers) {
    const std::string f = vela::ParseVersion(v.ver).String();
    // "2.0" and "2.0.0" are one version: the earlier listed one is taken.
    if (!seen.insert(f).second) {
      skipped(s, "版本", json(v.ver), zep::Sprintf("与已列出的版本%s重复", {f}));
      continue;
    }

    json listedParts = httpDo("GET", o.Licmgr, "/api/fw/version", {{"ver", {f}}, {"tag", {"fw"}}, {"upd", {upd}}});
    renewLease(s);
    // A version with a part that cannot be mirrored is left out whole: a release missing one of its parts
    // would offer devices an incomplete set.
    std::vector<std::vector<sqo::Value>> own;
    auto bad = failureOf([&] {
      if (listedParts.is_null()) return;
      if (!listedParts.is_array()) throw act::Error("repository: the part listing is no list");
      for (const auto& p : listedParts) {
        const PartVer pv{p.at("ftype").get<std::string>(), p.at("ver").get<std::string>()};
        auto art = SplitPartName(pv.ver);
        if (!art) throw act::Error(zep::Sprintf("无效的版本号'%s'", {pv.ver}));
        // Part type, model and firmware model name folders of the image cache.
        if (!OneComponent(pv.ftype) || !OneComponent(art->model) ||
            (!art->fmodel.empty() && !OneComponent(art->fmodel))) {
          throw act::Error(zep::Sprintf("无效的版本号'%s'", {pv.ver}));
        }
        const std::string partVer = vela::ParseVersion(art->ver).String();
        fits("ftype", pv.ftype, kVersionColumn);
        fits("model", art->model, kVersionColumn);
        fits("fmodel", art->fmodel, kVersionColumn);
        fits("ver", partVer, kVersionColumn);
        own.push_back({v.ver, partVer, pv.ftype, art->model, art->fmodel, v.created, partVer, v.created});
      }
    });
    if (bad) {
      skipped(s, "版本", json(v.ver), *bad);
      continue;
    }
    std::int64_t n = 0;
    sqo::Scan(sqo::Query(tx, "SELECT COUNT(*) FROM " + pub + " WHERE full_ver=?", f), n);
    if (n == 0) releases.push_back({{"full_ver", f}, {"public", 0}, {"memo", v.readme.dump()}, {"created", v.created}});
    for (auto& p : own) parts.push_back(std::move(p));
  }
  for (const auto& p : parts) {
    sqo::ExecArgs(tx,
                  "INSERT INTO " + s.Table("rel_fw") +
                      " (full_ver,part_ver,part_type, model,fmodel,created) VALUE (?,?,?,?,?,?) ON DUPLICATE KEY "
                      "UPDATE part_ver=?,created=?",
                  p);
  }
  const std::int64_t n = sqo::InsertRows(tx, pub, releases);
  lum::Log(zep::Sprintf("发现了%d个新版本", {zep::Arg(static_cast<long long>(n))}));
  tx.Done();
}

void run(const std::shared_ptr<const State>& state) {
  const State& s = *state;
  if (s.stopped.WaitFor(kFirstPass)) return;
  for (;;) {
    bool ran = false;
    auto failed = act::Catch([&ran, &s] {
      if (!takeLease(s)) {
        s.Log().Dbg("another process holds the synchroniser's lease; pass skipped");
        return;
      }
      pass(s);
      ran = true;
    });
    if (failed) {
      gFailures.Add();
    } else if (ran) {
      gPasses.Add();
    }
    const int every = s.opts.SyncEvery;
    if (s.stopped.WaitFor(every > 0 ? std::chrono::seconds(every) : kEvery)) return;
  }
}

}  // namespace

std::optional<ArtModel> SplitPartName(const std::string& name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('_', start);
    pieces.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (pieces.size() == 2) return ArtModel{pieces[0], "", pieces[1]};
  if (pieces.size() == 3) return ArtModel{pieces[0], pieces[1], pieces[2]};
  return std::nullopt;
}

void StartSync(std::shared_ptr<const State> s) {
  std::thread([s = std::move(s)] { run(s); }).detach();
}

}  // namespace fwmgr::internal

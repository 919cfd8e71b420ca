// The work of one device update check for cached images, without the service: the board lookup at the ERP
// (one HTTP GET over a kept-open connection, as the service sends it) and the database statements the check
// runs for a device that is neither on the gray list nor current (gray row, public version, the parts of the
// target, the full version of what the device runs, the interim versions, the parts of the step), one HTTP
// handle per thread beside its connection.
//
//   fwupd_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES ERP_URL MODEL RUNS_AP RUNS_MCU [REPO_URL]
// Device DEV i (FWB-00001 ..) must map to board MODEL-2401-<i> at the ERP. With REPO_URL the loop also sends the
// repository's master-key HEAD for each part type (ap, mcu), as the service does before it looks at its cache.
#include <curl/curl.h>

#include <array>
#include <string>

#include "raw_db.h"

namespace {

using rawdb::Fail;
using rawdb::Prepare;
using rawdb::Run;
using rawdb::Text;

constexpr const char* kGray = "SELECT full_ver FROM pub_fw_device WHERE board_sn=?";
constexpr const char* kPublic =
    "SELECT t2.full_ver FROM rel_fw t1 JOIN pub_fw t2 ON t2.full_ver=t1.full_ver WHERE t1.model=? AND "
    "t2.public=3 AND t1.fmodel=? ORDER BY t2.id DESC LIMIT 1";
constexpr const char* kMcuPart =
    "SELECT part_ver FROM rel_fw WHERE part_type='mcu' AND full_ver=? AND model=? and fmodel=?";
constexpr const char* kApPart = "SELECT part_ver FROM rel_fw WHERE full_ver=? AND model='DEFAULT'";
constexpr const char* kFull =
    "SELECT full_ver FROM rel_fw WHERE part_type='ap' AND part_ver=? INTERSECT "
    "SELECT full_ver FROM rel_fw WHERE part_type='mcu' AND part_ver=?";
constexpr const char* kInterims = "SELECT full_ver FROM fwver_interim WHERE NOT full_ver IN (?,?)";

struct Settings {
  std::string erp, model, runsAp, runsMcu, repo;
  int devices = 0;
};

// Major, minor, patch: enough to order the bench's versions.
std::array<long, 3> version(const std::string& s) {
  std::array<long, 3> v{};
  std::sscanf(s.c_str(), "%ld.%ld.%ld", &v[0], &v[1], &v[2]);
  return v;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET (or HEAD) over the handle's kept-open connection; the body, or a failure for any status but 200.
std::string fetch(CURL* h, const std::string& url, bool head) {
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
  if (!head) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) Fail(url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) Fail(url, "HTTP " + std::to_string(status));
  return body;
}

CURL* handle() {
  CURL* h = curl_easy_init();
  if (!h) Fail("curl", "no handle");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 9000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  return h;
}

// The "data" text of the ERP's reply envelope.
std::string envelopeData(const std::string& body) {
  const auto key = body.find("\"data\"");
  const auto open = key == std::string::npos ? key : body.find('"', body.find(':', key));
  const auto close = open == std::string::npos ? open : body.find('"', open + 1);
  if (close == std::string::npos) Fail("erp", "no board serial in " + body);
  return body.substr(open + 1, close - open - 1);
}

// One thread's connection work: its statements and HTTP handles, and one check per call.
class Checker {
 public:
  Checker(const Settings& s, MYSQL* m) : s_(s), erp_(handle()), repo_(handle()) {
    model.set(s.model);
    MYSQL_BIND grayIn[] = {board.bind()}, grayOut[] = {out.bind()};
    MYSQL_BIND publicIn[] = {model.bind(), fmodel.bind()}, publicOut[] = {out.bind()};
    MYSQL_BIND mcuIn[] = {ver.bind(), model.bind(), fmodel.bind()}, mcuOut[] = {mcu.bind()};
    MYSQL_BIND apIn[] = {ver.bind()}, apOut[] = {ap.bind()};
    MYSQL_BIND fullIn[] = {ap.bind(), mcu.bind()}, fullOut[] = {out.bind()};
    MYSQL_BIND interimIn[] = {cur.bind(), target.bind()}, interimOut[] = {out.bind()};
    gray = Prepare(m, kGray, grayIn, grayOut);
    pub = Prepare(m, kPublic, publicIn, publicOut);
    mcuPart = Prepare(m, kMcuPart, mcuIn, mcuOut);
    apPart = Prepare(m, kApPart, apIn, apOut);
    full = Prepare(m, kFull, fullIn, fullOut);
    interims = Prepare(m, kInterims, interimIn, interimOut);
  }
  ~Checker() {
    for (MYSQL_STMT* st : {gray, pub, mcuPart, apPart, full, interims}) mysql_stmt_close(st);
    curl_easy_cleanup(erp_);
    curl_easy_cleanup(repo_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void operator()(long i) {
    const Settings& s = s_;
    char device[32], url[256];
    const int n = static_cast<int>(i % s.devices) + 1;
    std::snprintf(device, sizeof device, "FWB-%05d", n);
    std::snprintf(url, sizeof url, "%s/api/query/partsn?sn=%s", s.erp.c_str(), device);
    const std::string serial = envelopeData(fetch(erp_, url, false));
    char want[64];
    std::snprintf(want, sizeof want, "%s-2401-%05d", s.model.c_str(), n);
    if (serial != want) Fail(device, "board " + serial + ", expected " + want);
    board.set(serial);

    if (Run(gray) != 0) Fail(serial, "on the gray list");
    if (Run(pub) != 1) Fail(serial, "no public version");
    const std::string tgt = out.str();
    std::string apVer, mcuVer;
    if (!parts(tgt, apVer, mcuVer)) Fail(tgt, "parts missing");
    if (apVer == s.runsAp && mcuVer == s.runsMcu) Fail(serial, "already current");

    ap.set(s.runsAp);
    mcu.set(s.runsMcu);
    std::array<long, 3> best{-1, -1, -1};
    std::string runs;
    Run(full, [&] {
      if (version(out.str()) > best) best = version(out.str()), runs = out.str();
    });
    if (runs.empty()) Fail(serial, "no full version for what the device runs");

    // The next step: the nearest interim version between the two, else the target.
    cur.set(runs);
    target.set(tgt);
    const auto from = version(runs), to = version(tgt);
    std::array<long, 3> step = to;
    std::string stepText = tgt;
    Run(interims, [&] {
      const auto v = version(out.str());
      if (v > from && v < to && v < step) step = v, stepText = out.str();
    });
    if (!parts(stepText, apVer, mcuVer)) Fail(stepText, "parts missing");

    if (!s.repo.empty()) {
      for (const char* ftype : {"ap", "mcu"}) {
        std::snprintf(url, sizeof url, "%s/api/fw?ftype=%s&serial=%s", s.repo.c_str(), ftype, serial.c_str());
        fetch(repo_, url, true);
      }
    }
  }

 private:
  // The parts of a full version; false when either is missing.
  bool parts(const std::string& v, std::string& apVer, std::string& mcuVer) {
    ver.set(v);
    if (Run(mcuPart) != 1) return false;
    mcuVer = mcu.str();
    if (Run(apPart) != 1) return false;
    apVer = ap.str();
    return true;
  }

  const Settings& s_;
  CURL* erp_;
  CURL* repo_;
  Text board, model, fmodel, ver, ap, mcu, out, cur, target;
  MYSQL_STMT *gray = nullptr, *pub = nullptr, *mcuPart = nullptr, *apPart = nullptr, *full = nullptr,
             *interims = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 13 && argc != 14) {
    std::fprintf(stderr,
                 "usage: fwupd_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES ERP_URL MODEL RUNS_AP RUNS_MCU "
                 "[REPO_URL]\n");
    return 2;
  }
  const rawdb::Target where(argv + 1);
  const int threads = std::max(1, std::atoi(argv[6]));
  const int seconds = std::max(1, std::atoi(argv[7]));
  Settings s;
  s.devices = std::max(1, std::atoi(argv[8]));
  s.erp = argv[9];
  s.model = argv[10];
  s.runsAp = argv[11];
  s.runsMcu = argv[12];
  if (argc == 14) s.repo = argv[13];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  rawdb::Measure(where, threads, seconds, [&s](MYSQL* m, int) -> rawdb::Operation {
    auto checker = std::make_shared<Checker>(s, m);
    return [checker](long i) { (*checker)(i); };
  });
  curl_global_cleanup();
  return 0;
}

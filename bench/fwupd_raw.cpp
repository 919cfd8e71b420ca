// The work of one device update check for cached images, without the service: the board lookup at the ERP
// (one HTTP GET over a kept-open connection, as the service sends it) and the database statements the check
// runs for a device that is neither on the gray list nor current (gray row, public version, the parts of the
// target, the full version of what the device runs, the interim versions, the parts of the step). Statements
// are prepared once per connection, one connection and one HTTP handle per thread, for a fixed time. Prints
// "<checks per second> <p99 in ms>" so that scripts/bench can put it beside the service's rate.
//
//   fwupd_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES ERP_URL MODEL RUNS_AP RUNS_MCU [REPO_URL]
// Device DEV i (FWB-00001 ..) must map to board MODEL-2401-<i> at the ERP. With REPO_URL the loop also sends the
// repository's master-key HEAD for each of the three images, as the service does before it looks at its cache.
#include <curl/curl.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
  std::string host, user, pass, db, erp, model, runsAp, runsMcu, repo;
  unsigned port = 0;
  int threads = 0, seconds = 0, devices = 0;
};

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "fwupd_raw: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// A text parameter or column over a fixed buffer; the length is read (or written) at each execute.
struct Text {
  char buf[65] = {};
  unsigned long len = 0;
  void set(const std::string& s) {
    len = std::min<unsigned long>(s.size(), sizeof buf);
    std::memcpy(buf, s.data(), len);
  }
  std::string str() const { return std::string(buf, std::min<unsigned long>(len, sizeof buf)); }
  MYSQL_BIND bind() {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf;
    b.buffer_length = sizeof buf;
    b.length = &len;
    return b;
  }
};

MYSQL_STMT* prepare(MYSQL* m, const char* sql, MYSQL_BIND* params, MYSQL_BIND* results) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) fail(sql, mysql_error(m));
  if (mysql_stmt_bind_param(st, params) != 0) fail("bind", mysql_stmt_error(st));
  if (mysql_stmt_bind_result(st, results) != 0) fail("bind result", mysql_stmt_error(st));
  return st;
}

// Executes and reads every row, calling each for every row read.
template <typename F>
int run(MYSQL_STMT* st, F each) {
  if (mysql_stmt_execute(st) != 0) fail("execute", mysql_stmt_error(st));
  int rows = 0;
  while (true) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) fail("fetch", mysql_stmt_error(st));
    ++rows;
    each();
  }
  mysql_stmt_free_result(st);
  return rows;
}

int run(MYSQL_STMT* st) {
  return run(st, [] {});
}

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
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) fail(url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) fail(url, "HTTP " + std::to_string(status));
  return body;
}

CURL* handle() {
  CURL* h = curl_easy_init();
  if (!h) fail("curl", "no handle");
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
  if (close == std::string::npos) fail("erp", "no board serial in " + body);
  return body.substr(open + 1, close - open - 1);
}

void worker(const Settings& s, int index, Clock::time_point end, std::vector<std::uint32_t>& latencies) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(), s.db.c_str(), s.port, nullptr, 0))
    fail("connect", mysql_error(m));
  CURL* erp = handle();
  CURL* repo = handle();

  Text board, model, fmodel, ver, ap, mcu, out, cur, target;
  model.set(s.model);
  MYSQL_BIND grayIn[] = {board.bind()}, grayOut[] = {out.bind()};
  MYSQL_BIND publicIn[] = {model.bind(), fmodel.bind()}, publicOut[] = {out.bind()};
  MYSQL_BIND mcuIn[] = {ver.bind(), model.bind(), fmodel.bind()}, mcuOut[] = {mcu.bind()};
  MYSQL_BIND apIn[] = {ver.bind()}, apOut[] = {ap.bind()};
  MYSQL_BIND fullIn[] = {ap.bind(), mcu.bind()}, fullOut[] = {out.bind()};
  MYSQL_BIND interimIn[] = {cur.bind(), target.bind()}, interimOut[] = {out.bind()};
  MYSQL_STMT* gray = prepare(m, kGray, grayIn, grayOut);
  MYSQL_STMT* pub = prepare(m, kPublic, publicIn, publicOut);
  MYSQL_STMT* mcuPart = prepare(m, kMcuPart, mcuIn, mcuOut);
  MYSQL_STMT* apPart = prepare(m, kApPart, apIn, apOut);
  MYSQL_STMT* full = prepare(m, kFull, fullIn, fullOut);
  MYSQL_STMT* interims = prepare(m, kInterims, interimIn, interimOut);

  // The parts of a full version; false when either is missing.
  auto parts = [&](const std::string& v, std::string& apVer, std::string& mcuVer) {
    ver.set(v);
    if (run(mcuPart) != 1) return false;
    mcuVer = mcu.str();
    if (run(apPart) != 1) return false;
    apVer = ap.str();
    return true;
  };

  char device[32], url[256];
  for (int i = index;; i += s.threads) {
    const auto start = Clock::now();
    if (start >= end) break;
    const int n = i % s.devices + 1;
    std::snprintf(device, sizeof device, "FWB-%05d", n);
    std::snprintf(url, sizeof url, "%s/api/query/partsn?sn=%s", s.erp.c_str(), device);
    const std::string serial = envelopeData(fetch(erp, url, false));
    char want[64];
    std::snprintf(want, sizeof want, "%s-2401-%05d", s.model.c_str(), n);
    if (serial != want) fail(device, "board " + serial + ", expected " + want);
    board.set(serial);

    if (run(gray) != 0) fail(serial, "on the gray list");
    if (run(pub) != 1) fail(serial, "no public version");
    const std::string tgt = out.str();
    std::string apVer, mcuVer;
    if (!parts(tgt, apVer, mcuVer)) fail(tgt, "parts missing");
    if (apVer == s.runsAp && mcuVer == s.runsMcu) fail(serial, "already current");

    ap.set(s.runsAp);
    mcu.set(s.runsMcu);
    std::array<long, 3> best{-1, -1, -1};
    std::string runs;
    run(full, [&] {
      if (version(out.str()) > best) best = version(out.str()), runs = out.str();
    });
    if (runs.empty()) fail(serial, "no full version for what the device runs");

    // The next step: the nearest interim version between the two, else the target.
    cur.set(runs);
    target.set(tgt);
    const auto from = version(runs), to = version(tgt);
    std::array<long, 3> step = to;
    std::string stepText = tgt;
    run(interims, [&] {
      const auto v = version(out.str());
      if (v > from && v < to && v < step) step = v, stepText = out.str();
    });
    if (!parts(stepText, apVer, mcuVer)) fail(stepText, "parts missing");

    if (!s.repo.empty()) {
      for (const char* ftype : {"ap", "ap", "mcu"}) {
        std::snprintf(url, sizeof url, "%s/api/fw?ftype=%s&serial=%s", s.repo.c_str(), ftype, serial.c_str());
        fetch(repo, url, true);
      }
    }
    latencies.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  for (MYSQL_STMT* st : {gray, pub, mcuPart, apPart, full, interims}) mysql_stmt_close(st);
  curl_easy_cleanup(erp);
  curl_easy_cleanup(repo);
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 13 && argc != 14) {
    std::fprintf(stderr,
                 "usage: fwupd_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES ERP_URL MODEL RUNS_AP RUNS_MCU "
                 "[REPO_URL]\n");
    return 2;
  }
  Settings s;
  s.host = argv[1];
  s.port = static_cast<unsigned>(std::atoi(argv[2]));
  s.user = argv[3];
  s.pass = argv[4];
  s.db = argv[5];
  s.threads = std::max(1, std::atoi(argv[6]));
  s.seconds = std::max(1, std::atoi(argv[7]));
  s.devices = std::max(1, std::atoi(argv[8]));
  s.erp = argv[9];
  s.model = argv[10];
  s.runsAp = argv[11];
  s.runsMcu = argv[12];
  if (argc == 14) s.repo = argv[13];
  mysql_library_init(0, nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::vector<std::uint32_t>> latencies(s.threads);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(s.seconds);
  for (int t = 0; t < s.threads; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      worker(s, t, end, latencies[t]);
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) fail("run", "no check finished");
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  std::printf("%.0f %.3f\n", all.size() / elapsed, p99);
  curl_global_cleanup();
  mysql_library_end();
  return 0;
}

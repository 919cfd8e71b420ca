// Firmware repository stand-in: version and part listings for the synchroniser, the master-key HEAD and
// file downloads for the download proxy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "peer.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

struct Part {
  std::string ftype;
  std::string ver;
  json rtype;
};

struct Version {
  std::string ver;
  json readme;
  std::size_t readmeDepth = 0;  // > 0: the readme is sent as arrays nested this deep instead
  std::string created;
  std::int64_t createdAt = -1;  // -1 when "created" is not a valid time: always listed
  std::vector<Part> parts;
};

struct File {
  std::string ftype;
  std::string vtype;
  std::string ver;
  std::string mk;  // empty: for every master key
  std::string name;
  std::string content;
  // Answer faults: only this many bytes of the body are sent, then the connection is dropped (the header still
  // gives the whole length); with hold, the answer first waits for /debug/release after those bytes.
  std::size_t cut = std::string::npos;
  bool hold = false;
};

struct Data {
  std::map<std::string, std::string> masterKeys;  // serial -> key
  std::vector<Version> versions;
  std::vector<File> files;
};

// "YYYY-MM-DD hh:mm:ss" in the local zone, as the service reads the times back.
std::int64_t parseCreated(const std::string& text) {
  std::tm tm{};
  char tail = 0;
  // The final %c catches trailing text: an exact time fills six fields, one with anything after it
  // fills seven, and both seven and fewer than six are refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return -1;
  }
  // The tm structure counts years from 1900 and months from 0, so 2024-03 becomes year 124 and
  // month 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving applied at that time; 0 would
  // shift summer times by the offset in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Generated file content: byte i is i mod 251, so a test can rebuild it.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The values run 0 to 250 and start again, so byte 250 is 250 and byte 251 is 0.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

Data parse(const json& s) {
  Data d;
  if (s.is_null()) return d;
  d.masterKeys = s.value("master_keys", std::map<std::string, std::string>{});
  for (const auto& v : s.value("versions", json::array())) {
    Version ver;
    ver.ver = v.at("ver").get<std::string>();
    ver.readme = v.value("readme", json::array());
    ver.readmeDepth = v.value("readme_depth", std::size_t{0});
    ver.created = v.value("created", "");
    ver.createdAt = parseCreated(ver.created);
    for (const auto& p : v.value("parts", json::array())) {
      ver.parts.push_back({p.at("ftype").get<std::string>(), p.at("ver").get<std::string>(),
                           p.value("rtype", json::array())});
    }
    d.versions.push_back(std::move(ver));
  }
  for (const auto& f : s.value("files", json::array())) {
    File file{f.at("ftype").get<std::string>(), f.at("vtype").get<std::string>(),
              f.at("ver").get<std::string>(),   f.value("mk", ""),
              f.at("name").get<std::string>(),  ""};
    act::Assert(f.contains("content") != f.contains("size"),
                "fwrepo: file '" + file.name + "' needs exactly one of 'content' and 'size'");
    file.content =
        f.contains("content") ? f["content"].get<std::string>() : pattern(f["size"].get<std::size_t>());
    if (f.contains("cut")) file.cut = f["cut"].get<std::size_t>();
    file.hold = f.value("hold", false);
    act::Assert(!file.hold || file.cut < file.content.size(),
                "fwrepo: file '" + file.name + "' holds only with a 'cut' shorter than its content");
    d.files.push_back(std::move(file));
  }
  return d;
}

// Stands for a readme sent nested readme_depth deep.
constexpr const char* kDeepMark = "@@deep readme@@";

class FwRepo : public Peer {
 public:
  FwRepo() : Peer("fwrepo") {
    Route("GET", "/api/fw/version", [this](Call& c) { versions(c); });
    Route("HEAD", "/api/fw", [this](Call& c) { masterKey(c); });
    Route("GET", "/api/fw", [this](Call& c) { download(c); });
    Route("POST", "/debug/release", [this](Call& c) { release(c); });
  }

  void Load(const json& section) override {
    Data d = parse(section);
    const bool holds = std::any_of(d.files.begin(), d.files.end(), [](const File& f) { return f.hold; });
    std::unique_lock lock(dataMu_);
    data_ = std::move(d);
    holds_ = holds;
  }

 protected:
  void Reset() override {
    std::lock_guard lock(releaseMu_);
    released_ = false;
  }
  // A held download waits on a worker, never on the I/O thread.
  bool MayWait(const zep::Request& r) const override { return holds_.load() && r.path == "/api/fw"; }

 private:
  // Lets held downloads go on (and later ones not wait) until the next /debug/reset.
  void release(Call& c) {
    {
      std::lock_guard lock(releaseMu_);
      released_ = true;
    }
    releaseCv_.notify_all();
    Ok(c, nullptr);
  }

  void waitRelease() {
    std::unique_lock lock(releaseMu_);
    releaseCv_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
  }

  void versions(Call& c) {
    std::string tag = c.Get("tag");
    std::int64_t upd = 0;
    try {
      std::size_t used = 0;
      upd = std::stoll(c.Get("upd"), &used);
      if (used != c.Get("upd").size()) throw std::invalid_argument("upd");
    } catch (const std::exception&) {
      return Fail(c, 400, "invalid upd '" + c.Get("upd") + "'");
    }
    std::shared_lock lock(dataMu_);
    if (tag == "ver") {
      // Versions created at or after the cursor; the newest known one comes again, which the caller
      // tolerates.
      json list = json::array();
      std::size_t deep = 0;
      for (const auto& v : data_.versions) {
        if (v.createdAt < 0 || v.createdAt >= upd) {
          list.push_back({{"ver", v.ver},
                          {"readme", v.readmeDepth ? json(kDeepMark) : v.readme},
                          {"created", v.created}});
          deep = std::max(deep, v.readmeDepth);
        }
      }
      if (deep == 0) return Ok(c, list);
      // Nesting that deep cannot go through the JSON writer here either: the text is put in by hand.
      std::string body = json{{"code", 200}, {"data", list}, {"service", "devpeers"}}.dump();
      const std::string mark = json(kDeepMark).dump();
      const std::string nested = std::string(deep, '[') + std::string(deep, ']');
      for (std::size_t at; (at = body.find(mark)) != std::string::npos;)
        body.replace(at, mark.size(), nested);
      c.code = 200;
      c.w.Header().Set("Content-Type", "application/json");
      c.w.WriteHeader(200);
      c.w.Write(body);
      return;
    }
    if (tag == "fw") {
      std::string ver = c.Get("ver");
      auto v = std::find_if(data_.versions.begin(), data_.versions.end(),
                            [&](const Version& x) { return x.ver == ver; });
      if (v == data_.versions.end()) return Fail(c, 404, "版本'" + ver + "'不存在");
      json list = json::array();
      for (const auto& p : v->parts) list.push_back({{"ftype", p.ftype}, {"ver", p.ver}, {"rtype", p.rtype}});
      return Ok(c, list);
    }
    Fail(c, 400, "invalid tag '" + tag + "'");
  }

  // The caller must hold dataMu_. An unknown serial gives an empty string, which both callers
  // treat as having no master key.
  std::string keyOf(const std::string& serial) const {
    auto it = data_.masterKeys.find(serial);
    return it == data_.masterKeys.end() ? std::string() : it->second;
  }

  void masterKey(Call& c) {
    if (c.Get("ftype").empty()) return zep::Error(c.w, "missing ftype", 400);
    std::shared_lock lock(dataMu_);
    std::string key = keyOf(c.Get("serial"));
    // A serial without a key still gets status 200; the absent header is what tells the caller
    // there is none.
    if (!key.empty()) c.w.Header().Set("X-MasterKey", key);
    c.w.WriteHeader(200);
  }

  void download(Call& c) {
    std::string ftype = c.Get("ftype"), vtype = c.Get("vtype"), ver = c.Get("ver");
    if (ftype.empty() || vtype.empty() || ver.empty())
      return zep::Error(c.w, "missing ftype, vtype or ver", 400);
    std::shared_lock lock(dataMu_);
    std::string key = keyOf(c.Get("serial"));
    const File* found = nullptr;
    for (const auto& f : data_.files) {
      if (f.ftype != ftype || f.vtype != vtype || f.ver != ver) continue;
      if (!key.empty() && f.mk == key) {
        found = &f;  // the master key's own build wins
        break;
      }
      if (f.mk.empty() && found == nullptr) found = &f;
    }
    if (found == nullptr)
      return zep::Error(c.w, "firmware " + ftype + "/" + vtype + " " + ver + " not found", 404);
    const File file = *found;
    lock.unlock();  // a held answer must not keep /debug/load waiting
    c.w.Header().Set("Content-Type", "application/octet-stream");
    c.w.Header().Set("Content-Length", std::to_string(file.content.size()));
    c.w.Header().Set("X-FileName", file.name);
    c.w.Header().Set("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
    c.w.WriteHeader(200);
    if (file.cut >= file.content.size()) return c.w.Write(file.content);
    // Fewer bytes than the length given: the server drops the connection after them.
    Bump("cut");
    c.w.Write(std::string_view(file.content).substr(0, file.cut));
    c.w.Flush();
    if (file.hold) waitRelease();
  }

  mutable std::shared_mutex dataMu_;
  Data data_;
  std::atomic<bool> holds_{false};
  std::mutex releaseMu_;
  std::condition_variable releaseCv_;
  bool released_ = false;
};

}  // namespace

std::unique_ptr<Peer> MakeFwRepo() {
  return std::make_unique<FwRepo>();
}

}  // namespace devpeers

// ERP stand-in: machine login that answers with a sealed access token, token check, board serials,
// the distributor of a device and the distributor search. Serials listed under "faults" misbehave on purpose.
#include <ctime>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "peer.h"
#include "seal.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

struct Client {
  std::uint64_t id = 0;
  std::string apiKey;
  std::string apiSecret;
  std::string totpSecret;
};

// Both fields default to zero, which means no fault. They combine: status 503 with sleep 2 waits
// two seconds and then answers 503, while sleep 2 alone delays the normal answer.
struct SerialFault {
  int status = 0;  // HTTP status instead of an answer
  int sleep = 0;   // seconds before answering
};

struct Distributor {
  std::int64_t id = 0;
  std::string name;
};

struct Data {
  std::vector<Client> clients;
  std::map<std::string, std::string> boards;    // device serial -> board serial
  std::map<std::string, std::int64_t> devices;  // device serial -> distributor id
  std::vector<Distributor> distributors;
  std::map<std::string, SerialFault> faults;  // by device serial
};

// How later logins seal their token: steps away from the clock, a fixed clock, a broken token.
struct SealMode {
  int skew = 0;
  std::int64_t at = 0;  // 0: the clock
  bool tamper = false;
};

// A null section gives empty data, and so does each list or map that is absent. A client or
// distributor lacking a required field throws from at(), so the caller never receives a
// half-filled Data.
Data parse(const json& s) {
  Data d;
  if (s.is_null()) return d;
  for (const auto& c : s.value("clients", json::array())) {
    Client client{c.at("id").get<std::uint64_t>(), c.at("api_key").get<std::string>(),
                  c.at("api_secret").get<std::string>(), c.at("totp_secret").get<std::string>()};
    // A client whose secrets cannot seal would only fail at its first login; refuse the data instead.
    Seal("check", client.apiSecret, client.totpSecret, 0);
    d.clients.push_back(std::move(client));
  }
  d.boards = s.value("boards", std::map<std::string, std::string>{});
  d.devices = s.value("devices", std::map<std::string, std::int64_t>{});
  for (const auto& x : s.value("distributors", json::array())) {
    d.distributors.push_back({x.at("id").get<std::int64_t>(), x.at("name").get<std::string>()});
  }
  // Kept in a named variable because items() only refers to the object; iterating over a temporary
  // would leave the loop reading a destroyed value.
  const json faults = s.value("faults", json::object());
  for (const auto& [sn, f] : faults.items()) {
    d.faults[sn] = {f.value("status", 0), f.value("sleep", 0)};
  }
  return d;
}

// Case-insensitive for ASCII letters; other bytes (Chinese names) compare as they are.
bool containsFold(std::string_view hay, std::string_view needle) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 become where char is signed.
  auto fold = [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); };
  // An empty needle matches at the start of any non-empty text, so a search without a name lists
  // every distributor whose name is not empty.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != hay.end();
}

class Erp : public Peer {
 public:
  Erp() : Peer("erp") {
    Route("POST", "/api/um/login", [this](Call& c) { login(c); });
    Route("GET", "/api/um/token/verify", [this](Call& c) { verify(c); });
    Route("GET", "/api/query/partsn", [this](Call& c) { boardSerial(c); });
    Route("GET", "/api/distributor/device", [this](Call& c) { deviceDistributor(c); });
    Route("GET", "/api/distributor", [this](Call& c) { distributors(c); });
    Route("POST", "/debug/expire", [this](Call& c) {
      std::unique_lock lock(dataMu_);
      // Counted before the clear, since the answer reports how many tokens were dropped.
      std::size_t n = tokens_.size();
      tokens_.clear();
      Ok(c, n);
    });
    Route("POST", "/debug/seal", [this](Call& c) { sealMode(c); });
  }

  // Parsing runs before the lock is taken, so a section that throws leaves the earlier data and
  // tokens in place. Tokens go with the old data because they hold client ids from it. The seal
  // mode survives a load.
  void Load(const json& section) override {
    Data d = parse(section);
    std::unique_lock lock(dataMu_);
    data_ = std::move(d);
    tokens_.clear();
  }

 private:
  // Returns to the state after a load: no tokens and normal sealing. The loaded data stays.
  void Reset() override {
    std::unique_lock lock(dataMu_);
    tokens_.clear();
    seal_ = SealMode{};
  }

  void login(Call& c) {
    if (c.Get("realm") != "erp") return Fail(c, 403, "invalid realm '" + c.Get("realm") + "'");
    std::string key = c.Get("apikey");
    if (key.empty()) return Fail(c, 400, "missing apikey");
    // Exclusive from here on, because the login adds to tokens_. The lock also keeps the client
    // iterator valid until the answer is built, as Load replaces the vector it points into.
    std::unique_lock lock(dataMu_);
    auto client = std::find_if(data_.clients.begin(), data_.clients.end(),
                               [&](const Client& x) { return x.apiKey == key; });
    if (client == data_.clients.end()) return Fail(c, 401, "invalid apikey");
    std::string token = "erp-" + RandomHex(16);
    // The skew is added to whichever time is chosen, in steps of 30 seconds. With at 1000 and skew
    // -2 the token is sealed for 1000 - 60 = 940; with at 0 the same skew gives a minute before
    // the clock.
    std::int64_t now = seal_.at != 0 ? seal_.at : static_cast<std::int64_t>(std::time(nullptr));
    std::string sealed =
        Seal(token, client->apiSecret, client->totpSecret, now + 30 * std::int64_t{seal_.skew}, seal_.tamper);
    // The map is keyed by the plain token while the answer carries the sealed one, so a caller has
    // to open the seal before its "t" parameter can match. Earlier tokens of the same client stay
    // live.
    tokens_[token] = client->id;
    Bump("logins");
    Ok(c, json{{"id", client->id}, {"token", sealed}});
  }

  // Client id of a live access token; false (and a 401 answered) otherwise.
  bool authorised(Call& c, std::uint64_t& id) const {
    auto it = tokens_.find(c.Get("t"));
    if (it == tokens_.end()) {
      Fail(c, 401, "token expired");
      return false;
    }
    id = it->second;
    return true;
  }

  void verify(Call& c) {
    std::shared_lock lock(dataMu_);
    std::uint64_t id = 0;
    if (!authorised(c, id)) return;
    Ok(c, json{{"id", id}});
  }

  // Applies the serial's fault; true when it answered the request.
  bool serialFault(Call& c, const std::string& sn) {
    SerialFault f;
    {
      std::shared_lock lock(dataMu_);
      auto it = data_.faults.find(sn);
      if (it == data_.faults.end()) return false;
      // Copied so that the pause runs without the lock; otherwise a sleeping serial would hold up
      // logins and loads for its whole delay.
      f = it->second;
    }
    Pause(f.sleep);
    if (f.status == 0) return false;
    zep::Error(c.w, std::string(zep::StatusText(f.status)), f.status);
    return true;
  }

  void boardSerial(Call& c) {
    std::string sn = c.Get("sn");
    if (sn.empty()) return Fail(c, 400, "missing sn");
    if (serialFault(c, sn)) return;
    // Locked only after the fault step, so the lookup sees the data as it stands after any pause.
    std::shared_lock lock(dataMu_);
    auto it = data_.boards.find(sn);
    if (it == data_.boards.end()) return Fail(c, 404, "设备'" + sn + "'不存在");
    Ok(c, it->second);
  }

  void deviceDistributor(Call& c) {
    std::string sn = c.Get("sn");
    {
      std::shared_lock lock(dataMu_);
      std::uint64_t id = 0;
      if (!authorised(c, id)) return;
    }
    if (sn.empty()) return Fail(c, 400, "missing sn");
    if (serialFault(c, sn)) return;
    std::shared_lock lock(dataMu_);
    auto it = data_.devices.find(sn);
    if (it == data_.devices.end()) return Fail(c, 404, "设备'" + sn + "'未售出");
    Ok(c, it->second);
  }

  void distributors(Call& c) {
    std::shared_lock lock(dataMu_);
    std::uint64_t id = 0;
    if (!authorised(c, id)) return;
    std::string name = c.Get("name");
    json list = json::array();
    for (const auto& d : data_.distributors) {
      if (containsFold(d.name, name)) list.push_back({{"id", d.id}, {"name", d.name}});
    }
    Ok(c, list);
  }

  // Replaces the whole mode, so parameters left out return to their defaults and a call with none
  // restores normal sealing. Tokens already issued are unaffected.
  void sealMode(Call& c) {
    SealMode m;
    try {
      m.skew = std::stoi(c.Get("skew").empty() ? "0" : c.Get("skew"));
      m.at = std::stoll(c.Get("at").empty() ? "0" : c.Get("at"));
    } catch (const std::exception&) {
      return Fail(c, 400, "invalid 'skew' or 'at'");
    }
    m.tamper = c.Get("tamper") == "1" || c.Get("tamper") == "true";
    std::unique_lock lock(dataMu_);
    seal_ = m;
    Ok(c, json{{"skew", m.skew}, {"at", m.at}, {"tamper", m.tamper}});
  }

  // Guards data_, seal_ and tokens_. Lookups share it; login, loads, resets and the debug routes
  // that change state take it exclusively.
  mutable std::shared_mutex dataMu_;
  Data data_;
  SealMode seal_;
  std::unordered_map<std::string, std::uint64_t> tokens_;  // live access token -> client id
};

}  // namespace

std::unique_ptr<Peer> MakeErp() {
  return std::make_unique<Erp>();
}

}  // namespace devpeers

// API-log collector stand-in: accepts batches of call records at /api/submit and keeps the latest records
// for tests to read at /debug/records.
#include <deque>

#include <nlohmann/json.hpp>

#include "peer.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeep = 10000;

class ApiLog : public Peer {
 public:
  ApiLog() : Peer("apilog") {
    Route("POST", "/api/submit", [this](Call& c) { submit(c); });
    Route("GET", "/debug/records", [this](Call& c) {
      std::lock_guard lock(recordsMu_);
      Ok(c, json(records_));
    });
  }

  void Load(const json&) override {}

 private:
  void Reset() override {
    std::lock_guard lock(recordsMu_);
    records_.clear();
  }

  void submit(Call& c) {
    json batch = json::parse(c.req.body, nullptr, false);
    if (!batch.is_array()) return Fail(c, 400, "batch must be a JSON array of call records");
    for (const auto& rec : batch) {
      if (!rec.is_object()) return Fail(c, 400, "batch must be a JSON array of call records");
    }
    {
      std::lock_guard lock(recordsMu_);
      for (auto& rec : batch) records_.push_back(std::move(rec));
      while (records_.size() > kKeep) records_.pop_front();
    }
    Bump("batches");
    Bump("records", static_cast<std::int64_t>(batch.size()));
    Ok(c, json{{"accepted", batch.size()}});
  }

  std::mutex recordsMu_;
  std::deque<json> records_;
};

}  // namespace

std::unique_ptr<Peer> MakeApiLog() {
  return std::make_unique<ApiLog>();
}

}  // namespace devpeers

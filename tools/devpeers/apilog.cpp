// API-log collector stand-in: accepts batches of call records at /api/submit and keeps the latest records
// for tests to read at /debug/records.
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "peer.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeep = 10000;

// Checks that a batch is a JSON array of objects and counts them, without building the records: the collector
// shares the benchmark's cores with the service, so it must not cost more than a collector elsewhere would.
class BatchCheck : public nlohmann::json_sax<json> {
 public:
  std::size_t records = 0;

  bool null() override { return inside(); }
  bool boolean(bool) override { return inside(); }
  bool number_integer(number_integer_t) override { return inside(); }
  bool number_unsigned(number_unsigned_t) override { return inside(); }
  bool number_float(number_float_t, const string_t&) override { return inside(); }
  bool string(string_t&) override { return inside(); }
  bool binary(binary_t&) override { return inside(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) ++records;
    ++depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override {
    if (depth_ == 1) return false;  // an element that is not an object
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar is fine within a record, not as the batch or as one of its elements.
  bool inside() const { return depth_ > 1; }
  int depth_ = 0;
};

class ApiLog : public Peer {
 public:
  ApiLog() : Peer("apilog") {
    Route("POST", "/api/submit", [this](Call& c) { submit(c); });
    Route("GET", "/debug/records", [this](Call& c) { Ok(c, latest()); });
  }

  void Load(const json&) override {}

 private:
  void Reset() override {
    std::lock_guard lock(batchesMu_);
    batches_.clear();
    kept_ = 0;
  }

  void submit(Call& c) {
    BatchCheck check;
    if (!json::sax_parse(c.req.body, &check))
      return Fail(c, 400, "batch must be a JSON array of call records");
    {
      // Batches are kept as they came and parsed only when a test reads them.
      std::lock_guard lock(batchesMu_);
      batches_.emplace_back(c.req.body, check.records);
      kept_ += check.records;
      while (!batches_.empty() && kept_ - batches_.front().second >= kKeep) {
        kept_ -= batches_.front().second;
        batches_.pop_front();
      }
    }
    Bump("batches");
    Bump("records", static_cast<std::int64_t>(check.records));
    Ok(c, json{{"accepted", check.records}});
  }

  // The latest kKeep records, oldest first.
  json latest() {
    std::lock_guard lock(batchesMu_);
    json out = json::array();
    std::size_t skip = kept_ > kKeep ? kept_ - kKeep : 0;
    for (const auto& [text, count] : batches_) {
      for (auto& rec : json::parse(text)) {
        if (skip > 0) {
          --skip;
          continue;
        }
        out.push_back(std::move(rec));
      }
    }
    return out;
  }

  std::mutex batchesMu_;
  std::deque<std::pair<std::string, std::size_t>> batches_;
  std::size_t kept_ = 0;  // records in batches_
};

}  // namespace

std::unique_ptr<Peer> MakeApiLog() {
  return std::make_unique<ApiLog>();
}

}  // namespace devpeers

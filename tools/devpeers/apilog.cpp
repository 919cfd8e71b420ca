// API-log collector stand-in: accepts batches of call records at /api/submit and keeps the latest records
// for tests to read at /debug/records.
#include <cctype>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "peer.h"
#include "base/utf8.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeep = 10000;

// Checks that a batch is well-formed JSON, an array of objects, and counts them, without building anything:
// the collector shares the benchmark's cores with the service, so it must not cost more than a collector
// elsewhere would. A general parser spent about as much on each record as the service spends logging it.
class BatchCheck {
 public:
  // The number of records, or -1 when the text is no batch.
  static long Count(std::string_view text) {
    BatchCheck c(text);
    c.space();
    if (!c.eat('[')) return -1;
    long records = 0;
    c.space();
    if (!c.eat(']')) {
      do {
        c.space();
        if (c.peek() != '{' || !c.value(0)) return -1;
        ++records;
        c.space();
      } while (c.eat(','));
      if (!c.eat(']')) return -1;
    }
    c.space();
    return c.at_ == c.end_ ? records : -1;
  }

 private:
  explicit BatchCheck(std::string_view t) : at_(t.data()), end_(t.data() + t.size()) {}

  static constexpr int kMaxDepth = 64;

  char peek() const { return at_ < end_ ? *at_ : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool container(int depth, char close, bool keys) {
    ++at_;
    space();
    if (eat(close)) return true;
    do {
      space();
      if (keys) {
        if (!string()) return false;
        space();
        if (!eat(':')) return false;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
    } while (eat(','));
    return eat(close);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    const char* from = at_;
    while (at_ < end_ && digit(*at_)) ++at_;
    return at_ > from;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
      if (digit(peek())) return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A string with its escapes and its UTF-8 checked.
  bool string() {
    if (!eat('"')) return false;
    while (at_ < end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ == end_) return false;
        const char e = *at_++;
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++at_) {
            if (at_ == end_ || !std::isxdigit(static_cast<unsigned char>(*at_))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      } else if (c < 0x80) {
        ++at_;
      } else {
        // A UTF-8 sequence: no overlong form, no surrogate, nothing above U+10FFFF.
        const std::size_t n = base::RuneLen(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
        if (n == 0) return false;
        at_ += n;
      }
    }
    return false;
  }

  const char* at_;
  const char* end_;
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
    const long records = BatchCheck::Count(c.req.body);
    if (records < 0) return Fail(c, 400, "batch must be a JSON array of call records");
    {
      // Batches are kept as they came and parsed only when a test reads them.
      std::lock_guard lock(batchesMu_);
      batches_.emplace_back(c.req.body, records);
      kept_ += records;
      while (!batches_.empty() && kept_ - batches_.front().second >= kKeep) {
        kept_ -= batches_.front().second;
        batches_.pop_front();
      }
    }
    Bump("batches");
    Bump("records", records);
    Ok(c, json{{"accepted", records}});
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

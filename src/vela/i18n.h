// Console texts kept in a database table of messages (one row per tag and language) so that operators can
// translate or reword them without a new build; the request's language; and the localiser that turns a tag
// and its arguments into text through a cache with a sliding one-hour life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "act/act.h"
#include "zep/fmt.h"

namespace sqo {
class DB;
}
namespace zep {
struct Request;
}

namespace vela {

// Built-in rows, stored under "zh-Hans" after the caller's catalogue.
extern const std::vector<std::pair<std::string, std::string>> kBuiltinMessages;

// Remembers the handle and table for all later lookups, creates the table and seeds it: the catalogue under
// defaultLang, then the built-in rows, every row as a default (def = 1) and with INSERT IGNORE, so that an
// operator's edits survive restarts. A failure is logged and returned.
std::optional<act::Error> InitI18N(std::shared_ptr<sqo::DB> db, const std::string& table,
                                   const std::string& defaultLang,
                                   const std::map<std::string, std::string>& catalogue);

// The language of a request ("zh-Hans", "zh-Hant", "en" or "zh"): its preference text is the query parameter
// named like the message table, else the cookie of that name, else Accept-Language.
std::string RequestLang(const zep::Request& r);
// The language for a preference text read as an Accept-Language list.
std::string RequestLang(std::string_view preference);

// Tag (and arguments) to text in one language. Made per request; lookups never fail: a tag without a row
// gives the tag. When the table cannot be read (or the database is known not to answer, which is not
// waited for), the text comes from what the process holds: the cached text even past its life, else the
// built-in default text (the catalogue given to InitI18N and the built-in rows), else "l10n:" and the tag.
class Localiser {
 public:
  explicit Localiser(std::string lang) : lang_(std::move(lang)) {}
  const std::string& Lang() const { return lang_; }

  std::string Text(std::string_view tag, std::span<const zep::Arg> args = {}) const;
  template <typename... A>
  std::string operator()(std::string_view tag, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return Text(tag);
    } else {
      const zep::Arg v[] = {zep::Arg(args)...};
      return Text(tag, v);
    }
  }

 private:
  std::string lang_;
};

Localiser L10N(const zep::Request& r);
Localiser L10N(std::string_view preference);

// Key to text with a time to live counted from the last hit. Misses are loaded by the caller's loader outside
// the lock, so a slow database never blocks other lookups; concurrent misses of one key may each load. A
// failed load is remembered for failedLife, so that lookups of that key meanwhile do not load again.
class TextCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Loader = std::function<std::optional<std::string>(const std::string& key)>;

  // loadWait zero: a load runs on the caller's thread. Otherwise a load runs on a thread of its own and the
  // caller waits for it at most that long; one load per key runs at a time, at most maxLoads at once.
  explicit TextCache(Clock::duration ttl, std::function<Clock::time_point()> now = Clock::now,
                     Clock::duration failedLife = Clock::duration::zero(),
                     Clock::duration loadWait = Clock::duration::zero(), std::size_t maxLoads = 8)
      : ttl_(ttl), failed_life_(failedLife), load_wait_(loadWait), max_loads_(maxLoads), now_(std::move(now)) {}
  // Waits for the loads still running, which write into the cache.
  ~TextCache();
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The cached text (its life extended), else the loader's text (then stored). When the load fails, does not
  // end within the wait (it then goes on and stores what it finds), or a failure of the key is remembered:
  // the entry past its life if the sweep has not dropped it yet (its life not extended), else nothing.
  std::optional<std::string> Get(const std::string& key, const Loader& load);
  // Drops entries unused for a whole time to live and failures no longer remembered; returns how many
  // entries.
  std::size_t Sweep();
  std::size_t Size() const;
  void Clear();

 private:
  struct Entry {
    std::string text;
    Clock::time_point expires;
  };
  struct Load {
    bool done = false;
    std::optional<std::string> text;
  };
  // Under mu_: what is held of the key.
  std::optional<std::string> held(const std::string& key) const;
  // Under mu_: a load's outcome into the cache.
  void store(const std::string& key, const std::optional<std::string>& text);

  const Clock::duration ttl_;
  const Clock::duration failed_life_;
  const Clock::duration load_wait_;
  const std::size_t max_loads_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable loaded_;  // a load ended
  std::unordered_map<std::string, Entry> items_;
  std::unordered_map<std::string, Clock::time_point> failed_;  // key to the end of its remembered failure
  std::unordered_map<std::string, std::shared_ptr<Load>> loads_;  // the loads running, by key
};

// The process's message cache (its background sweep starts with it). Tests may clear it.
TextCache& MessageCache();

}  // namespace vela

#include "vela/i18n.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "base/ascii.h"
#include "base/ident.h"
#include "base/sleep.h"
#include "lum/lum.h"
#include "sqo/sqo.h"
#include "zep/args.h"
#include "zep/http.h"

namespace vela {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kBuiltinMessages = {
    {"vela:role_admin", "管理员"},
    {"vela:err_passwd_length", "密码长度必须为6~16个字符"},
    {"vela:err_passwd_charset", "密码只允许使用0x20(空格)到0x7E(~)之间的字符"},
    {"vela:err_passwd_strength", "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类"},
};

namespace {

constexpr auto kTextLife = 1h;
// A failed load is not tried again for this long: with the database away, every request would otherwise
// wait for it once more.
constexpr auto kFailedLife = 5s;
constexpr auto kSweepEvery = 5min;
// How long a request waits for a text to load before it answers from what is held (a database that stopped
// answering is waited for by the load alone, up to its own limits).
constexpr auto kLoadWait = 50ms;
constexpr const char* kBuiltinLang = "zh-Hans";
// Two different fallbacks: this one applies when the preference names no language at all, the next
// when it names one that is not supported, so an empty text gives "zh-Hans" and "fr" gives "zh".
constexpr const char* kNoPreference = "zh-Hans";
constexpr const char* kUnmatched = "zh";

// Where lookups go; written by InitI18N during start-up. Before that the query parameter and cookie are
// still named "lang" and every load fails.
// Tag to its default rows (language, text) in the order they are seeded.
using Defaults = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

Defaults makeDefaults(const std::string& defaultLang, const std::map<std::string, std::string>& catalogue) {
  Defaults d;
  for (const auto& [tag, txt] : catalogue) d[tag].emplace_back(defaultLang, txt);
  for (const auto& [tag, txt] : kBuiltinMessages) d[tag].emplace_back(kBuiltinLang, txt);
  return d;
}

struct Source {
  std::shared_ptr<sqo::DB> db;
  std::string table = "lang";
  // What the table is seeded with, for when it cannot be read.
  std::shared_ptr<const Defaults> defaults = std::make_shared<const Defaults>(makeDefaults("", {}));
};
std::mutex gSourceMu;
Source gSource;

// Returns a copy, so a load in progress keeps its database handle alive even if InitI18N installs
// another source meanwhile.
Source source() {
  std::lock_guard lock(gSourceMu);
  return gSource;
}

// Table names reach statement texts, so only plain identifiers are accepted.
void checkIdentifier(const std::string& name) {
  bool ok = base::IsIdentifier(name, 64);
  act::Assert(ok, "i18n: invalid table name '" + name + "'");
}

std::string createSql(const std::string& t) {
  // The primary key on tag and language is what lets INSERT IGNORE skip rows that are already
  // there.
  return "CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n"
         "  `lng` varchar(8) NOT NULL COMMENT '语言标识',\n"
         "  `tag` varchar(32) NOT NULL COMMENT '信息标识',\n"
         "  `txt` varchar(1024) NOT NULL COMMENT '文字内容',\n"
         "  `def` tinyint NOT NULL DEFAULT 0 COMMENT '是否为默认语言',\n"
         "  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
         "  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),\n"
         "  PRIMARY KEY (`tag`, `lng`)\n"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='语言定义'";
}

// ---- language choice

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9');
}

// Subtags of 1 to 8 letters or digits joined by "-" (or "_"), the first one letters only.
bool wellFormedTag(std::string_view tag) {
  if (tag.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = tag.find_first_of("-_", start);
    std::string_view sub = tag.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty subtag comes from a leading, trailing or doubled separator, as in "en-" or
    // "en--US".
    if (sub.empty() || sub.size() > 8) return false;
    if (!std::all_of(sub.begin(), sub.end(), first ? isAlpha : isAlnum)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
    first = false;
  }
}

// q = 0, 1 or a decimal fraction of up to three digits.
std::optional<double> parseWeight(std::string_view v) {
  // Five characters cover one digit, the point and three decimals, such as "0.125".
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  if (v.size() == 1) return v[0] - '0';
  if (v[1] != '.') return std::nullopt;
  // Each digit counts a tenth of the one before: "0.85" adds 8 * 0.1 and 5 * 0.01. The check after
  // the loop rejects values such as "1.5", which pass the first-digit test.
  double q = v[0] - '0', scale = 0.1;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  if (q > 1) return std::nullopt;
  return q;
}

// The highest-weighted tag of an Accept-Language list; nothing for an empty or unreadable list (one bad item
// makes the whole list unreadable). The wildcard and zero weights name no language.
std::optional<std::string> preferredTag(std::string_view text) {
  struct Item {
    std::string tag;
    double q;
  };
  std::vector<Item> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view item =
        base::TrimASCII(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    double q = 1;
    std::size_t semi = item.find(';');
    std::string_view tag = base::TrimASCII(item.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = base::TrimASCII(item.substr(semi + 1));
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || base::TrimASCII(param.substr(0, eq)) != "q") return std::nullopt;
      auto w = parseWeight(base::TrimASCII(param.substr(eq + 1)));
      if (!w) return std::nullopt;
      q = *w;
    }
    if (tag == "*") continue;
    if (!wellFormedTag(tag)) return std::nullopt;
    if (q > 0) items.push_back({std::string(tag), q});
  }
  if (items.empty()) return std::nullopt;
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.q > b.q; });
  return items.front().tag;
}

// A tag in canonical form mapped onto the four languages the console knows.
std::string mapTag(std::string tag) {
  // ICU reads language tags with hyphens, so "zh_hant" becomes "zh-hant" here and "zh-Hant" in
  // canonical form.
  std::replace(tag.begin(), tag.end(), '_', '-');
  char locale[ULOC_FULLNAME_CAPACITY] = {};
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  char language[ULOC_LANG_CAPACITY] = {};
  int32_t parsed = 0;
  UErrorCode st = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), locale, sizeof locale, &parsed, &st);
  // ICU stops at the first part it cannot read, so a parsed length shorter than the tag means that
  // only a prefix was understood.
  if (U_SUCCESS(st) && parsed == static_cast<int32_t>(tag.size())) {
    uloc_toLanguageTag(locale, canonical, sizeof canonical, false, &st);
    uloc_getLanguage(locale, language, sizeof language, &st);
  }
  // ICU calls do nothing once the status holds a failure, so one check covers all of them. The
  // not-terminated warning does not count as a failure but leaves a buffer that must not be read
  // as a C string.
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING || parsed != static_cast<int32_t>(tag.size())) {
    lum::Log(zep::Sprintf("parseLang: unrecognized language '%s'", {tag}));
    return kUnmatched;
  }
  std::string_view c = canonical;
  // Only exact matches keep their script: "zh-Hans-CN" and "zh-CN" fall through to "zh", while any
  // regional English such as "en-GB" becomes "en" by its language part.
  if (c == "zh" || c == "zh-Hans" || c == "zh-Hant" || c == "en") return std::string(c);
  if (std::string_view(language) == "en") return "en";
  return kUnmatched;
}

// The first cookie of that name, as sent (surrounding double quotes removed).
std::string cookie(const zep::Request& r, std::string_view name) {
  for (const auto& line : r.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = base::TrimASCII(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || base::TrimASCII(part.substr(0, eq)) != name) continue;
      std::string_view v = base::TrimASCII(part.substr(eq + 1));
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

// ---- loading

std::optional<std::string> loadMessage(const std::string& key) {
  Source src = source();
  // A database known not to answer is not waited for; the caller answers from what it holds.
  if (!src.db || src.db->KnownDown()) return std::nullopt;
  std::size_t colon = key.find(':');
  std::string lang = key.substr(0, colon);
  std::string tag = colon == std::string::npos ? std::string() : key.substr(colon + 1);
  std::optional<std::string> text;
  auto err = act::Catch([&] {
    auto rows = sqo::Query(
        *src.db, "SELECT lng,txt FROM `" + src.table + "` WHERE tag=? AND (lng=? OR def=1)", tag, lang);
    std::string found;
    // A row of the language itself wins; otherwise the last default row read.
    while (rows.Next()) {
      found = rows[1].value_or("");
      if (rows[0].value_or("") == lang) break;
    }
    text = found.empty() ? tag : found;
  });
  if (err) return std::nullopt;
  return text;
}

// The seeded text as the loader would pick it from the seed rows: the language's own row, else the last
// default row.
std::optional<std::string> defaultText(const std::string& lang, std::string_view tag) {
  auto defaults = source().defaults;
  auto it = defaults->find(std::string(tag));
  if (it == defaults->end() || it->second.empty()) return std::nullopt;
  for (const auto& [lng, txt] : it->second) {
    if (lng == lang) return txt.empty() ? std::string(tag) : txt;
  }
  const std::string& txt = it->second.back().second;
  return txt.empty() ? std::string(tag) : txt;
}

// Sweeps the message cache in the background for the life of the process.
class Sweeper {
 public:
  explicit Sweeper(TextCache& cache)
      : thread_([&cache](std::stop_token stop) {
          while (base::SleepUnlessStopped(stop, kSweepEvery)) cache.Sweep();
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

// ---- cache

TextCache::~TextCache() {
  std::unique_lock lock(mu_);
  loaded_.wait(lock, [this] { return loads_.empty(); });
}

std::optional<std::string> TextCache::held(const std::string& key) const {
  if (auto it = items_.find(key); it != items_.end()) return it->second.text;
  return std::nullopt;
}

void TextCache::store(const std::string& key, const std::optional<std::string>& text) {
  if (!text) {
    if (failed_life_ > Clock::duration::zero()) failed_[key] = now_() + failed_life_;
    return;
  }
  failed_.erase(key);
  items_[key] = Entry{*text, now_() + ttl_};
}

std::optional<std::string> TextCache::Get(const std::string& key, const Loader& load) {
  std::unique_lock lock(mu_);
  auto now = now_();
  if (auto it = items_.find(key); it != items_.end() && it->second.expires > now) {
    it->second.expires = now + ttl_;
    return it->second.text;
  }
  if (auto f = failed_.find(key); f != failed_.end()) {
    if (f->second > now) return held(key);
    failed_.erase(f);
  }
  if (load_wait_ <= Clock::duration::zero()) {
    lock.unlock();
    auto text = load(key);
    lock.lock();
    store(key, text);
    return text ? text : held(key);
  }
  // A database that has stopped answering would hold every request needing a text for its whole time limit;
  // the load goes on by itself and the caller answers from what it holds once the wait is over.
  std::shared_ptr<Load> running;
  if (auto it = loads_.find(key); it != loads_.end()) {
    running = it->second;
  } else {
    if (loads_.size() >= max_loads_) return held(key);
    running = std::make_shared<Load>();
    loads_.emplace(key, running);
    std::thread([this, key, load, running] {
      std::optional<std::string> text;
      if (auto err = act::Catch([&] { text = load(key); })) text.reset();
      std::lock_guard done(mu_);
      store(key, text);
      running->done = true;
      running->text = std::move(text);
      loads_.erase(key);
      loaded_.notify_all();
    }).detach();
  }
  loaded_.wait_for(lock, load_wait_, [&] { return running->done; });
  if (running->done && running->text) return running->text;
  return held(key);
}

std::size_t TextCache::Sweep() {
  std::lock_guard lock(mu_);
  auto now = now_();
  std::erase_if(failed_, [now](const auto& f) { return f.second <= now; });
  return std::erase_if(items_, [now](const auto& item) { return item.second.expires <= now; });
}

std::size_t TextCache::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void TextCache::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  failed_.clear();
}

TextCache& MessageCache() {
  // Never destroyed: at exit a load may still wait on a database that stopped answering.
  static TextCache& cache = *new TextCache(kTextLife, TextCache::Clock::now, kFailedLife, kLoadWait);
  static Sweeper sweeper(cache);
  return cache;
}

// ---- set-up

std::optional<act::Error> InitI18N(std::shared_ptr<sqo::DB> db, const std::string& table,
                                   const std::string& defaultLang,
                                   const std::map<std::string, std::string>& catalogue) {
  return act::Catch([&] {
    checkIdentifier(table);
    act::Assert(db != nullptr, "i18n: no database");
    {
      std::lock_guard lock(gSourceMu);
      gSource = Source{db, table, std::make_shared<const Defaults>(makeDefaults(defaultLang, catalogue))};
    }
    // Texts cached from an earlier source would hide this one's.
    MessageCache().Clear();
    sqo::Exec(*db, createSql(table));
    const std::string insert = "INSERT IGNORE INTO `" + table + "` (lng,tag,txt,def) VALUES (?,?,?,1)";
    // Instances starting together on a multi-primary cluster may be refused by each other's seeding.
    for (const auto& [tag, txt] : catalogue) sqo::SeedOnce([&] { sqo::Exec(*db, insert, defaultLang, tag, txt); });
    for (const auto& [tag, txt] : kBuiltinMessages) {
      sqo::SeedOnce([&] { sqo::Exec(*db, insert, kBuiltinLang, tag, txt); });
    }
  });
}

// ---- language and localiser

std::string RequestLang(std::string_view preference) {
  auto tag = preferredTag(preference);
  if (!tag) return kNoPreference;
  return mapTag(*tag);
}

std::string RequestLang(const zep::Request& r) {
  const std::string name = source().table;
  std::string pref;
  for (const auto& [k, v] : zep::ParseQuery(r.query)) {
    if (k == name) {
      pref = v;
      // Stops at the first parameter of that name even when its value is empty; "lang=&lang=en"
      // therefore falls back to the cookie.
      break;
    }
  }
  if (pref.empty()) pref = cookie(r, name);
  if (pref.empty()) pref = r.headers.Get("Accept-Language");
  return RequestLang(std::string_view(pref));
}

Localiser L10N(const zep::Request& r) {
  return Localiser(RequestLang(r));
}
Localiser L10N(std::string_view preference) {
  return Localiser(RequestLang(preference));
}

std::string Localiser::Text(std::string_view tag, std::span<const zep::Arg> args) const {
  auto text = MessageCache().Get(lang_ + ":" + std::string(tag), loadMessage);
  if (!text) text = defaultText(lang_, tag);
  if (!text) return "l10n:" + std::string(tag);
  if (args.empty()) return *text;
  // Plain formatting: the language printer's digit grouping belongs to the framework's own messages, and a
  // number here is often an identifier the user types back.
  return zep::Sprintf(*text, args);
}

}  // namespace vela

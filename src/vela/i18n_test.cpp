// Language choice and the message cache; lookups against the database are in tests/db.
#include "vela/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sqo/sqo.h"
#include "sqo/testing/silent_server.h"
#include "zep/http.h"

namespace vela {
namespace {

using namespace std::chrono_literals;

TEST(RequestLang, PreferenceText) {
  struct Case {
    const char* pref;
    const char* want;
  };
  // The expectations separate three outcomes: a supported language, "zh" for a well-formed but
  // unsupported tag, and "zh-Hans" when the text is empty, unreadable or names no language.
  const Case cases[] = {
      {"", "zh-Hans"},  // no preference at all
      {"   ", "zh-Hans"},
      {"en-US,en;q=0.9", "en"},  // any English
      {"en-GB", "en"},
      {"en", "en"},
      {"zh", "zh"},
      {"zh-CN", "zh"},  // an unmatched preference is "zh", not the no-preference default
      {"zh-Hans-CN", "zh"},
      {"zh-TW", "zh"},
      {"zh-Hant", "zh-Hant"},
      {"ZH-hans", "zh-Hans"},  // compared in canonical form
      {"zh_CN", "zh"},
      {"zh_hant", "zh-Hant"},
      {"fr", "zh"},
      {"ja;q=0.5, en;q=0.8", "en"},  // highest weight wins, not the first listed
      {"fr, en;q=0.9", "zh"},
      {"en;q=0", "zh-Hans"},  // a zero weight names no language
      {"*", "zh-Hans"},
      {"en;q=2", "zh-Hans"},  // an unreadable list names no language
      {"en, not a tag", "zh-Hans"},
      {"123", "zh-Hans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pref);
    EXPECT_EQ(RequestLang(std::string_view(c.pref)), c.want);
    // The localiser has to settle on the same language as the direct call for every text.
    EXPECT_EQ(L10N(std::string_view(c.pref)).Lang(), c.want);
  }
}

TEST(RequestLang, QueryThenCookieThenHeader) {
  struct Case {
    const char* name;
    const char* query;
    const char* cookie;
    const char* header;
    const char* want;
  };
  // Each row gives several sources different languages, so the expected value shows which one was
  // used.
  const Case cases[] = {
      {"nothing", "", "", "", "zh-Hans"},
      {"query beats cookie and header", "lang=en", "lang=zh-Hant", "fr", "en"},
      {"cookie beats header", "x=1", "a=b; lang=zh-Hant", "en", "zh-Hant"},
      {"empty cookie falls back to the header", "", "lang=", "en-US", "en"},
      {"empty query falls back to the cookie", "lang=&x=2", "lang=en", "zh-Hant", "en"},
      {"first query value only", "lang=&lang=en", "", "zh-Hant", "zh-Hant"},
      {"quoted cookie", "", "lang=\"en\"", "", "en"},
      {"other names are not preferences", "language=en", "langx=en", "", "zh-Hans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zep::Request r;
    r.method = "GET";
    r.query = c.query;
    // Empty strings stand for absent headers, so those rows test a request without the header
    // rather than one with an empty value.
    if (*c.cookie) r.headers.Add("Cookie", c.cookie);
    if (*c.header) r.headers.Add("Accept-Language", c.header);
    EXPECT_EQ(RequestLang(r), c.want);
    EXPECT_EQ(L10N(r).Lang(), c.want);
  }
}

TEST(Localiser, FailedLoadShowsTheTag) {
  // No table has been set up in this binary, so every load fails.
  EXPECT_EQ(L10N(std::string_view("en"))("no_such_tag"), "l10n:no_such_tag");
  // The argument is dropped, because there is no text to format it into.
  EXPECT_EQ(L10N(std::string_view("en"))("user_not_found", "bob"), "l10n:user_not_found");
}

TEST(Localiser, FailedLoadGivesTheBuiltInText) {
  // No table has been set up yet: the built-in rows still answer, in their language and as defaults.
  EXPECT_EQ(L10N(std::string_view("zh-Hans"))("vela:role_admin"), "管理员");
  EXPECT_EQ(L10N(std::string_view("en"))("vela:err_passwd_length"), "密码长度必须为6~16个字符");
}

// Time that moves only when a test advances it. The caches hold it by reference, so an advance is
// visible to their next call.
class FakeClock {
 public:
  TextCache::Clock::time_point now() const { return t_; }
  void advance(TextCache::Clock::duration d) { t_ += d; }

 private:
  TextCache::Clock::time_point t_{};
};

TEST(TextCache, HitsExtendTheLifeAndTheSweepDropsIdleEntries) {
  FakeClock clock;
  TextCache cache(1h, [&clock] { return clock.now(); });
  int loads = 0;
  auto load = [&loads](const std::string& key) -> std::optional<std::string> {
    ++loads;
    return "text of " + key;
  };

  // Both entries are loaded at minute 0 and would expire at minute 60.
  EXPECT_EQ(cache.Get("en:a", load), "text of en:a");
  EXPECT_EQ(cache.Get("en:b", load), "text of en:b");
  EXPECT_EQ(loads, 2);

  clock.advance(50min);
  EXPECT_EQ(cache.Get("en:a", load), "text of en:a");  // a hit: lives until 110 min
  EXPECT_EQ(loads, 2);

  clock.advance(20min);  // 70 min: b unused for over an hour, a used 20 min ago
  EXPECT_EQ(cache.Sweep(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
  // Another hit, at minute 70, which moves the expiry of a to minute 130.
  EXPECT_EQ(cache.Get("en:a", load), "text of en:a");
  EXPECT_EQ(loads, 2);
  // The swept entry is loaded afresh and also lives until minute 130.
  EXPECT_EQ(cache.Get("en:b", load), "text of en:b");
  EXPECT_EQ(loads, 3);

  // Minute 130 is exactly the expiry of both entries, so this also pins the boundary: an entry is
  // dropped at its expiry time, not only after it.
  clock.advance(1h);
  EXPECT_EQ(cache.Sweep(), 2u);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TextCache, AnExpiredEntryIsReloadedEvenBeforeTheSweep) {
  FakeClock clock;
  TextCache cache(1h, [&clock] { return clock.now(); });
  std::string current = "old";
  auto load = [&current](const std::string&) -> std::optional<std::string> { return current; };
  EXPECT_EQ(cache.Get("k", load), "old");
  current = "new";
  clock.advance(59min);
  // The hit at minute 59 still returns the stored text, although the loader would now give
  // another, and moves the expiry to minute 119.
  EXPECT_EQ(cache.Get("k", load), "old");
  clock.advance(1h);
  // The clock stands exactly at minute 119, so the entry no longer counts as a hit, and the loader
  // runs although no sweep has removed it.
  EXPECT_EQ(cache.Get("k", load), "new");
}

TEST(TextCache, AFailedLoadStoresNothing) {
  TextCache cache(1h);
  int loads = 0;
  auto fail = [&loads](const std::string&) -> std::optional<std::string> {
    ++loads;
    return std::nullopt;
  };
  EXPECT_EQ(cache.Get("k", fail), std::nullopt);
  EXPECT_EQ(cache.Get("k", fail), std::nullopt);
  // Two calls and two loads show that a failure is not remembered, so a database that recovers is
  // noticed at the next lookup.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TextCache, AFailedLoadIsRememberedForItsLife) {
  FakeClock clock;
  TextCache cache(
      1h, [&clock] { return clock.now(); }, 5s);
  int loads = 0;
  bool up = false;
  auto load = [&](const std::string&) -> std::optional<std::string> {
    ++loads;
    if (!up) return std::nullopt;
    return "text";
  };
  EXPECT_EQ(cache.Get("k", load), std::nullopt);
  EXPECT_EQ(loads, 1);
  clock.advance(4s);
  EXPECT_EQ(cache.Get("k", load), std::nullopt);
  EXPECT_EQ(loads, 1) << "the failed load was tried again at once";
  EXPECT_EQ(cache.Get("other", load), std::nullopt);  // another key is its own
  EXPECT_EQ(loads, 2);
  up = true;
  clock.advance(1s);
  EXPECT_EQ(cache.Get("k", load), "text");
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(cache.Get("k", load), "text");
  EXPECT_EQ(loads, 3);
}

// A load that does not come back (a database that stopped answering) holds no request: the callers answer from
// what is held, the one load of the key is shared and not started again, and what it finds when it ends is kept.
TEST(TextCache, ALoadThatHangsHoldsNoCaller) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> loads = 0;
  auto hang = [&](const std::string&) -> std::optional<std::string> {
    ++loads;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return "late";
  };
  {
    TextCache cache(
        1h, [&clock] { return clock.now(); }, 5s, 1ms, 2);
    EXPECT_EQ(cache.Get("k", hang), std::nullopt);
    EXPECT_EQ(cache.Get("k", hang), std::nullopt);
    EXPECT_EQ(cache.Get("j", hang), std::nullopt);
    EXPECT_EQ(cache.Get("i", hang), std::nullopt);  // two loads run already: none more is started
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    // The loads end by themselves; the cache then holds what they found.
    for (int i = 0; i < 1000 && cache.Size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cache.Get("k", hang), "late");
    EXPECT_EQ(cache.Get("j", hang), "late");
    EXPECT_EQ(loads.load(), 2);
  }
}

TEST(TextCache, AFailedLoadKeepsTheTextPastItsLife) {
  FakeClock clock;
  TextCache cache(
      1h, [&clock] { return clock.now(); }, 5s);
  std::optional<std::string> current = "old";
  auto load = [&current](const std::string&) { return current; };
  EXPECT_EQ(cache.Get("k", load), "old");
  clock.advance(2h);
  current.reset();
  EXPECT_EQ(cache.Get("k", load), "old");  // the table cannot be read: what is held
  EXPECT_EQ(cache.Get("k", load), "old");  // remembered failure: held text without loading
  EXPECT_EQ(cache.Sweep(), 1u);            // its life is not extended by these
  EXPECT_EQ(cache.Get("k", load), std::nullopt);
  current = "new";
  clock.advance(5s);
  EXPECT_EQ(cache.Get("k", load), "new");
}

TEST(TextCache, LoadsOutsideTheLock) {
  TextCache cache(1h);
  cache.Get("cached", [](const std::string&) -> std::optional<std::string> { return "x"; });

  std::promise<void> entered, served;
  auto enteredF = entered.get_future();
  auto servedF = served.get_future();
  // Written by the slow thread and read only after the join, so it needs no lock or atomic.
  bool sawHit = false;
  std::thread slow([&] {
    cache.Get("slow", [&](const std::string&) -> std::optional<std::string> {
      entered.set_value();
      // Held here until another lookup has been served; the timeout only ends a failing run.
      sawHit = servedF.wait_for(30s) == std::future_status::ready;
      return "y";
    });
  });
  // Once this returns, the slow loader is running. If Get held its mutex while loading, the lookup
  // below would block until the loader's wait timed out, and sawHit would stay false.
  enteredF.wait();
  // The loader's different text would show up here if the entry were reloaded instead of served
  // from the cache.
  EXPECT_EQ(cache.Get("cached", [](const std::string&) -> std::optional<std::string> { return "other"; }),
            "x");
  served.set_value();
  slow.join();
  EXPECT_TRUE(sawHit);
  EXPECT_EQ(cache.Size(), 2u);
}

// A suite of its own, so that it runs last: it leaves the lookups pointed at a database that never answers.
TEST(LocaliserKnownDown, ADatabaseKnownDownIsNotWaitedFor) {
  sqo::testing::SilentServer server;
  sqo::DSN dsn{.Host = "127.0.0.1", .Port = server.Port(), .User = "u", .Args = {{"timeout", "1s"}}};
  auto db = dsn.Connect();
  db->SetFailFast(1h);
  MessageCache().Clear();
  const std::map<std::string, std::string> catalogue = {{"success", "成功"},
                                                        {"user_not_found", "用户'%v'不存在"}};
  // Set-up fails once the connect limit is out; from then on the database is known not to answer.
  ASSERT_TRUE(InitI18N(db, "lang", "zh_CN", catalogue));
  ASSERT_EQ(server.Accepted(), 1u);
  ASSERT_TRUE(db->KnownDown());
  struct Case {
    const char* lang;
    const char* tag;
    const char* want;
  };
  const Case cases[] = {
      {"en", "success", "成功"},  // the catalogue's default row
      {"zh-Hans", "vela:role_admin", "管理员"},
      {"en", "no_such_tag", "l10n:no_such_tag"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.lang) + ":" + c.tag);
      EXPECT_EQ(L10N(std::string_view(c.lang))(c.tag), c.want);
    }
    EXPECT_EQ(L10N(std::string_view("zh"))("user_not_found", "bob"), "用户'bob'不存在");
  }
  EXPECT_EQ(server.Accepted(), 1u) << "a lookup went to the database known not to answer";
  EXPECT_EQ(db->GetStats().fail_fast_refused, 0) << "lookups should not even ask the pool";
}

}  // namespace
}  // namespace vela

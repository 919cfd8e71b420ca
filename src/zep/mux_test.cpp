// The router's table is read without a lock from a copy made on the first lookup after a change: routes added
// once requests have been served (a late registration, a test's own route) must be found all the same.
#include "zep/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zep/testing/recording_writer.h"

namespace zep {
namespace {

HandlerFunc answers(std::string text) {
  return [text](ResponseWriter& w, Request&) { w.Write(text); };
}

testing::RecordingWriter serve(const Mux& m, const std::string& path) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  testing::RecordingWriter w;
  m.ServeHTTP(w, r);
  return w;
}

struct Reader : BodyReader {
  bool Start(Request&) override { return true; }
  bool Piece(std::string_view) override { return true; }
  void Finish(ResponseWriter&, Request&, End) override {}
};

TEST(Mux, ChangesAfterLookupsAreSeenByTheNextLookup) {
  Mux m;
  m.Handle("/a", answers("a"));
  Request head;
  head.method = "POST";
  // Each kind of entry is asked once before it exists (which makes the table's copy), then set and asked again.
  EXPECT_EQ(serve(m, "/b").status, 404);
  m.Handle("/b", answers("b"));
  EXPECT_EQ(serve(m, "/b").body, "b");

  EXPECT_EQ(serve(m, "/tree/x").status, 404);
  m.Handle("/tree/", answers("tree"));
  EXPECT_EQ(serve(m, "/tree/x").body, "tree");
  EXPECT_EQ(serve(m, "/tree").status, 301);  // the subtree root without its "/"

  EXPECT_EQ(m.BodyLimitFor("/up/file"), 0u);
  m.SetBodyLimit("/up/", 77);
  EXPECT_EQ(m.BodyLimitFor("/up/file"), 77u);
  EXPECT_EQ(m.BodyLimitFor("/up/./file"), 77u);  // judged by the clean path

  head.path = "/up/file";
  EXPECT_EQ(m.BodyReaderFor(head), nullptr);
  m.SetBodyReader("/up/", [](const Request&) { return std::make_unique<Reader>(); });
  EXPECT_NE(m.BodyReaderFor(head), nullptr);

  EXPECT_FALSE(m.InlineFor("/a"));
  m.SetInline("/a", true);
  EXPECT_TRUE(m.InlineFor("/a"));
  EXPECT_FALSE(m.InlineFor("/a/"));
  m.SetInline("/a", false);
  EXPECT_FALSE(m.InlineFor("/a"));

  // The routes found before the changes are still served.
  EXPECT_EQ(serve(m, "/a").body, "a");
}

TEST(Mux, ARefusedRegistrationLeavesTheTableAsItWas) {
  Mux m;
  m.Handle("/a", answers("first"));
  EXPECT_EQ(serve(m, "/a").body, "first");
  EXPECT_ANY_THROW(m.Handle("/a", answers("second")));
  EXPECT_ANY_THROW(m.Handle("no-slash", answers("x")));
  EXPECT_EQ(serve(m, "/a").body, "first");
}

// Requests served on other threads while routes are added: each route is found by every thread once it has
// been added, and none of the routes found before goes missing.
TEST(Mux, RoutesAddedWhileOthersAreServedAreFound) {
  Mux m;
  m.Handle("/r0", answers("r0"));
  constexpr int kRoutes = 200;
  std::atomic<int> added{1};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int seen = 1; seen < kRoutes;) {
        seen = added.load();
        for (int i = 0; i < seen; i += 7) {
          if (serve(m, "/r" + std::to_string(i)).body != "r" + std::to_string(i)) ++misses;
        }
      }
    });
  }
  for (int i = 1; i < kRoutes; ++i) {
    m.Handle("/r" + std::to_string(i), answers("r" + std::to_string(i)));
    added.store(i + 1);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  for (int i = 0; i < kRoutes; ++i) EXPECT_EQ(serve(m, "/r" + std::to_string(i)).body, "r" + std::to_string(i));
}

}  // namespace
}  // namespace zep

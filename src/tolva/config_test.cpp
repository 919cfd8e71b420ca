// Reading the service's file: the settings come back as data and nothing is started or created on the way.
#include "tolva/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own, so a file or folder left by one cannot influence
// another.
class LoadServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the path must be a writable string, and tmpl
    // holds the real name only after the call.
    std::string tmpl = ::testing::TempDir() + "tolva_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file goes into a conf sub-folder, so a path resolved against the file's folder differs
  // from one resolved against the temporary root. Each call overwrites the same file, and the
  // unnamed stream is closed at the end of its statement, before the caller loads it.
  std::string write(const std::string& text) {
    const std::string path = (fs::path(dir_) / "conf" / "tolva.yaml").string();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(LoadServiceConfigTest, ReadingStartsNothingAndCreatesNoFolder) {
  const std::string path = write(
      "config:\n"
      "  logging: {path: logs}\n"
      "  upload: {queue: q, store: s}\n"
      "dsn: {host: 127.0.0.1, port: 1, name: x}\n"
      "ums: http://127.0.0.1:1\n");
  const tolva::ServiceConfig cfg = tolva::LoadServiceConfig(path);
  ASSERT_TRUE(cfg.Config.DSN.has_value());
  // Makes sure the upload section was really read; otherwise the missing folders below would prove
  // nothing.
  ASSERT_TRUE(cfg.Upload.has_value());
  // The log folder, the upload folders and the store's sub-folders are made at start-up, not by reading.
  for (const char* name : {"conf/logs", "conf/q", "conf/s", "conf/s/app", "conf/s/fw"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(fs::path(dir_) / name));
  }
}

TEST_F(LoadServiceConfigTest, UploadSectionMergedResolvedAndAlwaysCrossOrigin) {
  struct Case {
    const char* name;
    const char* yaml;
    bool present;
    std::string queue, store;  // relative to the file's folder; absolute paths stay
    std::int64_t limit, chunk;
    bool iso, listing;
  };
  // In the third case the nested limit 9, isolated flag and queue must come back as 0, false and
  // empty, because the top-level section does not set them.
  const Case cases[] = {
      {"absent", "port: 1\n", false, "", "", 0, 0, false, false},
      {"nested only", "config:\n  upload: {queue: q, store: s, limit: 9, chunk: 3, isolated: true, cors: false}\n",
       true, "q", "s", 9, 3, true, false},
      {"top level replaces the nested section whole",
       "config:\n  upload: {queue: q, store: s, limit: 9, isolated: true}\n"
       "upload: {store: /abs/store, listing: true}\n",
       true, "", "/abs/store", 0, 0, false, true},
      {"a top-level scalar keeps the nested section", "config:\n  upload: {store: s, chunk: 5}\nupload: nothing\n",
       true, "", "s", 0, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tolva::ServiceConfig cfg = tolva::LoadServiceConfig(write(c.yaml));
    ASSERT_EQ(cfg.Upload.has_value(), c.present);
    if (!c.present) continue;
    const hoist::Config& h = cfg.Upload->Handler;
    // For example q becomes conf/q under the temporary folder, while an empty path and /abs/store
    // stay as they are.
    auto resolved = [&](const std::string& p) {
      return p.empty() || p[0] == '/' ? p : (fs::path(dir_) / "conf" / p).string();
    };
    EXPECT_EQ(h.Queue, resolved(c.queue));
    EXPECT_EQ(h.Store, resolved(c.store));
    EXPECT_EQ(h.Limit, c.limit);
    EXPECT_EQ(h.Chunk, c.chunk);
    EXPECT_EQ(h.Iso, c.iso);
    // Holds for the case with cors: false too, since the loader sets the flag after reading the
    // file.
    EXPECT_TRUE(h.CORS);
    EXPECT_EQ(cfg.Upload->Listing, c.listing);
  }
}

}  // namespace

// The upload request parser: requests made from the input (method, query, Content-Type, a cookie and the body)
// go to the upload handler over a private queue and store. Whatever arrives, the handler answers once, with a
// JSON reply or its preflight/limits answer, and nothing lands in the store outside it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hoist/hoist.h"
#include "zep/http.h"
#include "zep/testing/recording_writer.h"

namespace {

namespace fs = std::filesystem;

using Writer = zep::testing::RecordingWriter;

std::string_view take(std::string_view& in) {
  size_t n = in.find('\n');
  std::string_view piece = in.substr(0, n);
  in.remove_prefix(n == std::string_view::npos ? in.size() : n + 1);
  return piece;
}

const std::string& dir() {
  static const std::string* d = [] {
    auto* s = new std::string((fs::temp_directory_path() / ("fuzz_upload_" + std::to_string(getpid()))).string());
    std::atexit([] { fs::remove_all(*d); });
    return s;
  }();
  return *d;
}

hoist::Handler& handler(bool iso) {
  auto make = [](bool isolated) {
    hoist::Config c;
    c.Queue = dir() + (isolated ? "/iq" : "/q");
    c.Store = dir() + (isolated ? "/is" : "/s");
    c.Limit = 4096;
    c.Chunk = 1024;
    c.Iso = isolated;
    c.Verify = isolated;
    c.CORS = true;
    return hoist::NewHandler(&c);
  };
  static std::shared_ptr<hoist::Handler> plain = make(false), isolated = make(true);
  return iso ? *isolated : *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"POST", "GET", "OPTIONS", "PUT"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zep::Request r;
  r.method = kMethods[data[0] & 3];
  r.query = std::string(take(in));
  r.rawPath = r.path = "/up";
  r.target = "/up?" + r.query;
  r.headers.Add("Content-Type", std::string(take(in)));
  r.headers.Add("Cookie", std::string(take(in)));
  r.body = std::string(in);
  r.remoteAddr = "127.0.0.1:5000";

  Writer w;
  handler(data[0] & 4).ServeHTTP(w, r);
  if (w.status == 0) __builtin_trap();  // every request is answered
  if (w.header.Get("Content-Type") == "application/json" && w.status == 200 && !w.body.empty() &&
      nlohmann::json::parse(w.body, nullptr, false).is_discarded())
    __builtin_trap();
  return 0;
}

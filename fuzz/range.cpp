// The Range header through the static file server: whatever the header says, the answer is the whole file
// (200), a refusal (416), or ranges whose bytes are exactly the file's bytes at the offsets the Content-Range
// lines name, inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "zep/http.h"
#include "zep/testing/recording_writer.h"
#include "zep/static_files.h"

namespace {

namespace fs = std::filesystem;

using Writer = zep::testing::RecordingWriter;

// The picker in the entry point takes `data[0] % 4`, so the count here and that 4 must change
// together.
constexpr std::size_t kSizes[] = {0, 1, 100, 5000};

// Since 7 and 26 share no factor, the letters run a, h, o, v, c and repeat only after 26 bytes, so
// a slice shifted by one byte differs from the right one.
std::string content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7) % 26);
  return s;
}

// The string is never freed, so the exit handler can still read the path when it removes the
// directory.
const std::string& root() {
  static const std::string* dir = [] {
    auto* d = new std::string((fs::temp_directory_path() / ("fuzz_range_" + std::to_string(getpid()))).string());
    fs::create_directories(*d);
    for (std::size_t s : kSizes) std::ofstream(*d + "/f" + std::to_string(s) + ".bin", std::ios::binary) << content(s);
    std::atexit([] { fs::remove_all(*dir); });
    return d;
  }();
  return *dir;
}

// "bytes a-b/size" checked against the file and the part's bytes.
void checkPart(std::string_view contentRange, std::string_view part, const std::string& file) {
  unsigned long long a = 0, b = 0, total = 0;
  std::string cr(contentRange);
  if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3) __builtin_trap();
  // These bounds come before the slice: with `a <= b < total` the length cannot wrap and `substr`
  // cannot throw. For the empty file no `b` passes, so any 206 traps.
  if (total != file.size() || a > b || b >= total) __builtin_trap();
  // Both ends are inclusive: "bytes 10-19/100" means `substr(10, 10)`.
  if (part != std::string_view(file).substr(a, b - a + 1)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const zep::HandlerFunc server = zep::FileServer(root());
  // The first byte picks both size and method: 0x83 gives the 5000-byte file and HEAD.
  const std::size_t fileSize = kSizes[data[0] % 4];
  const std::string file = content(fileSize);
  zep::Request r;
  r.method = (data[0] & 0x80) ? "HEAD" : "GET";
  r.rawPath = r.path = r.target = "/f" + std::to_string(fileSize) + ".bin";
  r.headers.Add("Range", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  Writer w;
  server(w, r);

  if (r.method == "HEAD") return 0;
  if (std::string len = w.header.Get("Content-Length"); !len.empty() && len != std::to_string(w.body.size()))
    __builtin_trap();
  switch (w.status) {
    case 200:
      if (w.body != file) __builtin_trap();
      break;
    case 416:
      break;
    case 206: {
      std::string ctype = w.header.Get("Content-Type");
      // A single range has no part framing; the whole body is the slice.
      if (!ctype.starts_with("multipart/byteranges; boundary=")) {
        checkPart(w.header.Get("Content-Range"), w.body, file);
        break;
      }
      const std::string delim = "--" + ctype.substr(ctype.find('=') + 1);
      std::string_view body = w.body;
      int parts = 0;
      for (;;) {
        size_t at = body.find(delim);
        if (at == std::string_view::npos) __builtin_trap();
        body.remove_prefix(at + delim.size());
        if (body.starts_with("--")) break;
        size_t cr = body.find("Content-Range: ");
        // A failed search yields npos, and searching from npos fails again, so one check after the
        // four searches covers a missing header or line end.
        size_t eol = body.find("\r\n", cr);
        size_t start = body.find("\r\n\r\n", eol);
        // The CRLF before a delimiter belongs to the delimiter, not to the part's bytes.
        size_t end = body.find("\r\n" + delim, start + 4);
        if (cr == std::string_view::npos || start == std::string_view::npos || end == std::string_view::npos)
          __builtin_trap();
        checkPart(body.substr(cr + 15, eol - cr - 15), body.substr(start + 4, end - start - 4), file);
        // The next delimiter stays in the view, where the following round finds it.
        body.remove_prefix(end);
        ++parts;
      }
      if (parts < 2) __builtin_trap();
      break;
    }
    default:
      __builtin_trap();
  }
  return 0;
}

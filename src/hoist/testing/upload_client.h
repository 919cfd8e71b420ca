// Test helpers for the upload end point: multipart bodies, one-call chunk uploads and MD5 texts.
#pragma once


#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "zep/testing/http_client.h"

namespace hoist::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kBoundary = "hoist-test-7d3f09a1";

// A multipart/form-data body with the text fields and, when fileName is set, one part "file".
inline std::string Multipart(const Fields& fields, const std::string& fileName, std::string_view content,
                             const std::string& boundary = kBoundary) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  if (!fileName.empty()) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    b.append(content);
    b += "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

inline std::string MultipartType(const std::string& boundary = kBoundary) {
  return "multipart/form-data; boundary=" + boundary;
}

// POSTs chunk idx of cnt of a file as a multipart form; query is the URL query (the token `t`, say).
inline zep::testing::Response PostChunk(zep::testing::Client& c, const std::string& path, const std::string& query,
                                        const std::string& name, int idx, int cnt, std::string_view content,
                                        const Fields& extra = {}) {
  Fields f{{"name", name}, {"idx", std::to_string(idx)}, {"cnt", std::to_string(cnt)}};
  f.insert(f.end(), extra.begin(), extra.end());
  std::string target = query.empty() ? path : path + "?" + query;
  return c.Do("POST", target, {{"Content-Type", MultipartType()}}, Multipart(f, name, content));
}

using base::Md5Hex;

// Bytes that differ from chunk to chunk, so a chunk put in the wrong place shows.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace hoist::testing

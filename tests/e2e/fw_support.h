// Helpers of the firmware tests: the repository stand-in's test switches, the service's files, and waiting for
// something the background task does.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/testing/eventually.h"
#include "harness.h"
#include "zep/testing/http_client.h"

namespace e2e::fw {

namespace fs = std::filesystem;

inline unsigned short portOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A request to a peer stand-in; the envelope's data.
inline json peer(const std::string& name, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  zep::testing::Client c(portOf(Stack::Get()->Peer(name)));
  auto r = c.Do(method, target, {{"Content-Type", "application/json"}}, body);
  json env = json::parse(r.body, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return nullptr;
  return env.value("data", json());
}

// How many times the repository stand-in was asked "METHOD PATH" since its last reset.
inline std::int64_t repoCount(const std::string& methodPath) {
  json stats = peer("fwrepo", "GET", "/debug/stats");
  return stats["requests"].value(methodPath, std::int64_t{0});
}

// The folder the service's configuration lies in; "logs" and "store" are below it.
inline fs::path serviceFolder() {
  return fs::path(Stack::Get()->ConfigPath()).parent_path();
}

inline std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every log file below the folder, concatenated.
inline std::string logs(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) all += slurpFile(it->path());
  }
  return all;
}

inline std::string md5Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[sum[i] >> 4];
    out += digits[sum[i] & 15];
  }
  return out;
}

// The content the repository stand-in generates for a file given by size: byte i is i mod 251.
inline std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Polls until the condition holds; false when it did not within the time.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  return base::testing::Eventually(cond, within, std::chrono::milliseconds(100));
}

}  // namespace e2e::fw

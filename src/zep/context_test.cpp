#include "zep/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zep {
namespace {

TEST(TrustedClientChain, TheRightMostUntrustedAddressIsTheClient) {
  const NetRange range(std::vector<std::string>{"10.0.0.0/8", "fd00::/8"});
  struct Case {
    const char* remote;
    std::vector<const char*> xff;  // one header per entry
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", {}, true},
      {"10.1.2.3:5000", {}, true},
      {"8.8.8.8:5000", {}, false},
      {"8.8.8.8:5000", {"127.0.0.1"}, false},  // an outsider cannot name a trusted client
      // A proxy that appends: whatever the caller wrote stands to the left of its real address.
      {"127.0.0.1:5000", {"127.0.0.1, 8.8.8.8"}, false},
      {"127.0.0.1:5000", {"10.0.0.1,8.8.8.8"}, false},
      {"127.0.0.1:5000", {"8.8.8.8, 10.0.0.1"}, false},
      {"127.0.0.1:5000", {"10.0.0.1, 10.9.9.9"}, true},
      {"127.0.0.1:5000", {"203.0.113.7"}, false},
      {"127.0.0.1:5000", {"10.0.0.7"}, true},
      {"127.0.0.1:5000", {"127.0.0.1", "8.8.8.8"}, false},  // repeated headers are one list
      {"127.0.0.1:5000", {"8.8.8.8", "10.0.0.1"}, false},
      {"127.0.0.1:5000", {"10.0.0.1", "10.0.0.2"}, true},
      {"127.0.0.1:5000", {"unknown"}, false},  // no address: an untrusted client
      {"127.0.0.1:5000", {"10.0.0.1, 10.0.0.2:80"}, false},
      {"127.0.0.1:5000", {""}, true},
      {"127.0.0.1:5000", {" 10.0.0.1 ,, 10.0.0.2 "}, true},
      {"[::1]:5000", {"fd00::1, ::ffff:10.0.0.1"}, true},
      {"[::1]:5000", {"fd00::1, 2001:db8::1"}, false},
      {"[fd00::5]:5000", {"2001:db8::1, fd00::1"}, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    std::string trace = c.remote;
    for (const char* v : c.xff) {
      r.headers.Add("X-Forwarded-For", v);
      trace += std::string(" | ") + v;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(IsTrustedClientChain(&range, r), c.trusted);
  }
  // Without a range only loopback is trusted.
  Request r;
  r.remoteAddr = "127.0.0.1:1";
  r.headers.Add("X-Forwarded-For", "::1, 10.0.0.1");
  EXPECT_FALSE(IsTrustedClientChain(nullptr, r));
}

// Ids are lower-case hex, two digits a byte, and every byte random, past each generator word too.
TEST(RandomHex, TwoLowerDigitsPerRandomByte) {
  for (std::size_t bytes : {0u, 1u, 3u, 8u, 9u, 16u, 33u}) {
    SCOPED_TRACE(bytes);
    std::vector<std::string> seen;
    for (int i = 0; i < 64; ++i) {
      const std::string id = RandomHex(bytes);
      ASSERT_EQ(id.size(), 2 * bytes);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      seen.push_back(id);
    }
    if (bytes == 0) continue;
    // In 64 draws, each byte takes more than one value (a fixed byte would show as a constant pair of digits).
    for (std::size_t at = 0; at < bytes; ++at) {
      bool varies = false;
      for (const auto& id : seen) varies = varies || id.compare(2 * at, 2, seen[0], 2 * at, 2) != 0;
      EXPECT_TRUE(varies) << "byte " << at;
      // Nor does a byte repeat the one a word before it (a generator word used twice).
      if (at < 8) continue;
      bool differs = false;
      for (const auto& id : seen) differs = differs || id.compare(2 * at, 2, id, 2 * (at - 8), 2) != 0;
      EXPECT_TRUE(differs) << "byte " << at << " repeats byte " << at - 8;
    }
  }
}

}  // namespace
}  // namespace zep

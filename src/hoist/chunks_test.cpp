#include "hoist/internal/chunks.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hoist::internal {
namespace {

// One cap for one chunk: the chunk's own bytes, the body around it (multipart framing) and a form kept whole.
TEST(ChunkCap, OneConfiguredChunkBoundsAllThree) {
  constexpr std::int64_t kForm = ChunkCap::kMaxForm;
  struct Case {
    std::int64_t chunk, bytes;
    bool chunkOver, bodyOver, formOver;
  };
  const Case cases[] = {
      {0, 1ll << 40, false, false, true},  // no cap: only the form's own bound
      {0, kForm, false, false, false},
      {-5, 1, false, false, false},  // negative reads as none
      {100, 100, false, false, false},
      {100, 101, true, false, false},  // past the chunk, within the framing
      {100, 100 + 2048, true, false, false},
      {100, 100 + 2049, true, true, true},
      {kForm, kForm + 1, true, false, true},  // a form never beyond its own bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk << " bytes " << c.bytes);
    const ChunkCap cap(c.chunk);
    EXPECT_EQ(cap.ChunkOver(c.bytes), c.chunkOver);
    EXPECT_EQ(cap.BodyOver(c.bytes), c.bodyOver);
    EXPECT_EQ(cap.FormOver(c.bytes), c.formOver);
  }
}

}  // namespace
}  // namespace hoist::internal

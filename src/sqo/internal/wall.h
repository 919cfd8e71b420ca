// Conversions between instants and wall-clock fields in the connection's zone (local or UTC).
#pragma once

#include "sqo/value.h"

namespace sqo::internal {

struct Wall {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
};

// The wall-clock fields read in the given zone; the zero date 0000-00-00 gives the zero time.
Time FromWall(const Wall& w, bool utc);
// The instant's wall-clock fields in the given zone; the zero time gives all-zero fields.
Wall ToWall(const Time& t, bool utc);

}  // namespace sqo::internal

// Giving memory back to the system after a burst of large requests.
#pragma once

namespace tolva {

// Starts a background thread that, every few seconds, hands the allocator's free pages back to the system, so
// the process does not keep the peak of a burst (many large bodies at once) for the rest of its life.
void StartMemoryReturn();

}  // namespace tolva

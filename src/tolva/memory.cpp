#include "tolva/memory.h"

#include <malloc.h>

#include <chrono>
#include <thread>

// tcmalloc's C entry point, when the program is linked with it; glibc's malloc_trim otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace tolva {

void StartMemoryReturn() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (MallocExtension_ReleaseFreeMemory) {
        MallocExtension_ReleaseFreeMemory();
      } else {
        malloc_trim(0);
      }
    }
  }).detach();
}

}  // namespace tolva

// What a response writer may offer beside ResponseWriter: a file range sent by the kernel. The server's writer
// does; a writer that wraps another forwards to it when it has nothing to change in the body.
#pragma once

#include <cstdint>

namespace zep {

class FileSender {
 public:
  virtual ~FileSender() = default;
  // Writes `length` bytes of the open file from `offset` as body bytes, straight from the kernel where the
  // connection allows it (a plain connection, a Content-Length set). False: nothing was written, and the caller
  // writes the bytes itself.
  virtual bool WriteFile(int fd, std::int64_t offset, std::int64_t length) = 0;
};

}  // namespace zep

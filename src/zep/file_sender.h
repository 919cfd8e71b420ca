// What a response writer may offer beside ResponseWriter: a file range sent by the kernel. The server's writer
// does; a writer that wraps another forwards to it when it has nothing to change in the body.
#pragma once

#include <cstdint>

namespace zep {

class FileSender {
 public:
  virtual ~FileSender() = default;
  // Writes `length` bytes of the open file from `offset` as body bytes without reading them whole into memory.
  // The server's writer takes every range: the kernel copies it on a plain connection, a bounded buffer carries
  // it over TLS, and what the socket does not take at once is sent by the I/O threads after the handler returns
  // (the writer keeps a descriptor of its own). False: nothing was written, and the caller writes the bytes
  // itself.
  virtual bool WriteFile(int fd, std::int64_t offset, std::int64_t length) = 0;
};

}  // namespace zep

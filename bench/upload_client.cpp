// The client side of scripts/bench upload: sends a file to the upload end point as multipart chunks, several
// requests in flight, each sender on its own kept-open connection, as a browser uploader would. A curl process
// (and a new connection) per chunk cost more of the two shared cores than the service's own work, and libcurl
// still copied every byte twice: here the chunk's bytes go from the file to the socket with sendfile, so the
// client costs little beside the service. Chunks go out in order of their numbers; every answer must carry code
// 100 (awaiting the next chunk) or 200 (the file is merged), and some answer must be 200. Prints the seconds
// from the first request to the last answer, and those of the request answered 200 (its chunk and the merge).
//
//   upload_client HOST PORT PATH FILE NAME CHUNK_BYTES SENDERS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Fail;

struct Job {
  std::string host, path, name;
  int port = 0;
  int fd = -1;
  std::int64_t size = 0, chunk = 0, cnt = 0;
  std::atomic<std::int64_t> next{1};
  std::atomic<int> merged{0};
  std::atomic<std::int64_t> mergedMicros{0};  // how long the request answered 200 took
};

constexpr const char* kBoundary = "tolvabenchboundary7f3a";

std::string field(const char* name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

void sendAll(int s, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void sendFile(int s, int fd, std::int64_t off, std::int64_t len) {
  off_t at = off;
  while (len > 0) {
    ssize_t n = ::sendfile(s, fd, &at, static_cast<std::size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("sendfile", std::strerror(errno));
    len -= n;
  }
}

// Reads one answer (status line, headers, a Content-Length body) from the connection; returns the body.
// `buf` keeps what arrived beyond it.
std::string readAnswer(int s, std::string& buf) {
  char tmp[4096];
  auto more = [&] {
    ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) Fail("recv", n == 0 ? "connection closed" : std::strerror(errno));
    buf.append(tmp, static_cast<std::size_t>(n));
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) more();
  const std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("answer", head);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) Fail("answer", "no Content-Length: " + head);
  const std::size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  while (buf.size() < len) more();
  std::string body = buf.substr(0, len);
  buf.erase(0, len);
  return body;
}

void sender(Job& j) {
  int s = bench::Dial(j.host, j.port);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  for (;;) {
    const std::int64_t idx = j.next.fetch_add(1);
    if (idx > j.cnt) break;
    const std::int64_t off = (idx - 1) * j.chunk;
    const std::int64_t len = std::min(j.chunk, j.size - off);
    const std::string lead = field("name", j.name) + field("cnt", std::to_string(j.cnt)) +
                             field("idx", std::to_string(idx)) + "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + j.name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string head = "POST " + j.path + " HTTP/1.1\r\nHost: " + j.host +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nContent-Length: " + std::to_string(lead.size() + len + tail.size()) + "\r\n\r\n";
    const auto start = Clock::now();
    sendAll(s, head + lead);
    sendFile(s, j.fd, off, len);
    sendAll(s, tail);
    const std::string answer = readAnswer(s, buf);
    // The envelope is compact JSON ("code":N) or indented ("code": N).
    auto code = answer.find("\"code\"");
    if (code == std::string::npos) Fail("chunk " + std::to_string(idx), answer);
    code = answer.find_first_not_of(": ", code + 6);
    if (answer.compare(code, 3, "200") == 0) {
      j.merged.fetch_add(1);
      j.mergedMicros.store(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    } else if (answer.compare(code, 3, "100") != 0) {
      Fail("chunk " + std::to_string(idx), answer);
    }
  }
  ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: upload_client HOST PORT PATH FILE NAME CHUNK_BYTES SENDERS\n");
    return 2;
  }
  Job j;
  j.host = argv[1];
  j.port = std::atoi(argv[2]);
  j.path = argv[3];
  j.name = argv[5];
  j.chunk = std::atoll(argv[6]);
  const int senders = std::max(1, std::atoi(argv[7]));
  j.fd = ::open(argv[4], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (j.fd < 0 || ::fstat(j.fd, &st) != 0) Fail(argv[4], "cannot open");
  j.size = st.st_size;
  if (j.chunk <= 0 || j.size == 0) Fail("arguments", "chunk and file size must be positive");
  j.cnt = (j.size + j.chunk - 1) / j.chunk;

  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) threads.emplace_back([&j] { sender(j); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  if (j.merged.load() == 0) Fail("upload", "no answer reported the merged file");
  std::printf("%.3f %.3f\n", elapsed, j.mergedMicros.load() / 1e6);
  ::close(j.fd);
  return 0;
}

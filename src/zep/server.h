// The HTTP server under the framework: one listener (plain or TLS), keep-alive, read and write time limits,
// a minimum rate for slow readers, and a bounded worker pool on which handlers run, so a blocking handler never
// stalls the I/O threads. A response leaves its handler once handed over: a slow reader holds no worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zep/http.h"
#include "zep/worker_pool.h"

namespace boost::asio {
class io_context;
}

namespace zep {

// Work a request needs before its handler that waits on a peer without holding a thread. `wants` is asked on
// the I/O thread for every request; when it says yes, `start` begins the work there, on the server's I/O
// context, and calls `resume` exactly once with what the handler is to find in Request::prepared (null:
// nothing). The request then goes on as any other: inline or to a worker.
struct Prestage {
  using Resume = std::function<void(std::shared_ptr<const Prepared> prepared)>;
  std::function<bool(const Request&)> wants;
  std::function<void(const Request&, boost::asio::io_context&, Resume)> start;
};

struct ServerOptions {
  std::string host;     // empty: every interface
  std::uint16_t port = 0;  // 0: a free port (tests)
  std::string certFile;  // both set: TLS
  std::string keyFile;
  std::chrono::seconds readTimeout{60};   // whole request, headers and body, and idle time between requests
  std::chrono::seconds writeTimeout{60};  // each write of the response that makes no progress
  // A response the client takes more slowly than minSendRate bytes a second is cut off: counted in windows
  // of minRateWindow from the moment the server first waits on the client, each window must carry its share
  // (a window shorter than a second is taken as a second). 0: no minimum.
  std::size_t minSendRate = 1024;
  std::chrono::seconds minRateWindow{60};
  std::size_t headerLimit = 1 << 20;      // request line and headers
  // Request bodies are held whole in memory, so they are capped: over the cap the answer is 413.
  std::size_t bodyLimit = 10u << 20;
  // The cap for a path when it differs from bodyLimit (an upload end point); 0: bodyLimit.
  std::function<std::size_t(const std::string& path)> bodyLimitFor;
  // I/O threads, all running one I/O context; 0: DefaultIoThreads(AllowedCores(), ...). (A context per thread, each serving its own
  // connections, answered /api/version 1.1-1.25x as fast on two cores shared with the load, but a preempted
  // thread held its connections up: p99 7.9 ms against 3.2-4.6 ms shared.)
  int ioThreads = 0;
  // Each I/O thread runs an I/O context of its own, and the listener hands connections to them in turn: no
  // lock shared by all the threads, so more cores give more requests (pinned to 8 cores, /api/version 1.4x the
  // shared context's rate), but a connection waits while its thread is off the CPU. False: the one shared
  // context, where whichever thread is on a core serves the next ready connection. Unset: shared, which kept
  // p99 several times lower under load in the same runs.
  std::optional<bool> contextPerThread;
  // With a context per thread: each context has a listening socket of its own on the same port
  // (SO_REUSEPORT), and the kernel spreads new connections over them, so no one accept loop feeds every
  // thread. A port another listener holds, with or without the option, is still reported as busy.
  bool reusePort = false;
  int workers = 64;         // threads for handlers: at most this many requests are handled at once
  // Of those, how many run requests at once; a request running longer than 25 ms stops counting, so a slow
  // peer or a long transfer never holds the others up, and a request that has waited 250 ms brings in one more.
  // While requests wait and the cores idle (a database on another host), more run, up to `workers`, until the
  // cores are busy. 0: one per allowed core (measured on two cores with 64 connections and MariaDB on the same machine:
  // 2 running threads serve the database-bound endpoints 1.2x as fast as 8, and 8 were 1.4x as fast as 64).
  int runningWorkers = 0;
  std::size_t queueLimit = 4096;  // requests waiting for a worker; beyond it the answer is 503
  // Requests whose handler never waits; on a plain connection they are served on the I/O thread. Null: every
  // request goes to a worker. (For every request, what the socket cannot take at once is sent by the I/O
  // threads, and the handler does not wait for it.)
  std::function<bool(const Request&)> runInline;
  // Plain connections only: a TLS stream is read and written by its I/O thread's own operations.
  Prestage prestage;
  // Asked on the I/O thread once a request's head is read: a reader takes the body piece by piece (each piece
  // at most 320 KiB, handed to a worker), so such a body is never held whole; null or no reader: read whole.
  BodyReaderFactory bodyReader;
};

class Server {
 public:
  Server(ServerOptions options, HandlerFunc handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener; raises act::Error when the port is taken or the certificate cannot be loaded.
  void Listen();
  // The bound port (after Listen).
  std::uint16_t Port() const;
  bool Tls() const;
  // Serves on background threads and returns at once.
  void Start();
  // Serves on background threads and blocks until Stop.
  void Run();
  void Stop();
  // A graceful Stop: takes no more connections, lets the requests in flight (from their complete head on)
  // finish for at most `grace`, closing their connections after the answer, then stops. Returns how many were
  // still in flight when it gave up waiting (0: all finished).
  int Drain(std::chrono::milliseconds grace);
  // The handler pool's load, for the metrics page (zeros when not serving).
  WorkerPool::Load Load() const;
  // Connections cut off so far for taking a response more slowly than the minimum rate.
  std::uint64_t SlowClients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// I/O threads for a process allowed `cores` cores (AllowedCores), at least one. With a context per thread, one
// per core, so that a larger machine or a wider affinity is used whole. Sharing one context, at most eight: its
// one scheduler lock gains little beyond that, and where other work shares the cores more threads lengthen the
// tail (unpinned on 15 busy cores, wrk beside it: 15 threads gave a p99 of 1.8-2.4 ms and 0.93x the rate of 4
// threads at 0.4-1.0 ms; 8 threads 0.4-0.5 ms).
int DefaultIoThreads(unsigned cores, bool contextPerThread);

// Raises the open-files limit to its hard maximum, so that many idle connections fit.
void RaiseOpenFilesLimit();

}  // namespace zep

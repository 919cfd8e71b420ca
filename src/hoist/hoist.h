// Resumable chunked uploads at one end point. A file arrives whole or cut into numbered chunks, one request
// each; chunks wait in a per-uploader work folder and the last one to arrive has them joined, by the handler's
// one merge task, into the finished file in the store folder. Clients can ask which chunk is missing,
// have chunks and whole files compared with MD5 digests, and ask for the limits. Knows nothing of the service
// that mounts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zep/fmt.h"
#include "zep/http.h"

namespace hoist {

struct Config {
  std::string Queue;       // work folders of unfinished uploads; empty: $TMPDIR/hoist/queue
  std::string Store;       // finished files; empty: $TMPDIR/hoist
  std::int64_t Limit = 0;  // largest finished file in bytes; 0 refuses every non-empty file
  std::int64_t Chunk = 0;  // largest chunk; > 0 also caps the request body at Chunk + 2048
  int Conns = 0;           // uploads in flight per uploader key; <= 0: no rate control
  bool CORS = false;       // permissive cross-origin headers and preflight answers
  bool Iso = false;        // finished files in a store sub-folder named after the uploader key (KeyFolder)
  bool Check = false;      // every request must carry `md5`
  bool Verify = false;     // a merged file waits for the client's whole-file digest
  int QueueKeep = 0;       // hours after which an untouched work folder is removed; <= 0: never
};

// The answer of every request but the limits query and the preflight.
struct Reply {
  int Code = 200;
  nlohmann::ordered_json Data;  // details; null: left out
  std::string Mesg;
  // "HTTP/%d %s"
  std::string Error() const;
  std::string Encode() const;
};

// Log lines of the handler: a format with Go-style verbs and its arguments.
using LogFunc = std::function<void(const std::string& format, const std::vector<zep::Arg>& args)>;
// Authorisation: may look at (and replace) the uploader key; a returned text refuses the upload with 403.
using BeforeUploadFunc = std::function<std::optional<std::string>(std::string& token, const zep::Request& r)>;

// Keeps one upload's merge to one process among those sharing the store and queue folders (a lease row on
// their database, say). Taken before the merge looks at the chunks and given up when it is destroyed, after the
// finished file is in place and the chunks are gone. Hold is asked before each chunk is copied: false there
// abandons the merge, which another process may have taken over.
class MergeGuard {
 public:
  virtual ~MergeGuard() = default;
  virtual bool Hold() = 0;
};
// The guard of the merge named `key` (at most 64 characters); null when another process holds it, which then
// produces the file the request waits for. Raises when it cannot tell: the merge fails with 500.
using MergeGuardFunc = std::function<std::unique_ptr<MergeGuard>(const std::string& key)>;

class Handler {
 public:
  // Creates the queue and store folders (with their parents); with Conns > 0 starts the rate-control sweeper,
  // with QueueKeep > 0 the queue sweeper. Null: the defaults (temporary folder, CORS on, 1 MiB limit).
  // Raises act::Error when a folder cannot be made.
  static std::shared_ptr<Handler> New(const Config* cfg = nullptr);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Handler& WithLogger(LogFunc log);
  Handler& OnBeforeUpload(BeforeUploadFunc hook);
  // Set before the first request: merges then run under a guard taken from guard.
  Handler& WithMergeGuard(MergeGuardFunc guard);

  // The end point over a body the server holds whole.
  void ServeHTTP(zep::ResponseWriter& w, zep::Request& r);
  // The end point over a body as it arrives (zep::BodyReader): the uploader key and its rate-control slot are
  // checked before chunk content is read, and the content goes to disk as it comes. The handler must outlive it.
  std::unique_ptr<zep::BodyReader> Reader();
  zep::HandlerFunc AsHandler();

  const Config& Conf() const { return cfg_; }

  // Removes the work folders whose newest entry is QueueKeep hours or more older than now. Returns how many
  // went. The sweeper calls it; tests call it with a time of their choosing.
  int SweepQueue(std::chrono::system_clock::time_point now);

  // Shutdown: merges asked for from now on are refused (503), the one running stops before its next chunk and
  // removes its partial file, so a finished name never names a half-merged file. Waits at most `wait` for the
  // merge task to be idle; false when it was not. Other handlers' merges go on.
  bool StopMerges(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit Handler(Config cfg);
  Config cfg_;
  std::unique_ptr<Impl> impl_;
};

inline std::shared_ptr<Handler> NewHandler(const Config* cfg = nullptr) { return Handler::New(cfg); }

// The folder of an uploader key below the queue (and, isolated, the store): a hexadecimal SHA-256 prefix of
// the key, so that no key is ever seen in a folder name.
std::string KeyFolder(const std::string& key);

// Chunk file names: "%s.chunk_%d_of_%d".
std::string ChunkName(const std::string& name, std::int64_t idx, std::int64_t cnt);

// A plain file name: no "/" or "\", not empty, not "." or "..".
bool PlainName(const std::string& name);

}  // namespace hoist

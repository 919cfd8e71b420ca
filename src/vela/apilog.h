// The API call log: filters decide per call whether its trace is sampled, the end of every sampled call
// becomes a call record, and a background shipper posts the records in batches to the collector.
//
// The request path only captures a record (cheap copies of what the call already built) and offers it to a
// bounded queue; the reply's text, masking, encoding and HTTP run on the shipper's own threads. A full queue
// drops the record and counts it, so a dead or slow collector never holds a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lum/lum.h"
#include "vela/config.h"
#include "zep/context.h"
#include "zep/http.h"
#include "zep/reply.h"

namespace vela {

// One call as the collector receives it (the order of the fields is the order of the JSON keys).
struct CallRecord {
  std::string traceparent;
  std::string prev_span;
  std::string environ;
  std::string svcname;
  std::string svcaddr;
  std::string http_method;
  std::string http_route;
  std::string api_path;
  std::string cli_addr;
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> indexes;
  std::vector<std::pair<std::string, std::string>> props;
  std::string args;
  std::string reply;
  std::int64_t start_nano = 0;
  std::int64_t spent_nano = 0;
  std::int64_t logged_nano = 0;

  // Kept by CaptureCallRecord for FinishCallRecord: the reply, and whether args hold credentials to mask.
  std::optional<zep::Reply> result;
  std::vector<std::string> secretArgs;
  bool maskArgs = false;
};

// Builds the record of a finished call; values of credential parameters in args and reply are masked.
CallRecord MakeCallRecord(const zep::TraceContext& tc);
// The part of MakeCallRecord that must run while the call's context exists: everything but the reply's text
// and the masking, for which it keeps a copy of the reply.
CallRecord CaptureCallRecord(const zep::TraceContext& tc);
// The rest: writes the reply's text and masks credentials in args and reply; a finished record stays as it is.
void FinishCallRecord(CallRecord& rec);
// One record as a JSON object; escapeHtml writes <, > and & as \u003c, \u003e and \u0026.
std::string EncodeCallRecord(const CallRecord& rec, int indent, bool escapeHtml);
// A batch as the collector takes it: a JSON array with <, > and & escaped, then a line feed.
std::string EncodeBatch(const std::vector<CallRecord>& batch);

class ApiLog {
 public:
  static constexpr std::size_t kQueueSize = 256;
  static constexpr std::size_t kBatchSize = 128;
  // Batches being sent at once; when all are busy the shipper waits and the queue takes the back-pressure.
  static constexpr std::size_t kSenders = 4;

  explicit ApiLog(ApiLogConfig cfg);
  // Stops the shipper and the senders (records still queued are lost) and puts back the framework's own
  // trace settings when Start installed them.
  ~ApiLog();
  ApiLog(const ApiLog&) = delete;
  ApiLog& operator=(const ApiLog&) = delete;

  // Checks and compiles the filters when a collector is configured; raises act::Error
  // "ApiLog.Init(#%d): %v" for a pattern that does not compile and "ApiLog.Init(#%d): invalid 'subj': %s".
  void Init();
  // With a collector configured: installs the sampler, the service identity and the call-record hook in the
  // framework and starts the shipper; returns true. Without one it changes nothing and returns false.
  bool Start(const lum::LogConfig& logging, const zep::ServiceInfo& service, double defaultRate);

  // The sampling decision for a request: 1 sampled, 0 not.
  int Sample(const zep::Request& r) const;
  // The end of a call: queues the record of a sampled call (taking the context's reply), or writes it to the
  // debug log.
  void Hook(zep::TraceContext& tc);
  // Records dropped because the queue was full.
  std::uint64_t Dropped() const;
  // Shutdown: ships what is queued now without waiting for the next tick and waits until every batch has been
  // sent (or given up by its sender); false when that took longer than `wait`.
  bool Drain(std::chrono::milliseconds wait);

 private:
  struct State;
  std::shared_ptr<State> s_;
  bool installed_ = false;
};

// Starts the process's API log from the loaded configuration (once; later calls do nothing).
void StartApiLog(const Config& cfg);
// Drain on the process's API log (true when none was started).
bool DrainApiLog(std::chrono::milliseconds wait);

}  // namespace vela

// Common ground of the stand-in peers: routing by method and path, the JSON reply envelope, counters and
// request records for tests, switchable faults, and a request log on standard error with secrets masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zep/http.h"

namespace devpeers {

using Values = std::vector<std::pair<std::string, std::string>>;

// One request on its way through a peer.
struct Call {
  Call(zep::ResponseWriter& w, zep::Request& r);
  // First value of the name; empty when absent.
  std::string Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;

  zep::ResponseWriter& w;
  zep::Request& req;
  Values values;  // the query, then the form body of a form-encoded request
  int code = 0;   // envelope code answered, for the log
};

// True for parameter names whose values must not reach a log.
bool IsSecretName(std::string_view name);
// name=value pairs joined by "&", secret values written as ***.
std::string MaskedValues(const Values& values);

// Answers with the reply envelope: HTTP 200, {"code", "data", "mesg", "service"} with sorted keys, four-blank
// indent and <, >, & escaped.
void Ok(Call& c, const nlohmann::json& data);
void Fail(Call& c, int code, std::string_view mesg);

class Peer {
 public:
  explicit Peer(std::string name);
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Name() const { return name_; }
  // Replaces the peer's data with its section of the data file (null: empty); raises act::Error when
  // malformed.
  virtual void Load(const nlohmann::json& section) = 0;
  // The server's handler.
  void Serve(zep::ResponseWriter& w, zep::Request& r);
  // Whether the request may be answered on the I/O thread: every answer comes from memory, only a delay (an
  // armed fault or /debug/sleep) blocks.
  bool AnswersAtOnce(const zep::Request& r) const;
  void SetQuiet(bool quiet) { quiet_ = quiet; }

 protected:
  using Handler = std::function<void(Call&)>;
  void Route(const std::string& method, const std::string& path, Handler handler);
  // Named counter shown by /debug/stats.
  void Bump(const std::string& counter, std::int64_t by = 1);
  // Peer-specific state cleared by /debug/reset.
  virtual void Reset() {}
  // Whether the peer's own answer to the request may wait (not only an armed fault), so that it goes to a worker.
  virtual bool MayWait(const zep::Request&) const { return false; }

 private:
  struct Fault {
    std::string path;  // "*" for every path outside /debug/
    int status = 0;    // HTTP status to answer with instead of the peer
    int code = 0;      // envelope code to answer with instead of the peer
    std::string mesg;
    int sleep = 0;  // seconds to wait first
    int times = 0;  // calls left; 0 for every call
  };

  // A request as /debug/requests shows it; kept as text and turned into JSON only when asked for.
  struct Recorded {
    std::string method, path, query;
    Values values;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t bodySize = 0;
  };

  void record(const Call& c);
  // Applies the first fault for the path; true when it answered the request.
  bool fault(Call& c);
  void log(const Call& c, double millis) const;
  void debugStats(Call& c);
  void debugRequests(Call& c);
  void debugReset(Call& c);
  void debugFault(Call& c);
  void debugLoad(Call& c);

  std::string name_;
  bool quiet_ = false;
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path, method
  mutable std::mutex mu_;                                         // guards what follows
  std::map<std::string, std::int64_t> requests_;                  // "METHOD path" -> count
  std::map<std::string, std::int64_t> counters_;
  std::deque<Recorded> recent_;
  std::vector<Fault> faults_;
  std::atomic<std::size_t> faultCount_{0};  // faults_.size(), read without the lock
};

std::unique_ptr<Peer> MakeUms();
std::unique_ptr<Peer> MakeErp();
std::unique_ptr<Peer> MakeFwRepo();
std::unique_ptr<Peer> MakeApiLog();

// Lower-case hexadecimal text of random bytes, for tokens.
std::string RandomHex(std::size_t bytes);

// Waits the given seconds (capped at two minutes); used by faults and /debug/sleep.
void Pause(int seconds);

}  // namespace devpeers

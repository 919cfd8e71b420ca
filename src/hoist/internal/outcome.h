// What one upload request comes to, as a value: the protocol's texts are made from it only when the answer
// is written, so nothing on the way can put a server path or a call trace into what the client reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hoist/hoist.h"

namespace hoist::internal {

struct Outcome {
  enum class Kind {
    Awaiting,     // chunk `next` is missing; next 0: the merged file awaits the whole-file digest
    Done,         // the file is complete (or confirmed)
    Refused,      // the client's request or content is refused: code and reason (and details) are its to read
    Failed,       // the service failed: the client learns only which way (`failure`), the log the cause
    Unavailable,  // merges are refused: the service is stopping
    TimedOut,     // the merged file did not appear in time
  };
  enum class Failure {
    Merge,      // the merge of a complete set of chunks failed
    Receive,    // the content of this request could not be kept
    Malformed,  // the body could not be read: the reader's own text (it names nothing of the server) is the
                // reason
    Stopped,    // the body stopped before its end
    Internal,   // anything else
  };

  Kind kind = Kind::Done;
  std::int64_t next = 0;
  int code = 200;               // Refused: 400, 403, 404, 413 or 429
  std::string reason;           // Refused, Failed::Malformed: the client's text
  nlohmann::ordered_json data;  // Refused: details; null: none
  Failure failure = Failure::Internal;
  std::string cause;  // Failed: for the log only; may name server paths

  static Outcome Awaiting(std::int64_t next) {
    Outcome o;
    o.kind = Kind::Awaiting;
    o.next = next;
    return o;
  }
  static Outcome Done() { return Outcome(); }
  static Outcome Refused(int code, std::string reason, nlohmann::ordered_json data = nullptr) {
    Outcome o;
    o.kind = Kind::Refused;
    o.code = code;
    o.reason = std::move(reason);
    o.data = std::move(data);
    return o;
  }
  static Outcome Failed(Failure f, std::string cause, std::string reason = {}) {
    Outcome o;
    o.kind = Kind::Failed;
    o.failure = f;
    o.cause = std::move(cause);
    o.reason = std::move(reason);
    return o;
  }
  static Outcome Unavailable() {
    Outcome o;
    o.kind = Kind::Unavailable;
    return o;
  }
  static Outcome TimedOut() {
    Outcome o;
    o.kind = Kind::TimedOut;
    return o;
  }

  bool Is(Kind k) const { return kind == k; }
  // A merge ran or the file is there: what follows is waiting for the finished file.
  bool Merged() const { return kind == Kind::Done || (kind == Kind::Awaiting && next == 0); }
};

// The protocol's answer for an outcome: the one place its codes and texts are made. A failure's cause is
// never part of it.
Reply Encode(const Outcome& o);

}  // namespace hoist::internal

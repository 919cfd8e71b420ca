// The HTTP surface the framework works on: a parsed request, a Go-style response writer and a handler.
// Kept free of Beast so that every module can include it cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zep {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of the name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct TraceContext;

// What a server pre-stage leaves for the handler; its users tell theirs apart by type.
struct Prepared {
  virtual ~Prepared() = default;
};

// One request as the server parsed it.
struct Request {
  std::string method;   // "GET", "POST" ...
  std::string target;   // the request target as received: path and query
  std::string path;     // the target's path, percent-decoded
  std::string rawPath;  // the target's path as received
  std::string query;    // the target's query as received, without "?"
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"
  bool tls = false;

  // Per-request state attached by the framework.
  TraceContext* trace = nullptr;
  // What the server's pre-stage left for the handler (ServerOptions::prestage); null when it did not run.
  std::shared_ptr<const Prepared> prepared;
};

// What a handler writes to: headers first, then the status, then the body, as in Go's net/http.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and the headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written.
  virtual void Write(std::string_view data) = 0;
  // Status written so far, 0 when none.
  virtual int Status() const = 0;
  // Sends what is buffered now; the body then goes out without a Content-Length (chunked).
  virtual void Flush() {}
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A request whose body is taken as it arrives instead of being held whole (an upload): the server asks for one
// once the head is read, before any of the body. Its calls run on workers, one at a time and in this order:
// Start, Piece for each part of the body as it comes, then Finish, which writes the answer. The server reads
// the next part only after Piece has returned, so nothing piles up. A reader dropped without Finish (the
// client went away) cleans up in its destructor.
class BodyReader {
 public:
  enum class End {
    Complete,  // the whole body was read
    Stopped,   // Start or Piece said no more; the rest of the body is not read
    TooLarge,  // the body passed the server's cap for the path
  };
  virtual ~BodyReader() = default;
  // Before any of the body is read (r.body stays empty); false: answer at once without reading it.
  virtual bool Start(Request& r) = 0;
  // The next part of the body; false: no more is wanted.
  virtual bool Piece(std::string_view data) = 0;
  virtual void Finish(ResponseWriter& w, Request& r, End end) = 0;
};
// Null: the request's body is read whole as usual.
using BodyReaderFactory = std::function<std::unique_ptr<BodyReader>(const Request& head)>;

// Standard reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// HTTP date of a time point in UTC: "Sun, 13 Dec 2026 04:22:31 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// Plain-text error answer: text/plain, nosniff, the text and a line end.
void Error(ResponseWriter& w, std::string_view text, int code);

// Percent-decoding of a URL path; false when an escape is malformed.
bool PathUnescape(std::string_view in, std::string& out);
// Percent-decoding of a query component ('+' is a blank).
bool QueryUnescape(std::string_view in, std::string& out);
// Query string to name/value pairs in order (undecodable pairs are skipped).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// Go's path.Clean: rooted, no "." or ".." elements, no double slashes.
std::string CleanPath(std::string_view p);

// Percent-encodes a decoded path for a Location header or a link: what a URL path may carry stays as it is.
std::string EscapePath(std::string_view p);
// Percent-encodes one segment of a path (a name that becomes one piece of a link): only the unreserved bytes
// (letters, digits, "-._~") stay, so '/', '?', '#' and '%' in a name cannot change what the link points at.
std::string EscapePathSegment(std::string_view segment);
// Escapes text for HTML: & < > " '.
std::string HTMLEscape(std::string_view s);
// Permanent redirect (301) to a path of this site, the request's query kept. The Location is percent-encoded, so
// no line break, NUL, quote or '<' travels raw, and a GET gets a link to it, escaped for HTML.
void Redirect(ResponseWriter& w, const Request& r, std::string_view path);

}  // namespace zep

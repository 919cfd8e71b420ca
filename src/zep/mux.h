// Request router with the familiar pattern rules: a pattern without a trailing "/" matches that path only, one with
// a trailing "/" matches its whole subtree, the longest pattern wins and "/" catches the rest.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zep/http.h"

namespace zep {

class Mux {
 public:
  // Raises when the pattern is empty or already registered.
  void Handle(const std::string& pattern, HandlerFunc handler);
  // Dispatches a request: redirects unclean paths and subtree roots without their "/", answers
  // "404 page not found" when nothing matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A body cap for requests to a pattern that differs from the server's (an upload end point); the same
  // matching as handlers. BodyLimitFor gives 0 when no pattern sets one.
  void SetBodyLimit(const std::string& pattern, std::size_t limit);
  std::size_t BodyLimitFor(const std::string& path) const;
  // Requests to a pattern whose body a reader takes as it arrives (ServerOptions::bodyReader); only clean
  // paths get one, since the others are redirected. BodyReaderFor gives null when no pattern sets one.
  void SetBodyReader(const std::string& pattern, BodyReaderFactory factory);
  std::unique_ptr<BodyReader> BodyReaderFor(const Request& head) const;
  // Exact patterns whose handler never waits, so that the server may run them on its I/O thread.
  void SetInline(const std::string& pattern, bool on);
  bool InlineFor(std::string_view path) const;
  HandlerFunc AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  struct Table {
    std::map<std::string, HandlerFunc, std::less<>> exact;
    std::map<std::string, HandlerFunc, std::less<>> subtree;  // patterns ending in "/"
    std::map<std::string, std::size_t, std::less<>> bodyLimits;
    std::map<std::string, BodyReaderFactory, std::less<>> bodyReaders;
    std::set<std::string, std::less<>> inlined;
  };

  // Requests read the routes without a lock: they see an immutable copy of the table, made again on the first
  // lookup after a change. Every copy stays until the router goes, so a handler found in one is called where
  // it lies; routes are set at start-up, so there are hardly ever more than one or two.
  const Table& table() const;
  template <typename Change>
  void change(Change&& edit);

  mutable std::mutex mu_;   // the draft and the copies
  Table draft_;
  mutable std::vector<std::unique_ptr<const Table>> copies_;
  mutable std::atomic<const Table*> current_{nullptr};
  mutable std::atomic<bool> stale_{true};
};

// The process's default router.
Mux& DefaultMux();

}  // namespace zep

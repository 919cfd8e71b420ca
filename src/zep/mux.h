// Request router with the familiar pattern rules: a pattern without a trailing "/" matches that path only, one with
// a trailing "/" matches its whole subtree, the longest pattern wins and "/" catches the rest.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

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
  HandlerFunc AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  bool shouldRedirect(const std::string& path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerFunc> exact_;
  std::map<std::string, HandlerFunc> subtree_;  // patterns ending in "/"
  std::map<std::string, std::size_t> bodyLimits_;
  std::map<std::string, BodyReaderFactory> bodyReaders_;
};

// The process's default router.
Mux& DefaultMux();

}  // namespace zep

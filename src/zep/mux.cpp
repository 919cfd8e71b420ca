#include "zep/mux.h"

#include <mutex>

#include "act/act.h"

namespace zep {
namespace {

// Like the cleaning of request paths in Go's router: path.Clean, keeping a trailing slash.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string np = CleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

// Whether cleaning leaves the path as it is: rooted, without empty, "." or ".." segments (a trailing slash
// stays). Most paths are, and are spared the copy.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view seg = p.substr(start, i - start);
    if ((seg.empty() && i < p.size()) || seg == "." || seg == "..") return false;
    start = i + 1;
  }
  return true;
}

// The entry whose pattern ends in "/", starts the path and is the longest such; null when none.
template <typename Map>
const typename Map::value_type* longestSubtree(const Map& patterns, const std::string& path) {
  const typename Map::value_type* best = nullptr;
  for (const auto& entry : patterns) {
    const std::string& pattern = entry.first;
    if (pattern.back() == '/' && (!best || pattern.size() > best->first.size()) &&
        path.compare(0, pattern.size(), pattern) == 0) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace

void Mux::Handle(const std::string& pattern, HandlerFunc handler) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  act::Assert(static_cast<bool>(handler), "zep.Mux: nil handler");
  std::unique_lock lock(mu_);
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  act::Assert(table.emplace(pattern, std::move(handler)).second,
              "zep.Mux: multiple registrations for " + pattern);
}

void Mux::SetBodyLimit(const std::string& pattern, std::size_t limit) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  std::unique_lock lock(mu_);
  bodyLimits_[pattern] = limit;
}

std::size_t Mux::BodyLimitFor(const std::string& path) const {
  std::shared_lock lock(mu_);
  if (bodyLimits_.empty()) return 0;
  std::string clean = cleanRequestPath(path);
  if (auto it = bodyLimits_.find(clean); it != bodyLimits_.end()) return it->second;
  const auto* best = longestSubtree(bodyLimits_, clean);
  return best ? best->second : 0;
}

void Mux::SetBodyReader(const std::string& pattern, BodyReaderFactory factory) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  std::unique_lock lock(mu_);
  bodyReaders_[pattern] = std::move(factory);
}

std::unique_ptr<BodyReader> Mux::BodyReaderFor(const Request& head) const {
  std::shared_lock lock(mu_);
  if (bodyReaders_.empty() || head.method == "CONNECT" || !alreadyClean(head.path)) return nullptr;
  const BodyReaderFactory* f = nullptr;
  if (auto it = bodyReaders_.find(head.path); it != bodyReaders_.end()) {
    f = &it->second;
  } else if (!exact_.count(head.path)) {
    if (const auto* best = longestSubtree(bodyReaders_, head.path)) f = &best->second;
  }
  return f && *f ? (*f)(head) : nullptr;
}

// A path "/tree" for which only "/tree/" is registered is sent to "/tree/" (asked when no exact pattern has
// it).
bool Mux::shouldRedirect(const std::string& path) const {
  return !path.empty() && path.back() != '/' && subtree_.count(path + "/");
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::shared_lock lock(mu_);
  if (r.method != "CONNECT" && !alreadyClean(r.path)) {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) return Redirect(w, r, clean);
  }
  const HandlerFunc* h = nullptr;
  if (auto it = exact_.find(r.path); it != exact_.end()) {
    h = &it->second;
  } else {
    if (shouldRedirect(r.path)) return Redirect(w, r, r.path + "/");
    const auto* best = longestSubtree(subtree_, r.path);
    if (!best) return Error(w, "404 page not found", 404);
    h = &best->second;
  }
  // Handlers run without holding the table lock. Entries are only ever added, and a map's entries stay where
  // they are when others are added, so the handler is called where it lies.
  lock.unlock();
  (*h)(w, r);
}

Mux& DefaultMux() {
  static Mux mux;
  return mux;
}

}  // namespace zep

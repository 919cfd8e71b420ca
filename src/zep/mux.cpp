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

const HandlerFunc* Mux::match(const std::string& path, std::string* matched) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    *matched = it->first;
    return &it->second;
  }
  const auto* best = longestSubtree(subtree_, path);
  if (!best) return nullptr;
  *matched = best->first;
  return &best->second;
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

// A path "/tree" for which only "/tree/" is registered is sent to "/tree/".
bool Mux::shouldRedirect(const std::string& path) const {
  if (exact_.count(path)) return false;
  return !path.empty() && path.back() != '/' && subtree_.count(path + "/");
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::shared_lock lock(mu_);
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) return Redirect(w, r, clean);
  }
  if (shouldRedirect(r.path)) return Redirect(w, r, r.path + "/");
  std::string matched;
  const HandlerFunc* h = match(r.path, &matched);
  if (!h) return Error(w, "404 page not found", 404);
  HandlerFunc handler = *h;  // handlers run without holding the table lock
  lock.unlock();
  handler(w, r);
}

Mux& DefaultMux() {
  static Mux mux;
  return mux;
}

}  // namespace zep

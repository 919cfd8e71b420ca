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
  const HandlerFunc* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : subtree_) {
    if (pattern.size() > bestLen && path.compare(0, pattern.size(), pattern) == 0) {
      best = &h;
      bestLen = pattern.size();
      *matched = pattern;
    }
  }
  return best;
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
  std::size_t best = 0, bestLen = 0;
  for (const auto& [pattern, limit] : bodyLimits_) {
    if (pattern.back() == '/' && pattern.size() > bestLen && clean.compare(0, pattern.size(), pattern) == 0) {
      best = limit;
      bestLen = pattern.size();
    }
  }
  return best;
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

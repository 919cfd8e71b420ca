/*
 * Routes requests by path and keeps the settings that go with the patterns. The setters edit a
 * draft under the lock through change(), which marks the published copy stale; the lookups go
 * through table(), which copies the draft once after a change and otherwise costs two atomic
 * loads. An exact entry comes before the longest subtree pattern, and except for CONNECT,
 * ServeHTTP redirects unclean paths before it looks for a handler.
 */
#include "zep/mux.h"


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
  // Runs one step past the last character to judge the last segment too. In "/a/" the empty
  // segment comes at i == size and is the allowed trailing slash; in "/a//b" it comes at i = 3 and
  // the path is refused.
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

const Mux::Table& Mux::table() const {
  // Reading false with acquire also makes the current_ stored before it visible. The pointer is
  // not null here, since stale_ starts true and the first lookup has to take the lock below.
  if (!stale_.load(std::memory_order_acquire)) return *current_.load(std::memory_order_acquire);
  std::lock_guard lock(mu_);
  if (stale_.load(std::memory_order_relaxed)) {
    copies_.push_back(std::make_unique<const Table>(draft_));
    current_.store(copies_.back().get(), std::memory_order_release);
    stale_.store(false, std::memory_order_release);
  }
  return *current_.load(std::memory_order_relaxed);
}

template <typename Change>
void Mux::change(Change&& edit) {
  std::lock_guard lock(mu_);
  edit(draft_);
  // Reached only when the edit went through: a refused duplicate raises first, and emplace has
  // left the existing entry in the draft as it was.
  stale_.store(true, std::memory_order_release);
}

void Mux::Handle(const std::string& pattern, HandlerFunc handler) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  act::Assert(static_cast<bool>(handler), "zep.Mux: nil handler");
  change([&](Table& t) {
    auto& routes = pattern.back() == '/' ? t.subtree : t.exact;
    act::Assert(routes.emplace(pattern, std::move(handler)).second,
                "zep.Mux: multiple registrations for " + pattern);
  });
}

void Mux::SetBodyLimit(const std::string& pattern, std::size_t limit) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  // Assignment, so a second call replaces the limit, where Handle refuses a duplicate.
  change([&](Table& t) { t.bodyLimits[pattern] = limit; });
}

std::size_t Mux::BodyLimitFor(const std::string& path) const {
  const Table& t = table();
  if (t.bodyLimits.empty()) return 0;
  std::string clean = alreadyClean(path) ? path : cleanRequestPath(path);
  // A stored 0 reads like no limit at all, yet on a longer pattern it still hides the limit of a
  // shorter one.
  if (auto it = t.bodyLimits.find(clean); it != t.bodyLimits.end()) return it->second;
  const auto* best = longestSubtree(t.bodyLimits, clean);
  return best ? best->second : 0;
}

void Mux::SetBodyReader(const std::string& pattern, BodyReaderFactory factory) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  change([&](Table& t) { t.bodyReaders[pattern] = std::move(factory); });
}

std::unique_ptr<BodyReader> Mux::BodyReaderFor(const Request& head) const {
  const Table& t = table();
  if (t.bodyReaders.empty() || head.method == "CONNECT" || !alreadyClean(head.path)) return nullptr;
  // A path with a handler of its own does not take the reader of a subtree around it: with a
  // reader on "/up/" and a route "/up/status", that path gets none unless one is set for it
  // exactly. An empty factory set for the exact path also gives null.
  const BodyReaderFactory* f = nullptr;
  if (auto it = t.bodyReaders.find(head.path); it != t.bodyReaders.end()) {
    f = &it->second;
  } else if (!t.exact.count(head.path)) {
    if (const auto* best = longestSubtree(t.bodyReaders, head.path)) f = &best->second;
  }
  return f && *f ? (*f)(head) : nullptr;
}

void Mux::SetInline(const std::string& pattern, bool on) {
  act::Assert(!pattern.empty() && pattern[0] == '/', "zep.Mux: invalid pattern '" + pattern + "'");
  change([&](Table& t) {
    if (on) {
      t.inlined.insert(pattern);
    } else {
      t.inlined.erase(pattern);
    }
  });
}

bool Mux::InlineFor(std::string_view path) const {
  const Table& t = table();
  return !t.inlined.empty() && t.inlined.contains(path);
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const Table& t = table();
  if (r.method != "CONNECT" && !alreadyClean(r.path)) {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) return Redirect(w, r, clean);
  }
  if (auto it = t.exact.find(r.path); it != t.exact.end()) return it->second(w, r);
  // A path "/tree" for which only "/tree/" is registered is sent to "/tree/".
  if (!r.path.empty() && r.path.back() != '/' && t.subtree.count(r.path + "/")) {
    return Redirect(w, r, r.path + "/");
  }
  const auto* best = longestSubtree(t.subtree, r.path);
  if (!best) return Error(w, "404 page not found", 404);
  best->second(w, r);
}

Mux& DefaultMux() {
  // Made on first use, so initialisers in other files can register routes whatever order they run
  // in.
  static Mux mux;
  return mux;
}

}  // namespace zep

// Wildcard patterns for request paths and user agents: compiled once, matched many times, anchored at both
// ends, one left-to-right pass with no backtracking.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wild {

// Option flags of Compile; combine with |.
enum Options : unsigned {
  // Adds '+' (one or more characters), '.' (exactly one), escaping with '\' and the lazy forms "*?", "+?".
  Extended = 1u << 0,
  // Folds letter case (FoldCase) in the pattern at compile time and in the subject at match time.
  CaseInsensitive = 1u << 1,
};
constexpr Options operator|(Options a, Options b) {
  return Options(unsigned(a) | unsigned(b));
}

// The lower-case form the matcher compares: a few letter ranges and a fixed list of pairs; every other
// character is returned unchanged.
char32_t FoldCase(char32_t c);

// A compiled pattern. Immutable: Match may run from many threads at once.
class Matcher {
 public:
  // A matcher without rules, which matches every subject (what the empty pattern compiles to).
  Matcher();

  bool Match(std::string_view subject) const;
  // The pattern re-written from the rules (literals folded when case folding is on).
  std::string String() const;

 private:
  struct Program;
  friend Matcher Compile(std::string_view pattern, Options options);
  explicit Matcher(std::shared_ptr<const Program> program);

  std::shared_ptr<const Program> program_;
};

// Compiles a pattern; raises act::Error on a malformed one.
Matcher Compile(std::string_view pattern, Options options = Options{});

}  // namespace wild

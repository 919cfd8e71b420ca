// Reading JSON that comes from outside the process (peers, stored texts). The library's parser keeps its own
// stack, but its writer and every walk over a value recurse once per level, so a value nested a few hundred
// thousand deep ends the process when it is written. Every outside text is read through these, which refuse
// anything nested deeper than kMaxJsonDepth before it is parsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "act/act.h"

namespace zep {

// Arrays and objects inside one another; far beyond what any answer we read has, far below a stack's reach.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether the arrays and objects of text nest no deeper than maxDepth. One pass, brackets in strings skipped;
// it does not check the text otherwise (the parser does).
bool JsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

inline std::string JsonTooDeepMessage() {
  return "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// Parses outside JSON; a text that is no JSON or nests too deep raises act::Error with the reason.
template <class J>
J ParseJSONAs(std::string_view text) {
  if (!JsonDepthWithin(text)) throw act::Error(JsonTooDeepMessage());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw act::Error(e.what());
  }
}

// The same, giving a discarded value (is_discarded()) instead of raising.
template <class J>
J ParseJSONOrDiscardedAs(std::string_view text) {
  if (!JsonDepthWithin(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace zep

#include "vela/prop.h"

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/ident.h"

namespace vela {
namespace {

constexpr std::string_view kKeyFormatError = "key format error";
constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C

// Byte length of the white-space character starting at s[i], or 0. Besides the ASCII ones: U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {
        unsigned c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  const size_t n = s.size();
  for (size_t len = 1; len <= 3 && len <= n; ++len)
    if (spaceAt(s, n - len) == len) return len;
  return 0;
}

bool validKey(std::string_view key) {
  return base::IsIdentifier(key, 32);
}

// ASCII commas become full-width ones (so the value cannot split a comma list), runs of white space one
// blank, and the ends are trimmed.
std::string normalizeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool gap = false;
  for (size_t i = 0; i < v.size();) {
    if (size_t len = spaceAt(v, i)) {
      gap = !out.empty();
      i += len;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    if (v[i] == ',')
      out += kFullWidthComma;
    else
      out += v[i];
    ++i;
  }
  return out;
}

// The checked key and normalised value of one pair, or nothing for a bad key.
std::optional<std::pair<std::string, std::string>> checkPair(std::string_view key, std::string_view value) {
  key = TrimSpace(key);
  if (!validKey(key)) return std::nullopt;
  return std::pair{std::string(key), normalizeValue(value)};
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t len = spaceAt(text, 0)) text.remove_prefix(len);
  while (size_t len = spaceBefore(text)) text.remove_suffix(len);
  return text;
}

std::optional<std::string> Prop::Parse(std::string_view text, PropFormat format) {
  if (format != PropFormat::Comma && format != PropFormat::LineFeed)
    throw act::Error("invalid PropFormat (" + std::to_string(static_cast<int>(format)) + ")");
  const char sep = format == PropFormat::Comma ? ',' : '\n';
  // Collected apart so that a bad piece leaves the map as it was.
  Map found;
  for (size_t start = 0; start <= text.size();) {
    size_t stop = text.find(sep, start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view piece = TrimSpace(text.substr(start, stop - start));
    start = stop + 1;
    if (piece.empty()) continue;
    const size_t colon = piece.find(':');
    auto pair = colon == std::string_view::npos ? checkPair(piece, {})
                                                : checkPair(piece.substr(0, colon), piece.substr(colon + 1));
    if (!pair) return std::string(kKeyFormatError);
    found.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  for (auto& [k, v] : found) values_.insert_or_assign(k, std::move(v));
  return std::nullopt;
}

std::string Prop::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void from_json(const nlohmann::json& j, Prop& p) {
  if (!j.is_object())
    throw act::Error(std::string("Prop: cannot decode JSON ") + j.type_name() + ", want object");
  Prop::Map found;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string())
      throw act::Error("Prop: value of '" + key + "' is JSON " + value.type_name() + ", want string");
    auto pair = checkPair(key, value.get_ref<const std::string&>());
    if (!pair) throw act::Error(std::string(kKeyFormatError));
    found.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  for (auto& [k, v] : found) p.Set(k, std::move(v));
}

void to_json(nlohmann::json& j, const Prop& p) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : p.Values()) {
    auto pair = checkPair(key, value);
    if (!pair) throw act::Error(std::string(kKeyFormatError));
    if (!pair->second.empty()) out[pair->first] = std::move(pair->second);
  }
  j = std::move(out);
}

}  // namespace vela

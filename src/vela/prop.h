// Property maps: small sets of named text properties (for example app:1.2.3,mcu:1.0.4), read from a
// separated list or JSON and written as JSON. Keys are checked and values normalised so that a value can
// never break the list form.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vela {

// How the pieces of a property list are separated.
enum class PropFormat : int {
  Comma = 0,
  LineFeed = 1,
};

class Prop {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Prop() = default;
  explicit Prop(Map values) : values_(std::move(values)) {}

  // Merges the "key:value" pieces of text into the map. Returns "key format error" for a bad key, in which
  // case nothing is changed. A format other than the two known ones raises act::Error.
  std::optional<std::string> Parse(std::string_view text, PropFormat format);

  const Map& Values() const { return values_; }
  // The value of key, empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // Stores a pair as given; JSON encoding checks the key and normalises the value.
  void Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  bool operator==(const Prop&) const = default;

 private:
  Map values_;
};

// JSON decoding: the value must be an object of text values; the checked, normalised pairs (empty values
// included) are merged into p. Raises act::Error, leaving p unchanged, for anything else or a bad key.
void from_json(const nlohmann::json& j, Prop& p);
// JSON encoding: an object of the normalised non-empty values; a bad key raises act::Error "key format
// error".
void to_json(nlohmann::json& j, const Prop& p);

// Trims white space (ASCII and the other Unicode white-space characters) from both ends; shared by the
// vela parsers.
std::string_view TrimSpace(std::string_view text);

}  // namespace vela

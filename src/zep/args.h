// The arguments record handed to actions: typed values of the declared parameters, context values that actions
// pass along, and the raw texts of names nobody declared.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zep/fmt.h"

namespace zep {

// Raw values collected from a request: normalised name (cookies: as sent) → texts.
using RawValues = std::map<std::string, std::vector<std::string>>;

// A message format with its arguments, formatted later with the request's printer.
struct ParametricMessage {
  std::string Text;
  std::vector<Arg> Args;
  bool empty() const { return Text.empty(); }
  std::string Format(const Printer* p) const;
};

// Type names as the catalogue and the getters print them.
template <typename T>
constexpr std::string_view TypeName();
template <> constexpr std::string_view TypeName<bool>() { return "bool"; }
template <> constexpr std::string_view TypeName<std::string>() { return "string"; }
template <> constexpr std::string_view TypeName<std::int8_t>() { return "int8"; }
template <> constexpr std::string_view TypeName<std::int16_t>() { return "int16"; }
template <> constexpr std::string_view TypeName<std::int32_t>() { return "int32"; }
template <> constexpr std::string_view TypeName<std::int64_t>() { return "int64"; }
template <> constexpr std::string_view TypeName<std::uint8_t>() { return "uint8"; }
template <> constexpr std::string_view TypeName<std::uint16_t>() { return "uint16"; }
template <> constexpr std::string_view TypeName<std::uint32_t>() { return "uint32"; }
template <> constexpr std::string_view TypeName<std::uint64_t>() { return "uint64"; }
template <> constexpr std::string_view TypeName<float>() { return "float32"; }
template <> constexpr std::string_view TypeName<double>() { return "float64"; }

// A typed value as Arg (its type() is TypeName<T>()), and back.
template <typename T>
Arg ToArg(const T& v);
template <typename T>
T FromArg(const Arg& a);

// Trimmed and lower-cased name.
std::string NormaliseName(std::string_view name);

// The text in double quotes with escapes for quotes, backslashes, control bytes and invalid UTF-8, as error texts
// show the input they refused.
std::string Quote(std::string_view s);

// Number and boolean parsing with the usual strconv rules. Base 0 reads the prefixes 0x, 0o, 0b and a leading 0
// (octal) and allows underscores between digits. On failure *err gets the strconv-style text, for example
// strconv.ParseInt: parsing "abc": invalid syntax.
std::optional<bool> ParseBool(std::string_view s, std::string* err = nullptr);
std::optional<std::int64_t> ParseInt(std::string_view s, int base, int bits, std::string* err = nullptr);
std::optional<std::uint64_t> ParseUint(std::string_view s, int base, int bits, std::string* err = nullptr);
std::optional<double> ParseFloat(std::string_view s, int bits, std::string* err = nullptr);

class Args {
 public:
  // First value of a declared parameter, or T{} when absent. Raises
  // "arg.gets: type of '%s' is '%T', not '%T'" when the stored type differs.
  template <typename T>
  T Get(std::string_view name) const {
    auto all = Gets<T>(name);
    return all.empty() ? T{} : all.front();
  }
  template <typename T>
  std::vector<T> Gets(std::string_view name) const;
  // The first text value split at every ","; items converted to T (decimal); nullopt and *err on the first bad item.
  template <typename T>
  std::optional<std::vector<T>> GetCSV(std::string_view name, std::string* err = nullptr) const;

  // Context values, typed exactly.
  template <typename T>
  const T* GetContext(std::string_view name) const {
    auto it = ctxt_.find(NormaliseName(name));
    if (it == ctxt_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  void SetContext(std::string_view name, std::any value) { ctxt_[NormaliseName(name)] = std::move(value); }

  // Declared values and undeclared extras.
  const std::map<std::string, std::vector<Arg>>& Values() const { return args_; }
  const RawValues& Extra() const { return xtra_; }
  void Set(std::string name, std::vector<Arg> values) { args_[std::move(name)] = std::move(values); }
  void SetExtra(RawValues extra) { xtra_ = std::move(extra); }

  const Printer* I18N() const { return i18n_.get(); }
  void SetI18N(std::shared_ptr<const Printer> p) { i18n_ = std::move(p); }

  // JSON object of the extras and the declared values (declared names win), keys ascending.
  std::string String() const;
  // Empties the record for reuse.
  void Release();

 private:
  const std::vector<Arg>* raw(std::string_view name) const;

  std::map<std::string, std::vector<Arg>> args_;
  std::map<std::string, std::any> ctxt_;
  RawValues xtra_;
  std::shared_ptr<const Printer> i18n_;
};

}  // namespace zep

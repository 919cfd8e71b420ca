// Go-style message formatting: %v %s %d %x %02x %T %%, explicit argument indexes %[n]v, and a per-language printer
// that groups integers by thousands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zep {

// One argument of a message: a value and the type name that %T prints.
class Arg {
 public:
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Arg() : type_("<nil>") {}
  Arg(std::nullptr_t) : type_("<nil>") {}
  Arg(bool v) : value_(v), type_("bool") {}
  Arg(int v) : value_(std::int64_t{v}), type_("int") {}
  Arg(long v) : value_(std::int64_t{v}), type_("int64") {}
  Arg(long long v) : value_(std::int64_t{v}), type_("int64") {}
  Arg(unsigned v) : value_(std::uint64_t{v}), type_("uint") {}
  Arg(unsigned long v) : value_(std::uint64_t{v}), type_("uint64") {}
  Arg(unsigned long long v) : value_(std::uint64_t{v}), type_("uint64") {}
  Arg(double v) : value_(v), type_("float64") {}
  Arg(float v) : value_(double{v}), type_("float32") {}
  Arg(const char* v) : value_(std::string(v)), type_("string") {}
  Arg(std::string v) : value_(std::move(v)), type_("string") {}
  Arg(std::string_view v) : value_(std::string(v)), type_("string") {}
  // A value with an explicit type name, e.g. Arg::Typed(std::int64_t{5}, "int8").
  template <typename T>
  static Arg Typed(T v, std::string type) {
    Arg a(v);
    a.type_ = std::move(type);
    return a;
  }

  const Value& value() const { return value_; }
  const std::string& type() const { return type_; }

 private:
  Value value_;
  std::string type_;
};

using Args_ = std::vector<Arg>;  // an argument list

// Formats numbers for one language. Both languages the service matches (English, Simplified Chinese)
// group integers by thousands with ",".
class Printer {
 public:
  explicit Printer(std::string lang = "en") : lang_(std::move(lang)) {}
  const std::string& Lang() const { return lang_; }
  std::string Sprintf(std::string_view format, std::span<const Arg> args) const;

 private:
  std::string lang_;
};

// Plain formatting (no grouping), as printf.
std::string Sprintf(std::string_view format, std::span<const Arg> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  return Sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace zep

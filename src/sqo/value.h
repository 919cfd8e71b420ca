// Values that travel to and from the database: Time, the parameter Value, and the result Record.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sqo {

// An instant together with the zone offset it is shown in. The default value is the zero time
// (January 1 of year 1, 00:00 UTC), which stands for "no time" as in NULL or unparsable columns.
class Time {
 public:
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;

  Time() = default;
  Time(Instant at, int offset_seconds) : at_(at), offset_(offset_seconds) {}

  // The instant shown at the local zone's offset for that instant.
  static Time Local(Instant at);
  static Time Now();
  // Parses "2006-01-02T15:04:05[.fraction](Z|+07:00)"; nothing when the text has another form.
  static std::optional<Time> Parse(std::string_view rfc3339);

  Instant At() const { return at_; }
  int Offset() const { return offset_; }
  bool IsZero() const { return at_ == kZero; }
  // RFC 3339 at this time's offset, fraction without trailing zeros, "Z" for offset 0.
  std::string String() const;
  // Same instant, whatever the offset.
  bool Equal(const Time& other) const { return at_ == other.at_; }

 private:
  static constexpr Instant kZero{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  Instant at_ = kZero;
  int offset_ = 0;
};

// One statement argument: null, signed or unsigned 64-bit integer, double, text or bytes, or a time.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Time>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <std::signed_integral T>
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Time t) : v_(t) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // A text that is bound like any other but written to failure logs as "***".
  static Value Secret(std::string s) {
    Value v(std::move(s));
    v.secret_ = true;
    return v;
  }

  const Storage& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // For failure logs: the type name and the value in default form.
  std::string TypeName() const;
  std::string Text() const;

 private:
  Storage v_;
  bool secret_ = false;
};

// Column name to value, for the insert helpers. Ordered, so the statement text is the same for equal records.
using Fields = std::map<std::string, Value, std::less<>>;

// One result row: column name to the column's text, or nothing for SQL NULL. Date and time columns hold
// RFC 3339 texts in the connection's zone.
class Record {
 public:
  using Map = std::map<std::string, std::optional<std::string>, std::less<>>;

  Record() = default;
  explicit Record(Map m) : m_(std::move(m)) {}

  void Set(std::string key, std::optional<std::string> value) { m_[std::move(key)] = std::move(value); }
  // Whether the column is present (possibly NULL).
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  bool IsNull(std::string_view key) const;
  const Map& Fields() const { return m_; }
  std::size_t Size() const { return m_.size(); }

  // The text; empty when absent or NULL.
  std::string Str(std::string_view key) const;
  // Base-10 signed 64-bit; 0 when absent, NULL or not a number; clamped to the limits when out of range.
  std::int64_t Int(std::string_view key) const;
  // Base-10 unsigned 64-bit (role sets use all 64 bits); 0 when absent, NULL or not a number, clamped above.
  std::uint64_t Uint(std::string_view key) const;
  // The parsed instant; the zero time when absent, NULL or not an RFC 3339 text.
  sqo::Time Time(std::string_view key) const;

 private:
  Map m_;
};

// Text to number by the rules of Record::Int and Record::Uint.
std::int64_t ParseInt(std::string_view text);
std::uint64_t ParseUint(std::string_view text);

}  // namespace sqo

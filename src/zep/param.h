// Parameter declarations with their validation rules, and the collection of raw values from a request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zep/args.h"
#include "zep/http.h"

namespace zep {

// A validation rule for values of type T: a check that returns a failure message (empty: passes) and a description.
template <typename T>
struct Rule {
  std::function<ParametricMessage(const T&)> check;
  ParametricMessage desc;
  // Replaces the description (the service writes its own, e.g. "1~100之间的整数").
  Rule WithDesc(std::string text, std::vector<Arg> args = {}) && {
    desc = {std::move(text), std::move(args)};
    return std::move(*this);
  }
};

Rule<std::string> TextIsOneOf(std::vector<std::string> items);
Rule<std::string> TextHasPrefix(std::string prefix, bool ignoreCase = false);
// What the column a text is stored in holds, so that a value it would refuse is refused with a 400 rather
// than by the database: valid UTF-8 (the columns are utf8mb4) of at most max characters (a VARCHAR(max)), of
// at most max bytes (a TEXT), or, for a comma-separated list whose items are stored one a row, items of at
// most max characters once trimmed.
Rule<std::string> TextMaxLength(std::size_t max);
Rule<std::string> TextMaxBytes(std::size_t max);
Rule<std::string> ListItemsMaxLength(std::size_t max);
template <typename T>
Rule<T> ValueIsOneOf(std::vector<T> items);
template <typename T>
Rule<T> ValueBetween(T min, T max);
template <typename T>
Rule<T> ValueGreaterThan(T min);

// What every declaration offers to the dispatcher and the catalogue.
class Param {
 public:
  virtual ~Param() = default;
  const std::string& Name() const { return key_; }
  virtual std::string_view TypeName() const = 0;
  bool Required() const { return required_; }
  // Its values carry a credential: records of the call that leave the process show them masked.
  bool Secret() const { return secret_; }
  // The default in default text form (%v).
  virtual std::optional<std::string> Default() const = 0;
  // Each rule's description formatted and split into paragraphs.
  virtual std::vector<std::vector<std::string>> Rules(const Printer* p) const = 0;
  std::vector<std::string> Help(const Printer* p) const;
  // The parse step: on success returns no messages and fills out (possibly with nothing);
  // on failure one or two messages (failure, rule description).
  virtual std::vector<ParametricMessage> Parse(const RawValues& raw, std::vector<Arg>& out) const = 0;

 protected:
  explicit Param(std::string_view name) : key_(NormaliseName(name)) {}
  std::string key_;
  ParametricMessage help_;
  bool required_ = false;
  bool secret_ = false;
  ParametricMessage missing_{"missing required argument '%s'", {}};
};

template <typename T>
class TypedParam : public Param {
 public:
  explicit TypedParam(std::string_view name) : Param(name) {}
  TypedParam& WithHelp(std::string text, std::vector<Arg> args = {}) {
    help_ = {std::move(text), std::move(args)};
    return *this;
  }
  TypedParam& WithDefault(T v) {
    default_ = std::move(v);
    return *this;
  }
  // Marks the parameter required; an optional text replaces the missing message (trimmed; empty keeps the
  // default); two or more texts raise "IsRequired(): too many arguments".
  TypedParam& IsRequired(std::vector<std::string> message = {});
  TypedParam& IsSecret(bool on = true) {
    secret_ = on;
    return *this;
  }
  TypedParam& WithRules(std::vector<Rule<T>> rules) {
    for (auto& r : rules) rules_.push_back(std::move(r));
    return *this;
  }

  std::string_view TypeName() const override { return zep::TypeName<T>(); }
  std::optional<std::string> Default() const override;
  std::vector<std::vector<std::string>> Rules(const Printer* p) const override;
  std::vector<ParametricMessage> Parse(const RawValues& raw, std::vector<Arg>& out) const override;

 private:
  std::optional<T> default_;
  std::vector<Rule<T>> rules_;
};

// Declares a parameter: NewParam<std::int64_t>("limit").WithDefault(10)... (handlers copy the declaration).
template <typename T>
TypedParam<T> NewParam(std::string_view name) {
  return TypedParam<T>(name);
}

// Collects raw values from headers ("x-" prefix), cookies, the body (PUT/POST/PATCH: multipart, form, JSON) and the
// query, later sources replacing earlier ones per name. Returns the parser's error text when the body is malformed.
std::optional<std::string> CollectRaw(const Request& r, RawValues& out);

// Runs every declared parameter's parse step over the collected values; fills args (declared values, then the rest
// as extras). Returns the first failure's messages, empty on success.
std::vector<ParametricMessage> Validate(const std::map<std::string, std::shared_ptr<Param>>& params, RawValues raw,
                                        Args& args);

// Splits a formatted text into paragraphs: blank lines separate paragraphs, trailing white space is dropped, and the
// leading white space of a paragraph's first line is removed from every line of it that starts with the same.
std::vector<std::string> Paragraphs(std::string_view text);

}  // namespace zep

/*
 * Turns request texts into typed values and hands them back by name. parseDigits and floatLiteral
 * check the syntax; ParseUint, ParseInt and ParseFloat wrap them, apply the width limits and word
 * the errors. ToArg and FromArg move values in and out of the wide storage of Arg, and Args::Gets
 * compares type names before it converts. GetCSV joins both halves: it fetches one stored text and
 * runs its items through the parsers. The templates are defined here, so the instantiation list at
 * the end decides which types other sources can link against.
 */
#include "zep/args.h"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/text.h"

namespace zep {

namespace {

std::string syntaxError(std::string_view fn, std::string_view s) {
  return "strconv." + std::string(fn) + ": parsing " + Quote(s) + ": invalid syntax";
}
std::string rangeError(std::string_view fn, std::string_view s) {
  return "strconv." + std::string(fn) + ": parsing " + Quote(s) + ": value out of range";
}

// Setting bit 0x20 maps 'A'-'Z' to 'a'-'z' but alters other bytes too, so the result is fit for
// comparison with letters, not for output.
char lower(char c) {
  return char(c | 0x20);
}

// Underscores may only separate digits (or follow a base prefix), never lead, trail or double.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "0x_1" passes because the prefix counts as a
  // digit; "1__2" fails at the second underscore.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Catches an underscore in front of a non-digit, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// T cannot be deduced from the arguments, so callers name it. err may be null when the caller has
// no use for the text.
template <typename T>
std::optional<T> fail(std::string* err, std::string text) {
  if (err) *err = std::move(text);
  return std::nullopt;
}

// The unsigned digits of s (no sign) in base (0: from the prefix); range errors name `fn` and `whole`.
enum class UintStatus { kOk, kSyntax, kRange };
// out gets the value on kOk and the largest value of the width on kRange; on kSyntax it is left
// alone. ParseInt relies on the kRange part.
UintStatus parseDigits(std::string_view s, int base, int bits, std::uint64_t& out) {
  if (s.empty()) return UintStatus::kSyntax;
  bool base0 = base == 0;
  // The prefix is cut from s below, but underscoreOK needs it to accept "0x_1", so the full text
  // is kept.
  std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" drops to the octal branch,
      // where 'x' counts as digit 33 and is refused.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For the text "0" this leaves no characters, so the loop is skipped and the value stays
        // 0.
        s.remove_prefix(1);
      }
    }
  }
  if (bits <= 0 || bits > 64) bits = 64;
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. For 8 bits the
  // limit is 255.
  const std::uint64_t maxVal = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // The smallest n whose product with base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = ~std::uint64_t{0} / std::uint64_t(base) + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = unsigned(lower(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= unsigned(base)) return UintStatus::kSyntax;
    if (n >= cutoff) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n *= std::uint64_t(base);
    std::uint64_t n1 = n + d;
    // The first test sees the addition wrap: 18446744073709551616 gets past the cutoff, then
    // 18446744073709551610 + 6 becomes 0. The second enforces narrower widths. Either one ends the
    // scan, so "300x" at 8 bits is a range error, not a syntax error.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return UintStatus::kSyntax;
  out = n;
  return UintStatus::kOk;
}

// word must be lower case, since s alone is folded. ParseFloat checks the length first, which
// makes this a test of the whole text.
bool hasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// Checks the floating-point literal syntax (decimal or hexadecimal with a binary exponent, underscores
// between digits) and returns it without underscores, ready for strtod.
std::optional<std::string> floatLiteral(std::string_view s) {
  std::size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second dot ends the mantissa and is then refused by the full-length check near the end.
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
    clean += c;
  }
  if (!sawdigits) return std::nullopt;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    clean += expChar;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    // The exponent must open with a digit, so "1e" and "1e_5" fail here.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean += s[i];
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;
  return clean;
}

// Built on first use and kept for the life of the process. With it strtod_l reads '.' as the
// decimal point whatever locale the process has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

}  // namespace

std::string Quote(std::string_view s) {
  return Sprintf("%q", {std::string(s)});
}

std::string NormaliseName(std::string_view name) {
  return base::ToLower(base::TrimSpace(name));
}

// Takes just these spellings: "tRUE" and the empty text are errors. GetCSV deals with an empty
// item before it calls this.
std::optional<bool> ParseBool(std::string_view s, std::string* err) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail<bool>(err, syntaxError("ParseBool", s));
}

// No sign is accepted: '+' and '-' are not digits to parseDigits, so "-1" is a syntax error.
std::optional<std::uint64_t> ParseUint(std::string_view s, int base, int bits, std::string* err) {
  std::uint64_t v = 0;
  switch (parseDigits(s, base, bits, v)) {
    case UintStatus::kOk:
      return v;
    case UintStatus::kSyntax:
      return fail<std::uint64_t>(err, syntaxError("ParseUint", s));
    case UintStatus::kRange:
      break;
  }
  return fail<std::uint64_t>(err, rangeError("ParseUint", s));
}

std::optional<std::int64_t> ParseInt(std::string_view s, int base, int bits, std::string* err) {
  if (s.empty()) return fail<std::int64_t>(err, syntaxError("ParseInt", s));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (bits <= 0 || bits > 64) bits = 64;
  std::uint64_t un = 0;
  // The digits are read at 64 bits and the signed limits applied below. A lone sign leaves no
  // digits and fails here.
  if (parseDigits(digits, base, 64, un) == UintStatus::kSyntax) {
    return fail<std::int64_t>(err, syntaxError("ParseInt", s));
  }
  // Range failures of the digits leave un at the maximum, which every check below rejects.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  // With 8 bits the cutoff is 128: "127" passes and "128" fails, while "-128" passes the next
  // check because the negative side reaches one further.
  if (!neg && un >= cutoff) return fail<std::int64_t>(err, rangeError("ParseInt", s));
  if (neg && un > cutoff) return fail<std::int64_t>(err, rangeError("ParseInt", s));
  // Negating as unsigned avoids signed overflow at the lowest value: an un of 2^63 stays 2^63 and
  // converts to the smallest int64.
  return neg ? std::int64_t(0 - un) : std::int64_t(un);
}

std::optional<double> ParseFloat(std::string_view s, int bits, std::string* err) {
  // Infinity and NaN spellings, any case; NaN takes no sign.
  std::string_view rest = s;
  bool neg = false, sign = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    sign = true;
    rest.remove_prefix(1);
  }
  if ((rest.size() == 3 && hasPrefixFold(rest, "inf")) ||
      (rest.size() == 8 && hasPrefixFold(rest, "infinity"))) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!sign && rest.size() == 3 && hasPrefixFold(rest, "nan"))
    return std::numeric_limits<double>::quiet_NaN();

  auto lit = floatLiteral(s);
  if (!lit) return fail<double>(err, syntaxError("ParseFloat", s));
  // strtod_l does not clear errno on success, so an ERANGE left by an earlier call would be taken
  // for its own.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(lit->c_str(), &end, cLocale());
  if (end != lit->c_str() + lit->size()) return fail<double>(err, syntaxError("ParseFloat", s));
  // ERANGE can also report a result too close to zero; the isinf test lets those through, so
  // "1e-400" is accepted while "1e400" is refused.
  if (errno == ERANGE && std::isinf(v)) return fail<double>(err, rangeError("ParseFloat", s));
  if (bits == 32) {
    if (std::fabs(v) > double(std::numeric_limits<float>::max())) {
      return fail<double>(err, rangeError("ParseFloat", s));
    }
    // Rounds to float precision, so that the returned double equals a float: "0.1" becomes
    // 0.10000000149011612.
    v = double(float(v));
  }
  return v;
}

std::string ParametricMessage::Format(const Printer* p) const {
  // Without arguments the text is final: a percent sign in it is not a verb.
  if (Args.empty()) return Text;
  return p ? p->Sprintf(Text, Args) : Sprintf(std::string_view(Text), std::span<const Arg>(Args));
}

// Integers are widened to 64 bits and the type name keeps the declared width: an int8 of 5 is
// stored as an int64 of 5 with the type "int8".
template <typename T>
Arg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                std::is_same_v<T, float>) {
    return Arg(v);
  } else if constexpr (std::is_signed_v<T>) {
    return Arg::Typed(std::int64_t{v}, std::string(TypeName<T>()));
  } else {
    return Arg::Typed(std::uint64_t{v}, std::string(TypeName<T>()));
  }
}

// Looks at the alternative the Arg holds, not at its type name, and then narrows. A caller that
// needs the exact width must compare type() first, as Gets does.
template <typename T>
T FromArg(const Arg& a) {
  const auto& v = a.value();
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    if (auto* p = std::get_if<T>(&v)) return *p;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto* p = std::get_if<double>(&v)) return T(*p);
  } else if constexpr (std::is_signed_v<T>) {
    if (auto* p = std::get_if<std::int64_t>(&v)) return T(*p);
  } else {
    if (auto* p = std::get_if<std::uint64_t>(&v)) return T(*p);
  }
  throw act::Error(Sprintf("arg: value of type '%s' is not a %s", {a.type(), TypeName<T>()}));
}

// Lookups normalise the name but Set stores it as given, so Set has to be called with normalised
// names. The pointer leads into args_ and is not to be kept past Release.
const std::vector<Arg>* Args::raw(std::string_view name) const {
  auto it = args_.find(NormaliseName(name));
  return it == args_.end() ? nullptr : &it->second;
}

template <typename T>
std::vector<T> Args::Gets(std::string_view name) const {
  std::vector<T> out;
  const auto* values = raw(name);
  if (!values) return out;
  out.reserve(values->size());
  for (const Arg& a : *values) {
    // There is no conversion between widths: reading an int32 parameter as int64 throws.
    if (a.type() != TypeName<T>()) {
      throw act::Error(
          Sprintf("arg.gets: type of '%s' is '%T', not '%T'", {NormaliseName(name), a, ToArg<T>(T{})}));
    }
    out.push_back(FromArg<T>(a));
  }
  return out;
}

// An absent parameter or an empty text gives an empty list, not nullopt. A parameter that is not a
// string makes Get throw instead of filling err.
template <typename T>
std::optional<std::vector<T>> Args::GetCSV(std::string_view name, std::string* err) const {
  std::vector<T> out;
  std::string text = Get<std::string>(name);
  if (text.empty()) return out;
  std::string_view rest = text;
  for (;;) {
    // Without a comma substr takes the rest. Items are not trimmed and empty ones count: "a,"
    // gives "a" and "" as strings, and "1, 2" fails for integers because of the space.
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(item);
    } else if constexpr (std::is_same_v<T, bool>) {
      // Booleans read as parameters do: an empty item is true.
      auto v = item.empty() ? std::optional<bool>(true) : ParseBool(item, err);
      if (!v) return std::nullopt;
      out.push_back(*v);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto v = ParseFloat(item, sizeof(T) == 4 ? 32 : 64, err);
      if (!v) return std::nullopt;
      out.push_back(T(*v));
    } else if constexpr (std::is_signed_v<T>) {
      // The width comes from T, so "1,200" read as int8 fails on 200, and the 1 already read is
      // dropped with it.
      auto v = ParseInt(item, 10, int(sizeof(T) * 8), err);
      if (!v) return std::nullopt;
      out.push_back(T(*v));
    } else {
      auto v = ParseUint(item, 10, int(sizeof(T) * 8), err);
      if (!v) return std::nullopt;
      out.push_back(T(*v));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

nlohmann::json argJSON(const Arg& a) {
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, double>) {
          if (a.type() == "float32") {
            // The shortest text of the float itself, not of its widened double (0.1, not 0.100000001490116).
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, float(v));
            return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
          }
          return v;
        } else {
          return v;
        }
      },
      a.value());
}

}  // namespace

std::string Args::String() const {
  nlohmann::json obj = nlohmann::json::object();
  // Extras go in first so that a declared parameter of the same name overwrites them. Context
  // values are left out.
  for (const auto& [name, texts] : xtra_) obj[name] = texts;
  for (const auto& [name, values] : args_) {
    nlohmann::json list = nlohmann::json::array();
    for (const Arg& a : values) list.push_back(argJSON(a));
    obj[name] = std::move(list);
  }
  // With the default handler dump throws on invalid UTF-8; replace writes U+FFFD in its place.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Args::Release() {
  args_.clear();
  ctxt_.clear();
  xtra_.clear();
  i18n_.reset();
}

// A new type needs an entry here, a TypeName specialisation and a fitting branch in ToArg, FromArg
// and GetCSV.
#define ZEP_ARG_TYPES(X)                                                                          \
  X(bool)                                                                                         \
  X(std::string)                                                                                  \
  X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(std::uint8_t) X(std::uint16_t) \
      X(std::uint32_t) X(std::uint64_t) X(float) X(double)

#define ZEP_INSTANTIATE(T)                                       \
  template Arg ToArg<T>(const T&);                               \
  template T FromArg<T>(const Arg&);                             \
  template std::vector<T> Args::Gets<T>(std::string_view) const; \
  template std::optional<std::vector<T>> Args::GetCSV<T>(std::string_view, std::string*) const;
ZEP_ARG_TYPES(ZEP_INSTANTIATE)
#undef ZEP_INSTANTIATE
#undef ZEP_ARG_TYPES

}  // namespace zep

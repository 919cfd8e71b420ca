/*
 * Turns the arguments of a request into checked, typed values. CollectRaw gathers texts by name
 * from headers, cookies, body and query, using JSONScanner for JSON bodies; Validate then hands
 * them to each parameter's Parse, which converts every text, applies the rules and falls back to
 * the default. The rule makers pair a check with a description, and both are kept as format text
 * plus arguments so that they can be formatted later. Validate stops at the first parameter that
 * fails and passes names no parameter claimed on as extras.
 */
#include "zep/param.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "act/act.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "zep/form.h"

namespace zep {

namespace {

constexpr std::size_t kMaxFormBody = 10 << 20;  // url-encoded bodies
// Counts the brackets open inside one call of value(). Object() reads the outer brace of the
// arguments itself, so that one is not included.
constexpr std::size_t kMaxJSONDepth = 10000;

// Joins the items written '%v' with ", ", as rule descriptions list them.
template <typename T>
std::string quotedList(const std::vector<T>& items) {
  std::string out;
  for (const auto& item : items) {
    // Each item adds at least its two quotes, so out is empty only before the first one, even when
    // an item is the empty string.
    if (!out.empty()) out += ", ";
    out += Sprintf("'%v'", {ToArg<T>(item)});
  }
  return out;
}

// ---- JSON bodies
// -------------------------------------------------------------------------------------------------

// A validating JSON scanner that keeps each member's source text as sent. Nesting is tracked on an explicit
// stack, so deep input costs memory proportional to its depth bound, never the call stack.
class JSONScanner {
 public:
  // Keeps a view only: the text must outlive the scanner.
  explicit JSONScanner(std::string_view s) : s_(s) {}

  // Gives the error text, or nullopt on success. Members read before an error stay in out, so the
  // caller has to drop out when an error comes back.
  std::optional<std::string> Object(RawValues& out) {
    ws();
    if (eof()) return std::nullopt;  // an empty body carries no arguments
    if (peek() != '{') {
      char first = peek();
      // The value is scanned in full before its kind is refused, so broken syntax is reported
      // first: "[1" gives "unexpected EOF", while "[1]" gives the message about an array.
      if (!value()) return err_;
      if (first == 'n') return std::nullopt;  // null: no arguments either
      const char* kind = first == '['                     ? "array"
                         : first == '"'                   ? "string"
                         : (first == 't' || first == 'f') ? "bool"
                                                          : "number";
      return std::string("json: cannot unmarshal ") + kind + " into an object of arguments";
    }
    ++i_;
    ws();
    if (!eof() && peek() == '}') return std::nullopt;
    std::size_t members = 0;
    for (;;) {
      ws();
      if (eof() || peek() != '"') return failText("looking for beginning of object key string");
      std::string key;
      if (!string(&key)) return err_;
      ws();
      if (eof() || peek() != ':') return failText("after object key");
      ++i_;
      ws();
      // Blanks are skipped before start is taken, and value() stops right behind the value's last
      // character, so texts() gets the value without blanks around it and can tell its kind from
      // src[0].
      std::size_t start = i_;
      if (!value()) return err_;
      // Counts members as sent, repeated names included, so the map's size is no substitute for
      // it.
      if (++members > kMaxFields) return std::string("json: too many members");
      // Assignment: of two members whose names normalise to the same text, the later one wins.
      out[NormaliseName(key)] = texts(s_.substr(start, i_ - start));
      ws();
      if (eof()) return failText("");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') return std::nullopt;  // what follows the object is not read
      return failText("after object key:value pair");
    }
  }

 private:
  // The texts one member gives: a string, the strings of an array of strings, "" for null, else the source
  // text.
  static std::vector<std::string> texts(std::string_view src) {
    if (src[0] == '"') {
      std::string text;
      JSONScanner(src).string(&text);
      return {std::move(text)};
    }
    if (src == "null") return {std::string()};
    if (src[0] == '[') {
      std::vector<std::string> items;
      // ["a","b"] gives two texts, but [1,2] or ["a",null] gives one, the source text itself. An
      // empty array gives no text at all, so Parse treats the argument as absent.
      if (JSONScanner(src).stringArray(items) && items.size() <= kMaxFields) return items;
    }
    return {std::string(src)};
  }

  bool eof() const { return i_ >= s_.size(); }
  // Does not check the end: callers test eof() first or work on text that was already validated.
  char peek() const { return s_[i_]; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Records the error for the character at i_ and returns false, so that scanning methods can
  // return its result directly. i_ must therefore stand on the offending character; at the end of
  // the text the context is ignored and the message is "unexpected EOF".
  bool fail(std::string_view context) {
    if (eof()) {
      err_ = "unexpected EOF";
    } else {
      char c = peek();
      std::string shown = Quote(std::string_view(&c, 1));
      if (c == '\'') {
        shown = "'\\''";
      } else if (c == '"') {
        shown = "'\"'";
      } else {
        // Quote() puts the character in double quotes; they are exchanged for single ones here.
        // The two quote characters are written out above because their escaping differs between
        // the two styles.
        shown.front() = shown.back() = '\'';
      }
      err_ = "invalid character " + shown + " " + std::string(context);
    }
    return false;
  }
  std::string failText(std::string_view context) {
    fail(context);
    return err_;
  }

  bool hex4(char32_t& cp) {
    if (i_ + 4 > s_.size()) {
      // Moving to the end makes fail() report a cut-off escape as "unexpected EOF" and not blame
      // one of the digits present.
      i_ = s_.size();
      return fail("");
    }
    cp = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int digit = base::HexValue(s_[i_]);
      if (digit < 0) return fail("in \\u hexadecimal character escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 0xE and
      // 0xE9.
      cp = cp << 4 | char32_t(digit);
    }
    return true;
  }

  // At '"': scans the string, decoding it into out when given (invalid UTF-8 and lone surrogates become
  // U+FFFD).
  bool string(std::string* out) {
    // On success i_ stands just behind the closing quote. Text is appended to out without clearing
    // it, and with a null out the string is only validated.
    ++i_;
    while (!eof()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON requires control characters to be escaped, so a raw line feed or tab inside a string
      // is an error.
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (eof()) return fail("");
        char e = peek();
        ++i_;
        char plain = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            plain = e;
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u': {
            char32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
              std::size_t save = i_;
              i_ += 2;
              char32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;  // the second escape stands on its own
                cp = 0xFFFD;
              }
            } else if (cp >= 0xD800 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            if (out) base::AppendRune(*out, cp);
            // The rune is already written; going on to the code below the switch would add the
            // zero in plain as well.
            continue;
          }
          default:
            // i_ has already passed the escape character; stepping back lets the message name it.
            --i_;
            return fail("in string escape code");
        }
        if (out) *out += plain;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += char(c);
        ++i_;
        continue;
      }
      std::size_t n = base::RuneLen(s_, i_);
      if (out) {
        if (n) {
          out->append(s_.substr(i_, n));
        } else {
          base::AppendRune(*out, 0xFFFD);
        }
      }
      // An invalid byte is skipped alone, so every such byte gives a U+FFFD of its own and
      // scanning resumes at the next byte.
      i_ += n ? n : 1;
    }
    return fail("");
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (eof() || peek() != w) {
        return fail(std::string("in literal ") + std::string(word) + " (expecting '" + w + "')");
      }
      ++i_;
    }
    return true;
  }

  bool digits() {
    if (eof() || peek() < '0' || peek() > '9') return fail("in numeric literal");
    while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (!eof() && peek() == '0') {
      // A leading zero ends the integer part. In "01" the number is just 0, and the 1 left behind
      // is refused by whoever expects a comma or a closing bracket.
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // "key":  with the blanks around it.
  bool memberKey() {
    ws();
    if (eof() || peek() != '"') return fail("looking for beginning of object key string");
    if (!string(nullptr)) return false;
    ws();
    if (eof() || peek() != ':') return fail("after object key");
    ++i_;
    return true;
  }

  // Scans one value of any kind.
  bool value() {
    // The containers still open, innermost last. For [1,{"a":2}] it goes "[", then "[{" once the
    // comma after 1 leads to the object, then back to "[" at "}" and to empty at "]", which ends
    // the scan.
    std::vector<char> open;
    for (;;) {
      ws();
      if (eof()) return fail("");
      char c = peek();
      bool done = true;  // a complete value ended here
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxJSONDepth) return fail("exceeded max depth");
        open.push_back(c);
        ++i_;
        ws();
        // An empty container is complete at once. It has to be caught here, since a first element
        // or key is required otherwise; that is also why a trailing comma as in [1,] fails.
        if (!eof() && peek() == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else if (c == '{') {
          if (!memberKey()) return false;
          done = false;
        } else {
          done = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return fail("looking for beginning of value");
      }
      if (!done) continue;
      // Close what the value completes, or move on to the next element.
      for (;;) {
        // Returns before skipping blanks, so i_ marks the exact end of the value, on which
        // Object() relies when it cuts out the source text.
        if (open.empty()) return true;
        ws();
        if (eof()) return fail("");
        char d = peek();
        if (d == ',') {
          ++i_;
          // After a comma an object needs its next key and colon read here, while an array goes
          // straight on to a value.
          if (open.back() == '{' && !memberKey()) return false;
          break;
        }
        if (d == (open.back() == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(open.back() == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An array whose elements are all strings (the source was validated before).
  bool stringArray(std::vector<std::string>& out) {
    ++i_;
    ws();
    if (peek() == ']') return true;
    for (;;) {
      ws();
      // Stops at the first element that is no string and leaves the earlier ones in out; texts()
      // then discards the list.
      if (peek() != '"') return false;
      out.emplace_back();
      if (!string(&out.back())) return false;
      ws();
      if (peek() == ']') return true;
      ++i_;  // ','
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
};

// Later sources replace what earlier ones gave for a name.
void replaceFrom(RawValues& out, RawValues&& source) {
  // The whole list of a name is replaced, not extended: {"1"} for id followed by a source with
  // {"2"} leaves {"2"}.
  for (auto& [name, values] : source) out[name] = std::move(values);
}

// ---- typed values
// ------------------------------------------------------------------------------------------------

// One typed value from one text; false with *err set when the text does not convert.
template <typename T>
bool convert(const std::string& text, const std::optional<T>& dflt, std::optional<T>& out, std::string* err) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!text.empty()) out = text;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text.empty()) {
      out = true;
      return true;
    }
    auto v = ParseBool(text, err);
    if (!v) return false;
    out = *v;
    return true;
  } else {
    out = dflt.value_or(T{});
    if (text.empty()) return true;
    if constexpr (std::is_floating_point_v<T>) {
      auto v = ParseFloat(text, 64, err);
      if (!v) return false;
      if constexpr (std::is_same_v<T, float>) {
        // Parsed at 64 bits first; a magnitude above the largest finite float is refused before
        // the narrowing.
        if (std::fabs(*v) > 3.4028234663852886e38) {
          *err = "float32 out of range";
          return false;
        }
      }
      out = T(*v);
    } else if constexpr (std::is_signed_v<T>) {
      auto v = ParseInt(text, 0, 64, err);
      if (!v) return false;
      // Compared at 64 bits before the cast, which would otherwise change the number: 200 does not
      // fit an int8, whose largest value is 127.
      if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        *err = std::string(TypeName<T>()) + " out of range";
        return false;
      }
      out = T(*v);
    } else {
      auto v = ParseUint(text, 0, 64, err);
      if (!v) return false;
      if (*v > std::numeric_limits<T>::max()) {
        *err = std::string(TypeName<T>()) + " out of range";
        return false;
      }
      out = T(*v);
    }
    return true;
  }
}

}  // namespace

// ---- rules
// -------------------------------------------------------------------------------------------------------

Rule<std::string> TextIsOneOf(std::vector<std::string> items) {
  std::vector<std::string> folded;
  folded.reserve(items.size());
  for (const auto& item : items) folded.push_back(base::FoldCase(item));
  Rule<std::string> rule;
  // The allowed texts are folded once when the rule is made; a check folds only the incoming
  // value.
  rule.check = [folded = std::move(folded)](const std::string& v) -> ParametricMessage {
    if (std::find(folded.begin(), folded.end(), base::FoldCase(v)) != folded.end()) return {};
    // Arguments in check messages start at %[2] because Parse puts the argument's name in front of
    // them as %[1]. Descriptions are formatted without the name and count from the first argument.
    return {"case-insensitive text '%[2]v' is not allowed", {v}};
  };
  rule.desc = {"one of: %s (case-insensitive)", {quotedList(items)}};
  return rule;
}

Rule<std::string> TextHasPrefix(std::string prefix, bool ignoreCase) {
  Rule<std::string> rule;
  // The lowered prefix is for comparing, the prefix as given for the message.
  rule.check = [prefix, ignoreCase, lowered = base::ToLower(prefix)](const std::string& v) -> ParametricMessage {
    bool ok = ignoreCase ? base::ToLower(v).starts_with(lowered) : v.starts_with(prefix);
    if (ok) return {};
    return {"'%[2]s' does not start with '%[3]s'", {v, prefix}};
  };
  rule.desc = {ignoreCase ? "has prefix: %s (case insensitive)" : "has prefix: %s", {prefix}};
  return rule;
}

namespace {
// Characters of a UTF-8 text; none when it is not valid UTF-8, which a utf8mb4 column refuses as well.
std::optional<std::size_t> characters(std::string_view s) {
  std::size_t n = 0;
  // Counts code points, not bytes or visible glyphs: "é1" has three bytes and gives 2. The count
  // in the loop header is also advanced by the continue for ASCII.
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = base::RuneLen(s, i);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return n;
}

const ParametricMessage kNotUTF8{"text is not valid UTF-8", {}};
}  // namespace

Rule<std::string> TextMaxLength(std::size_t max) {
  Rule<std::string> rule;
  rule.check = [max](const std::string& v) -> ParametricMessage {
    const std::optional<std::size_t> n = characters(v);
    if (!n) return kNotUTF8;
    if (*n <= max) return {};
    return {"text of %[2]v characters is longer than %[3]v", {Arg(*n), Arg(max)}};
  };
  rule.desc = {"UTF-8, at most %v characters", {Arg(max)}};
  return rule;
}

Rule<std::string> TextMaxBytes(std::size_t max) {
  Rule<std::string> rule;
  rule.check = [max](const std::string& v) -> ParametricMessage {
    // The count itself does not matter here; the call only tests that the text is valid UTF-8.
    if (!characters(v)) return kNotUTF8;
    if (v.size() <= max) return {};
    return {"text of %[2]v bytes is longer than %[3]v", {Arg(v.size()), Arg(max)}};
  };
  rule.desc = {"UTF-8, at most %v bytes", {Arg(max)}};
  return rule;
}

Rule<std::string> ListItemsMaxLength(std::size_t max) {
  Rule<std::string> rule;
  rule.check = [max](const std::string& v) -> ParametricMessage {
    std::string_view rest = v;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole rest as the last item. With max 2, "ab,
      // cde" passes "ab", trims the second item to "cde" and fails it with 3 characters. Empty
      // items count 0 and pass.
      const std::optional<std::size_t> n = characters(base::TrimSpace(rest.substr(0, comma)));
      if (!n) return kNotUTF8;
      if (*n > max) return {"an item of %[2]v characters is longer than %[3]v", {Arg(*n), Arg(max)}};
      if (comma == std::string_view::npos) return {};
      rest.remove_prefix(comma + 1);
    }
  };
  rule.desc = {"comma-separated UTF-8 items of at most %v characters each", {Arg(max)}};
  return rule;
}

template <typename T>
Rule<T> ValueIsOneOf(std::vector<T> items) {
  Rule<T> rule;
  // The description has to be built first, since the next statement moves items into the check.
  rule.desc = {"one of: %s", {quotedList(items)}};
  rule.check = [items = std::move(items)](const T& v) -> ParametricMessage {
    if (std::find(items.begin(), items.end(), v) != items.end()) return {};
    return {"value (%[2]v) is not allowed", {ToArg<T>(v)}};
  };
  return rule;
}

template <typename T>
Rule<T> ValueBetween(T min, T max) {
  Rule<T> rule;
  rule.check = [min, max](const T& v) -> ParametricMessage {
    // Both ends are allowed: with 1 and 10, the values 1 and 10 pass while 0 and 11 fail.
    if (v < min) return {"value (%[2]v) less than min (%[3]v)", {ToArg<T>(v), ToArg<T>(min)}};
    if (v > max) return {"value (%[2]v) greater than max (%[3]v)", {ToArg<T>(v), ToArg<T>(max)}};
    return {};
  };
  rule.desc = {"value between %[1]v~%[2]v", {ToArg<T>(min), ToArg<T>(max)}};
  return rule;
}

template <typename T>
Rule<T> ValueGreaterThan(T min) {
  Rule<T> rule;
  rule.check = [min](const T& v) -> ParametricMessage {
    if (v > min) return {};
    return {"value (%[2]v) not greater than min (%[3]v)", {ToArg<T>(v), ToArg<T>(min)}};
  };
  rule.desc = {"value greater than %v", {ToArg<T>(min)}};
  return rule;
}

// ---- declarations
// ------------------------------------------------------------------------------------------------

std::vector<std::string> Param::Help(const Printer* p) const {
  return Paragraphs(help_.Format(p));
}

template <typename T>
TypedParam<T>& TypedParam<T>::IsRequired(std::vector<std::string> message) {
  // The vector stands for one optional message. A blank message is ignored and leaves the standing
  // text in place.
  if (message.size() > 1) throw act::Error("IsRequired(): too many arguments");
  required_ = true;
  if (!message.empty()) {
    std::string_view text = base::TrimSpace(message.front());
    if (!text.empty()) missing_ = {std::string(text), {}};
  }
  return *this;
}

template <typename T>
std::optional<std::string> TypedParam<T>::Default() const {
  if (!default_) return std::nullopt;
  return Sprintf("%v", {ToArg<T>(*default_)});
}

template <typename T>
std::vector<std::vector<std::string>> TypedParam<T>::Rules(const Printer* p) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(rules_.size());
  for (const auto& rule : rules_) out.push_back(Paragraphs(rule.desc.Format(p)));
  return out;
}

template <typename T>
std::vector<ParametricMessage> TypedParam<T>::Parse(const RawValues& raw, std::vector<Arg>& out) const {
  // Validate passes the same vector for every parameter, so leftovers must go before anything is
  // added. After a failure it is empty.
  out.clear();
  std::vector<T> values;
  if (auto it = raw.find(key_); it != raw.end()) {
    for (const std::string& text : it->second) {
      std::optional<T> v;
      std::string err;
      if (!convert<T>(text, default_, v, &err)) {
        return {{"argument '%[1]s' is not valid (%[2]v)", {key_, err}}};
      }
      // A string argument sent empty adds nothing, so it counts as missing when required and takes
      // the default otherwise.
      if (v) values.push_back(std::move(*v));
    }
  }
  if (values.empty()) {
    if (required_) {
      // A message of the service's own without verbs is final; handing it the name would only add noise.
      if (missing_.Text.find('%') == std::string::npos) return {missing_};
      return {{missing_.Text, {key_}}};
    }
    // The default goes out without passing the rules. A number sent as empty text differs:
    // convert() has put the default among the values, so it is checked.
    if (default_) out.push_back(ToArg<T>(*default_));
    return {};
  }
  // Rules run in the order they were added, each over all values, and the first failure ends the
  // check. out is filled only after every value has passed.
  for (const auto& rule : rules_) {
    for (const T& v : values) {
      ParametricMessage failure = rule.check(v);
      if (failure.empty()) continue;
      std::vector<ParametricMessage> messages;
      std::vector<Arg> args{Arg(key_)};
      // With key "size" and failure arguments 5 and 10 the list becomes size, 5, 10, so "less than
      // min" reads: value (5) less than min (10) (arg: size).
      args.insert(args.end(), failure.Args.begin(), failure.Args.end());
      messages.push_back({failure.Text + " (arg: %[1]s)", std::move(args)});
      if (!rule.desc.empty()) messages.push_back(rule.desc);
      return messages;
    }
  }
  out.reserve(values.size());
  for (const T& v : values) out.push_back(ToArg<T>(v));
  return {};
}

// ---- collection and validation
// -----------------------------------------------------------------------------------

std::optional<std::string> CollectRaw(const Request& r, RawValues& out) {
  // Sources are merged from weakest to strongest: headers, cookies, body, query. Each is collected
  // in a map of its own first, so repeated values within a source add up while a later source
  // replaces the name entirely.
  RawValues headers, cookies;
  for (const auto& [name, value] : r.headers.Fields()) {
    if (EqualFold(name, "Cookie")) ParseCookies(value, CookieRule::Strict, cookies);
    std::string n = NormaliseName(name);
    // Only headers whose normalised name starts with "x-" become arguments, under the name without
    // that prefix.
    if (n.size() > 1 && n.starts_with("x-")) headers[n.substr(2)].push_back(value);
  }
  replaceFrom(out, std::move(headers));
  replaceFrom(out, std::move(cookies));

  // Other methods have their body ignored, and so does a content type not handled below; neither
  // is an error.
  if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") {
    std::string err;
    MediaType mt = *ParseMediaType(r.headers.Get("Content-Type"), MediaRule::Lenient, err);
    RawValues body;
    bool form = false;
    if (mt.type == "multipart/form-data") {
      auto boundary = mt.params.find("boundary");
      if (boundary == mt.params.end() || boundary->second.empty()) {
        return std::string("no multipart boundary param in Content-Type");
      }
      MultipartReader mp(boundary->second, MultipartRule::Params());
      // An error returns before the body is merged, but header and cookie values are already in
      // out by then.
      if (!mp.Feed(r.body, err) || !mp.Finish(err)) return err;
      body = std::move(mp.values());
      form = true;
    } else if (mt.type == "application/x-www-form-urlencoded") {
      if (r.body.size() > kMaxFormBody) return std::string("http: POST too large");
      if (!ParseURLEncoded(r.body, FormRule::Params(), body, err)) return err;
      form = true;
    } else if (mt.type == "application/json") {
      if (auto err = JSONScanner(r.body).Object(body)) return err;
    }
    if (form) {
      // A form holds the body's values of a name followed by the query's.
      for (auto& [name, value] : ParseQuery(r.query)) body[NormaliseName(name)].push_back(std::move(value));
    }
    replaceFrom(out, std::move(body));
  }

  RawValues query;
  for (auto& [name, value] : ParseQuery(r.query)) query[NormaliseName(name)].push_back(std::move(value));
  // Merged last, so a name in the query replaces what headers, cookies or the body gave for it.
  replaceFrom(out, std::move(query));
  return std::nullopt;
}

std::vector<ParametricMessage> Validate(const std::map<std::string, std::shared_ptr<Param>>& params,
                                        RawValues raw, Args& args) {
  std::vector<Arg> values;
  // Parameters run in the order of the map's keys, which decides the failure reported when several
  // are wrong. args may already hold the earlier ones by then.
  for (const auto& [name, param] : params) {
    auto messages = param->Parse(raw, values);
    if (!messages.empty()) return messages;
    // A parameter without values or default is not set at all. The moved-from vector can be used
    // again because Parse clears it first.
    if (!values.empty()) args.Set(param->Name(), std::move(values));
    // raw is this function's own copy; what remains after the loop are the names no parameter
    // took.
    raw.erase(param->Name());
  }
  args.SetExtra(std::move(raw));
  return {};
}

std::vector<std::string> Paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  auto flush = [&] {
    if (lines.empty()) return;
    std::string_view first = lines.front();
    // The first line's leading blanks are taken off each line that has them, so deeper indentation
    // survives: "  a\n    b" becomes "a\n  b". A line indented less is kept as it is.
    std::string_view indent = first.substr(0, first.size() - base::TrimLeftSpace(first).size());
    std::string para;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      std::string_view line = lines[k];
      if (!indent.empty() && line.starts_with(indent)) line.remove_prefix(indent.size());
      if (k) para += '\n';
      para += line;
    }
    out.push_back(std::move(para));
    lines.clear();
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r') clean += c;
  }
  // rest and the collected lines are views into clean, which must not change from here on.
  std::string_view rest = clean;
  for (;;) {
    std::size_t nl = rest.find('\n');
    // Trimming the right side makes a line of blanks count as empty, so it ends a paragraph too.
    // Several in a row add nothing, because flush() ignores an empty list.
    std::string_view line = base::TrimRightSpace(rest.substr(0, nl));
    if (line.empty()) {
      flush();
    } else {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Text that does not end in an empty line still has its last paragraph pending.
  flush();
  return out;
}

// The member templates are defined in this file, so other files can link only against the types
// instantiated here; a new parameter type needs its own line.
template class TypedParam<bool>;
template class TypedParam<std::string>;

// Numeric types also get the value rules; bool and std::string above have only the parameter
// class.
#define ZEP_NUMERIC(T)                              \
  template class TypedParam<T>;                     \
  template Rule<T> ValueIsOneOf<T>(std::vector<T>); \
  template Rule<T> ValueBetween<T>(T, T);           \
  template Rule<T> ValueGreaterThan<T>(T);
ZEP_NUMERIC(std::int8_t)
ZEP_NUMERIC(std::int16_t)
ZEP_NUMERIC(std::int32_t)
ZEP_NUMERIC(std::int64_t)
ZEP_NUMERIC(std::uint8_t)
ZEP_NUMERIC(std::uint16_t)
ZEP_NUMERIC(std::uint32_t)
ZEP_NUMERIC(std::uint64_t)
ZEP_NUMERIC(float)
ZEP_NUMERIC(double)
#undef ZEP_NUMERIC

}  // namespace zep

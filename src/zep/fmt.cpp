/*
 * Renders Go-style printf formats over typed arguments into one string. Both Sprintf entry points
 * build a Formatter and call run, which parses one directive at a time into f_ and passes the
 * chosen argument to printArg. That dispatches on the value's kind to the integer, float or string
 * code, which appends to buf_, mostly through pad. The formatting methods read f_ instead of
 * taking flags as parameters, so several clear a flag for one call and restore it afterwards. Bad
 * verbs, bad indexes and missing or leftover arguments are reported inside the text as "%!..."
 * rather than raised.
 */
#include "zep/fmt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"
#include "base/utf8.h"

namespace zep {
namespace {

using base::kMaxRune;
using base::kRuneError;
// Index 16 holds the letter of the "0x" prefix, so passing one of these tables selects the case of
// digits and prefix together.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// Go's notion of printable: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // u_isgraph already refuses blanks, controls, format characters, surrogates and unassigned code
  // points, but accepts private-use ones, hence the second test.
  return u_isgraph(UChar32(r)) && u_charType(UChar32(r)) != U_PRIVATE_USE_CHAR;
}

void appendQuotedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Must come before the printable test: the quote and the backslash are printable and would
  // otherwise be written without their escape.
  if (r == char32_t(quote) || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    base::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    base::AppendHexLower(out, r, 2);
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  base::AppendHexLower(out, r, digits);
}

// strconv.Quote / QuoteToASCII.
std::string quoteString(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n, ok] = base::DecodeRune(s, i);
    if (!ok) {
      // An undecodable byte is written by its value, which keeps it distinct from a genuine
      // replacement character in the text.
      out += "\\x";
      base::AppendHexLower(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, r, '"', asciiOnly);
    }
    i += n;
  }
  out += '"';
  return out;
}

// A backquoted literal has no escapes, so text qualifies only if it can stand there verbatim: no
// backquote, no control character but the tab, no byte order mark and no undecodable byte.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n, ok] = base::DecodeRune(s, i);
    i += n;
    if (n > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // An encoded replacement character is longer than one byte and has passed above, so here the
    // value means a byte that did not decode.
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Inserts "," between groups of three digits of a run of decimal digits.
std::string groupDigits(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // The first group takes the odd digits: "1234567" has lead 1 and gives "1,234,567". A length
  // divisible by three starts with a full group, or the result would begin with a comma.
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits.substr(0, lead));
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits.substr(i, 3));
  }
  return out;
}

// Decimal digits of a finite, non-negative value: value = 0.d1d2d3... x 10^dp, no trailing zeros
// (a zero value is the single digit "0" with dp 1). sig < 0 asks for the shortest exact round trip.
struct Digits {
  std::string d;
  // Position of the decimal point relative to the first digit: 123.45 is "12345" with dp 3,
  // 0.00123 is "123" with dp -2.
  int dp = 0;
};

// Lets to_chars write the scientific form, then takes it apart: the digits without their point go
// to d, the exponent to dp.
Digits decimalDigits(double v, bool is32, int sig) {
  // The 32 spare bytes cover the shortest form too: 17 digits, a point and an exponent such as
  // "e-308" need 23.
  std::string buf(size_t(std::max(sig, 0)) + 32, '\0');
  char* first = buf.data();
  char* last = first + buf.size();
  std::to_chars_result res;
  if (sig < 0) {
    // The shortest form depends on the type: 0.1 held as a float gives the digit "1", but widened
    // to double it would need "10000000149011612".
    res = is32 ? std::to_chars(first, last, float(v), std::chars_format::scientific)
               : std::to_chars(first, last, v, std::chars_format::scientific);
  } else {
    // sig counts all significant digits while to_chars counts those after the point. Callers pass
    // at least 1 here.
    res = std::to_chars(first, last, v, std::chars_format::scientific, sig - 1);
  }
  std::string_view s(first, res.ptr - first);
  auto e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars takes no leading '+'; with it left in place, "+02" would fail to parse and exp
  // would stay 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // The scientific form has one digit before the point and Digits has none: 1.2345e+02 becomes dp
  // 3.
  out.dp = exp + 1;
  return out;
}

// Writes the sign and at least two digits: 5 gives "+05", -308 gives "-308".
void appendExp(std::string& out, int exp) {
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e form from digits: d.ddd e±dd with prec digits after the point.
void fmtE(std::string& out, const Digits& dg, int prec, char fmt) {
  out += dg.d[0];
  if (prec > 0) {
    out += '.';
    // decimalDigits strips trailing zeros, so they are put back up to the precision: "15" with
    // prec 3 gives 1.500.
    for (int i = 1; i <= prec; ++i) out += i < int(dg.d.size()) ? dg.d[i] : '0';
  }
  out += fmt;
  appendExp(out, dg.d == "0" ? 0 : dg.dp - 1);
}

// %f form from digits with prec digits after the point.
void fmtF(std::string& out, const Digits& dg, int prec) {
  int nd = int(dg.d.size());
  if (dg.dp > 0) {
    // Positions beyond the stored digits are zeros: "12" with dp 4 gives 1200.
    for (int i = 0; i < dg.dp; ++i) out += i < nd ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th fractional digit, negative while still in the zeros after the point:
      // "123" with dp -2 starts at j = -2 and gives .00123.
      int j = dg.dp + i - 1;
      out += (j >= 0 && j < nd) ? dg.d[j] : '0';
    }
  }
}

// %x / %b of a float: Go's binary forms.
void fmtBinary(std::string& out, double v, bool is32, int prec, char fmt) {
  int mantbits = is32 ? 23 : 52;
  int expbits = is32 ? 8 : 11;
  int bias = is32 ? -127 : -1023;
  std::uint64_t bits = is32 ? std::bit_cast<std::uint32_t>(float(v)) : std::bit_cast<std::uint64_t>(v);
  int exp = int(bits >> mantbits) & ((1 << expbits) - 1);
  std::uint64_t mant = bits & ((std::uint64_t{1} << mantbits) - 1);
  // A zero exponent field means zero or a subnormal: there is no implicit leading 1, and the
  // exponent is that of the smallest normal number.
  if (exp == 0) {
    ++exp;
  } else {
    mant |= std::uint64_t{1} << mantbits;
  }
  exp += bias;
  // The mantissa stays a whole number, so the exponent drops by its width: 1.0 as a double gives
  // 4503599627370496p-52.
  if (fmt == 'b') {
    out += std::to_string(mant);
    out += 'p';
    exp -= mantbits;
    if (exp >= 0) out += '+';
    out += std::to_string(exp);
    return;
  }
  // Zero would otherwise carry the subnormal exponent, -1022 for a double.
  if (mant == 0) exp = 0;
  // Puts the leading 1 at bit 60, with fifteen hex digits of fraction below it. The loop then
  // shifts subnormals up until they have that form as well.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = unsigned(prec) * 4;
    std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. The dropped bits equal 1<<59 exactly at a tie, and OR-ing in the last
    // kept bit tips the comparison only when that bit is odd.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding carried into the next bit: 1.5 with prec 0 rounds to 2, which is renormalised to
    // 0x1p+01.
    if (mant & (std::uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  std::string_view hex = fmt == 'X' ? kUpperHex : kLowerHex;
  out += '0';
  out += fmt;
  out += char('0' + ((mant >> 60) & 1));
  // Drops the leading digit just written, so the next hex digit is always found in the top four
  // bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  appendExp(out, exp);
}

// strconv.FormatFloat: the sign is written only for negative values.
std::string formatFloat(double v, char fmt, int prec, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit rather than v < 0, so that negative zero keeps its sign.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  switch (fmt) {
    case 'b':
    case 'x':
    case 'X':
      fmtBinary(out, v, is32, prec, fmt);
      return out;
    case 'f':
    case 'F':
      if (prec < 0) {
        Digits dg = decimalDigits(v, is32, -1);
        fmtF(out, dg, std::max(int(dg.d.size()) - dg.dp, 0));
      } else {
        // Room for 309 integer digits, the point and the fraction.
        std::string buf(size_t(prec) + 320, '\0');
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
        out.append(buf.data(), r.ptr);
      }
      return out;
    case 'e':
    case 'E': {
      Digits dg = decimalDigits(v, is32, prec < 0 ? -1 : prec + 1);
      fmtE(out, dg, prec < 0 ? int(dg.d.size()) - 1 : prec, fmt);
      return out;
    }
    default: {  // 'g', 'G'
      bool shortest = prec < 0;
      if (prec == 0) prec = 1;
      Digits dg = decimalDigits(v, is32, shortest ? -1 : prec);
      // Zero counts as having no digits, although d holds "0" for the writers below.
      int nd = dg.d == "0" ? 0 : int(dg.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      // The shortest form switches to an exponent from 10^6 on, whatever its digit count: 123456
      // stays as it is, 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (nd == 0) exp = 0;
      if (exp < -4 || exp >= eprec) {
        // No zeros are added after the last real digit in the exponent form. Line by line: 1234
        // with prec 3 has exp 3, not below eprec 3, and gives 1.23e+03.
        if (prec > nd) prec = nd;
        fmtE(out, dg, std::max(prec - 1, 0), fmt == 'G' ? 'E' : 'e');
        return out;
      }
      // prec counts significant digits, while fmtF wants those after the point. For 12.5 with prec
      // 5, prec becomes 3 and one fractional digit is left, so no zeros trail.
      if (prec > dg.dp) prec = nd;
      fmtF(out, dg, std::max(prec - dg.dp, 0));
      return out;
    }
  }
}

// One formatting run over a format and its arguments; group_ turns on thousands grouping.
class Formatter {
 public:
  explicit Formatter(bool group) : group_(group) {}

  // Good for one call per object: it moves buf_ out at the end and does not reset reordered_.
  std::string run(std::string_view format, std::span<const Arg> a);

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    // For the verb 'v', run moves '#' and '+' here and clears the plain flags, so "%+v" of 5
    // prints no sign.
    bool plusV = false, sharpV = false;
    bool widPresent = false, precPresent = false;
    // Neither is negative once printArg runs: a negative width argument turns into left alignment,
    // a negative precision is dropped.
    int wid = 0, prec = 0;
  };

  void writePadding(int n);
  void pad(std::string_view s);
  void printArg(const Arg& a, char32_t verb);
  void badVerb(char32_t verb);
  void fmtInteger(std::uint64_t u, bool isSigned, char32_t verb);
  void fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits,
                      bool group);
  void fmtFloat(double v, bool is32, char32_t verb);
  void fmtFloatAs(double v, bool is32, char fmt, int prec, bool group);
  void fmtString(const std::string& s, char32_t verb);
  void fmtSx(std::string_view s, std::string_view digits);
  std::string_view truncate(std::string_view s) const;
  void argNumber(int& argNum, std::string_view format, size_t& i, int numArgs, bool& found);

  bool group_;
  std::string buf_;
  Flags f_;
  // Borrowed from the caller's span. printArg sets it so that badVerb can report the argument.
  const Arg* arg_ = nullptr;
  // Stays set for the rest of the run once a '[' index has been met, and then leftover arguments
  // go unreported.
  bool reordered_ = false;
  // Reset for each directive; when false, run writes BADINDEX instead of formatting.
  bool goodArgNum_ = true;
};

// The fill character comes from f_.zero, so callers that need blanks must clear that flag first.
void Formatter::writePadding(int n) {
  if (n <= 0) return;
  buf_.append(size_t(n), f_.zero ? '0' : ' ');
}

void Formatter::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_ += s;
    return;
  }
  // Width is counted in runes, not bytes: a two-byte letter takes one column.
  int width = f_.wid - int(base::RuneCount(s));
  if (!f_.minus) {
    writePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    writePadding(width);
  }
}

// Writes "%!verb(type=value)". The value goes through printArg with 'v', which every kind accepts,
// so the two do not call each other endlessly.
void Formatter::badVerb(char32_t verb) {
  buf_ += "%!";
  base::AppendRune(buf_, verb);
  buf_ += '(';
  if (std::holds_alternative<std::monostate>(arg_->value()) && arg_->type() == "<nil>") {
    buf_ += "<nil>";
  } else {
    buf_ += arg_->type();
    buf_ += '=';
    printArg(*arg_, 'v');
  }
  buf_ += ')';
}

void Formatter::fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb,
                               std::string_view digits, bool group) {
  bool negative = isSigned && std::int64_t(u) < 0;
  // Negating the unsigned value is well defined even for the smallest int64, whose magnitude does
  // not fit the signed type.
  if (negative) u = -u;

  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    // Zero padding is turned into a minimum digit count, which puts the zeros after the sign:
    // "%06d" of -42 has prec 5 and gives -00042. A "0x" prefix is not deducted and comes on top of
    // the width.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::string num;
  // The body runs once even for zero, so there is always a digit and num[0] below is valid.
  do {
    num += digits[u % unsigned(base)];
    u /= unsigned(base);
  } while (u != 0);
  std::reverse(num.begin(), num.end());
  if (group) num = groupDigits(num);
  if (int(num.size()) < prec) num.insert(0, size_t(prec) - num.size(), '0');

  std::string prefix;
  if (f_.sharp) {
    if (base == 2) prefix = "0b";
    // An octal number that already starts with 0, by value or by precision, gets no second one:
    // "%#.4o" of 8 gives 0010.
    if (base == 8 && num[0] != '0') prefix = "0";
    if (base == 16) prefix = std::string("0") + digits[16];
  }
  if (verb == 'O') prefix = "0o" + prefix;
  if (negative) {
    prefix.insert(0, 1, '-');
  } else if (f_.plus) {
    prefix.insert(0, 1, '+');
  } else if (f_.space) {
    prefix.insert(0, 1, ' ');
  }
  // Zero padding was done as precision above.
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(prefix + num);
  f_.zero = oldZero;
}

void Formatter::fmtInteger(std::uint64_t u, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      // "%#v" shows unsigned values in hexadecimal, 255 as 0xff. run has cleared sharp for this
      // verb, so it is set here for the prefix and restored afterwards.
      if (f_.sharpV && !isSigned) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        fmtIntegerBase(u, 16, false, 'v', kLowerHex, false);
        f_.sharp = sharp;
        return;
      }
      [[fallthrough]];
    case 'd':
      return fmtIntegerBase(u, 10, isSigned, verb, kLowerHex, group_);
    case 'b':
      return fmtIntegerBase(u, 2, isSigned, verb, kLowerHex, false);
    case 'o':
    case 'O':
      return fmtIntegerBase(u, 8, isSigned, verb, kLowerHex, false);
    case 'x':
      return fmtIntegerBase(u, 16, isSigned, verb, kLowerHex, false);
    case 'X':
      return fmtIntegerBase(u, 16, isSigned, verb, kUpperHex, false);
    case 'c': {
      std::string s;
      // A negative argument arrives as a huge unsigned number and so becomes the replacement rune
      // too.
      base::AppendRune(s, u > kMaxRune ? kRuneError : char32_t(u));
      return pad(s);
    }
    case 'q': {
      char32_t r = u > kMaxRune ? kRuneError : char32_t(u);
      if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
      std::string s = "'";
      appendQuotedRune(s, r, '\'', f_.plus);
      s += '\'';
      return pad(s);
    }
    // Digits are collected lowest first, so the fill zeros appended at the end lead after the
    // reversal: 0x41 gives "14", then "1400", then U+0041.
    case 'U': {
      std::string s = "U+";
      std::string hex;
      std::uint64_t v = u;
      do {
        hex += kUpperHex[v & 0xF];
        v >>= 4;
      } while (v != 0);
      int minDigits = f_.precPresent && f_.prec > 4 ? f_.prec : 4;
      while (int(hex.size()) < minDigits) hex += '0';
      s.append(hex.rbegin(), hex.rend());
      if (f_.sharp && u <= kMaxRune && isPrint(char32_t(u))) {
        s += " '";
        base::AppendRune(s, char32_t(u));
        s += '\'';
      }
      bool oldZero = f_.zero;
      f_.zero = false;
      pad(s);
      f_.zero = oldZero;
      return;
    }
    default:
      return badVerb(verb);
  }
}

// An explicit precision overrides the verb's default. The sign is split from the digits so that
// grouping and zero padding see the digits alone.
void Formatter::fmtFloatAs(double v, bool is32, char fmt, int prec, bool group) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = formatFloat(v, fmt, prec, is32);
  char sign = '+';
  if (num[0] == '-' || num[0] == '+') {
    sign = num[0];
    num.erase(0, 1);
  }
  if (f_.space && sign == '+' && !f_.plus) sign = ' ';
  if (num == "Inf" || num == "NaN") {
    // Not numbers to pad with zeros; NaN carries no sign unless asked for.
    bool oldZero = f_.zero;
    f_.zero = false;
    if (num == "NaN" && !f_.space && !f_.plus) {
      pad(num);
    } else {
      pad(std::string(1, sign) + num);
    }
    f_.zero = oldZero;
    return;
  }
  // Forms with an exponent are left ungrouped; in the others only the part before the point is
  // grouped, as in 1,234,567.5.
  if (group && num.find_first_of("eEpP") == std::string::npos) {
    size_t dot = num.find('.');
    num = groupDigits(std::string_view(num).substr(0, dot)) +
          (dot == std::string::npos ? std::string() : num.substr(dot));
  }
  if (f_.plus || sign != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && f_.widPresent && f_.wid > int(num.size()) + 1) {
      buf_ += sign;
      // The sign already written uses one column: "%08.2f" of -3.14159 has four characters in num,
      // so three zeros follow the sign: -0003.14.
      writePadding(f_.wid - int(num.size()) - 1);
      buf_ += num;
      return;
    }
    pad(std::string(1, sign) + num);
    return;
  }
  pad(num);
}

// Picks the default precision: -1 asks formatFloat for the shortest exact form, 6 gives six digits
// after the point.
void Formatter::fmtFloat(double v, bool is32, char32_t verb) {
  switch (verb) {
    case 'v':
      return fmtFloatAs(v, is32, 'g', -1, group_);
    case 'g':
    case 'G':
      return fmtFloatAs(v, is32, char(verb), -1, group_);
    case 'b':
    case 'x':
    case 'X':
      return fmtFloatAs(v, is32, char(verb), -1, false);
    case 'f':
    case 'F':
      return fmtFloatAs(v, is32, 'f', 6, group_);
    case 'e':
    case 'E':
      return fmtFloatAs(v, is32, char(verb), 6, false);
    default:
      return badVerb(verb);
  }
}

// Works on bytes: the precision limits bytes here, whereas truncate counts runes. The total width
// is computed first because the output is written straight to buf_, without pad.
void Formatter::fmtSx(std::string_view s, std::string_view digits) {
  int length = int(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With both flags every byte has its own prefix: "% #x" of "ab" gives "0x61 0x62", so width
      // goes from 4 to 8, plus one blank.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

std::string_view Formatter::truncate(std::string_view s) const {
  if (!f_.precPresent) return s;
  size_t i = 0;
  // Advances by whole runes, so the cut never splits a multi-byte character.
  for (int n = 0; n < f_.prec && i < s.size(); ++n) i += base::DecodeRune(s, i).len;
  return s.substr(0, i);
}

void Formatter::fmtString(const std::string& s, char32_t verb) {
  auto truncated = [&] { return truncate(s); };
  switch (verb) {
    case 'v':
      if (f_.sharpV) return pad(quoteString(s, false));
      return pad(truncated());
    case 's':
      return pad(truncated());
    case 'x':
      // Receives the whole string, since fmtSx applies the precision itself.
      return fmtSx(s, kLowerHex);
    case 'X':
      return fmtSx(s, kUpperHex);
    case 'q': {
      std::string_view t = truncated();
      if (f_.sharp && canBackquote(t)) return pad("`" + std::string(t) + "`");
      return pad(quoteString(t, f_.plus));
    }
    default:
      return badVerb(verb);
  }
}

void Formatter::printArg(const Arg& a, char32_t verb) {
  arg_ = &a;
  const Arg::Value& v = a.value();
  // Answered before looking at the value, so the type name can be printed for every kind, nil
  // included.
  if (verb == 'T') return pad(truncate(a.type()));
  if (std::holds_alternative<std::monostate>(v)) {
    if (verb == 'v') return pad("<nil>");
    return badVerb(verb);
  }
  if (const bool* b = std::get_if<bool>(&v)) {
    if (verb == 't' || verb == 'v') return pad(*b ? "true" : "false");
    return badVerb(verb);
  }
  // The signed value travels as its bit pattern, and the flag tells fmtIntegerBase to read it back
  // as signed.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return fmtInteger(std::uint64_t(*i), true, verb);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return fmtInteger(*u, false, verb);
  // Both float widths are held as double; the type name alone tells which shortest form applies.
  if (const auto* d = std::get_if<double>(&v)) return fmtFloat(*d, a.type() == "float32", verb);
  return fmtString(std::get<std::string>(v), verb);
}

// parsenum: a run of decimal digits; absurdly long numbers count as none.
bool parseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
  num = 0;
  bool isnum = false;
  if (start >= end) {
    newi = end;
    return false;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
    // Tested before each multiplication, so num cannot exceed 10,000,009 and int does not
    // overflow. Moving newi to the end swallows the rest of the format, and run then reports
    // NOVERB.
    if (num > 1000000) {
      num = 0;
      newi = end;
      return false;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
  return isnum;
}

// Reads an optional "[n]" at i, moving i past it and argNum to the zero-based index. In
// "%[2]*[1]d" the first call picks the width argument, a later one the value.
void Formatter::argNumber(int& argNum, std::string_view format, size_t& i, int numArgs, bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // "[n]": at least three bytes.
  bool ok = false;
  int index = 0;
  size_t wid = 1;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        int n = 0;
        size_t newi = 0;
        // newi == j requires digits alone between the brackets, so "[2x]" is refused.
        ok = parseNum(rest, 1, j, n, newi) && newi == j;
        index = ok ? n - 1 : 0;
        wid = j + 1;
        break;
      }
    }
  }
  // Without a closing bracket wid is still 1, and only the '[' is skipped.
  i += wid;
  if (ok && index >= 0 && index < numArgs) {
    argNum = index;
    found = true;
    return;
  }
  goodArgNum_ = false;
  // A well-formed number out of range still counts as found, so run does not look for a second
  // index before the verb.
  found = ok;
}

// Width or precision taken from an argument ("*").
bool intFromArg(std::span<const Arg> a, int& argNum, int& num) {
  num = 0;
  bool isInt = false;
  if (argNum < int(a.size())) {
    const Arg::Value& v = a[argNum].value();
    constexpr std::int64_t kLimit = 1000000;  // anything larger is not a sane width
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      isInt = *i >= -kLimit && *i <= kLimit;
      num = isInt ? int(*i) : 0;
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      isInt = *u <= std::uint64_t(kLimit);
      num = isInt ? int(*u) : 0;
    }
    // The argument is used up even when it is no usable integer, so the verb takes the one after
    // it.
    ++argNum;
  }
  return isInt;
}

// Reads each directive in the order flags, index, width, precision, index, verb. Problems are
// noted in the output and parsing goes on, except that a format ending before its verb stops the
// loop.
std::string Formatter::run(std::string_view format, std::span<const Arg> a) {
  const int numArgs = int(a.size());
  int argNum = 0;
  bool afterIndex = false;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (bool more = true; more && i < end;) {
      switch (format[i]) {
        case '#':
          f_.sharp = true;
          ++i;
          break;
        case '0':
          // Left alignment wins over zero padding in either order, since padding on the right with
          // zeros would change a number's value.
          f_.zero = !f_.minus;
          ++i;
          break;
        case '+':
          f_.plus = true;
          ++i;
          break;
        case '-':
          f_.minus = true;
          f_.zero = false;
          ++i;
          break;
        case ' ':
          f_.space = true;
          ++i;
          break;
        default:
          more = false;
      }
    }

    argNumber(argNum, format, i, numArgs, afterIndex);

    if (i < end && format[i] == '*') {
      ++i;
      f_.widPresent = intFromArg(a, argNum, f_.wid);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index was spent on the width, so the precision or the verb may bring its own.
      afterIndex = false;
    } else {
      size_t newi = i;
      f_.widPresent = parseNum(format, i, end, f_.wid, newi);
      i = newi;
      if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    // A point that is the last byte of the format is not taken as a precision; it is decoded below
    // as the verb.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      argNumber(argNum, format, i, numArgs, afterIndex);
      if (i < end && format[i] == '*') {
        ++i;
        f_.precPresent = intFromArg(a, argNum, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        size_t newi = i;
        f_.precPresent = parseNum(format, i, end, f_.prec, newi);
        i = newi;
        if (!f_.precPresent) {
          // A point without a number means precision 0, so "%.f" rounds to a whole number.
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) argNumber(argNum, format, i, numArgs, afterIndex);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    auto [verb, size, ok] = base::DecodeRune(format, i);
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument, ignores width and precision
    } else if (!goodArgNum_) {
      buf_ += "%!";
      base::AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= numArgs) {
      buf_ += "%!";
      base::AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(a[argNum], verb);
      // Counting continues from an indexed argument: "%[2]d %d" prints the second and then the
      // third.
      ++argNum;
    }
  }

  // Leftover arguments are reported unless the format picked arguments by index.
  if (!reordered_ && argNum < numArgs) {
    // Clears the last directive's width and flags, which would otherwise shape the leftover
    // values.
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = argNum; k < numArgs; ++k) {
      if (k > argNum) buf_ += ", ";
      if (std::holds_alternative<std::monostate>(a[k].value()) && a[k].type() == "<nil>") {
        buf_ += "<nil>";
      } else {
        buf_ += a[k].type();
        buf_ += '=';
        printArg(a[k], 'v');
      }
    }
    buf_ += ')';
  }
  return std::move(buf_);
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  return Formatter(false).run(format, args);
}

// Differs from the plain function only in grouping, which reaches decimal integers and the 'v',
// 'g' and 'f' float forms: 1234567 with "%d" gives 1,234,567, while "%x" is unchanged.
std::string Printer::Sprintf(std::string_view format, std::span<const Arg> args) const {
  return Formatter(true).run(format, args);
}

}  // namespace zep

#include "usermgr/internal/token_reader.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace usermgr {
namespace {

// Bytes a string carries as they are: printable ASCII but the quote and the backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  }
};
constexpr PlainBytes kPlain{};

// A strict JSON scanner over the answer, read front to back straight into the token. The JSON library's
// parser spends about 50 instructions a byte on this 1 KB answer (it keeps every byte for its error
// messages); this one copies runs of plain bytes at once. It never has to be complete or to phrase an error:
// whatever it does not know for sure is valid and meant as the general decoding would read it, it declines
// (returns false), and the caller reads the body the general way.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  // The next significant byte, or 0 at the end.
  char Peek() {
    Space();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool Null() { return word("null"); }

  bool Bool(bool& out) {
    if (word("true")) return out = true, true;
    if (word("false")) return out = false, true;
    return false;
  }

  // An integer without fraction or exponent; its magnitude and sign.
  bool Integer(bool& negative, std::uint64_t& magnitude) {
    Space();
    negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    }
    // A fraction or an exponent makes it a float: not for integer fields.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return false;
    return true;
  }

  // A string, unescaped into out.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const std::size_t n = base::RuneLen(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
      } else {
        return false;  // a control character
      }
    }
  }

  // Any value, checked and passed over.
  bool Skip(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      case '{':
        ++p_;
        if (Take('}')) return true;
        do {
          std::string key;
          if (!String(key) || !Take(':') || !Skip(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      case '[':
        ++p_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool word(std::string_view w) {
    Space();
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const int d = base::HexValue(*p_);
      if (d < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // A backslash escape at p_.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::AppendRune(out, cp);
    return true;
  }

  const char* p_;
  const char* end_;
};

template <typename T>
bool fits(bool negative, std::uint64_t magnitude, T& out) {
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      // The scanner passes magnitudes up to 2^63 only.
      const std::int64_t v = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
      if (v < std::numeric_limits<T>::min()) return false;
      out = static_cast<T>(v);
      return true;
    } else {
      if (magnitude != 0) return false;  // "-0" is zero
      out = 0;
      return true;
    }
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(magnitude);
  return true;
}

// The members of an object, each handed to member(key) with the scanner at its value; an empty object too.
template <typename Member>
bool members(Scanner& in, Member&& member) {
  if (!in.Take('{')) return false;
  if (in.Take('}')) return true;
  std::string key;
  do {
    if (!in.String(key) || !in.Take(':') || !member(key)) return false;
  } while (in.Take(','));
  return in.Take('}');
}

// A text field: a string, or null for the empty text (null reads as absent, and the last of repeated keys
// counts).
bool text(Scanner& in, std::string& out) {
  if (in.Peek() == 'n') {
    out.clear();
    return in.Null();
  }
  return in.String(out);
}

template <typename T>
bool integer(Scanner& in, T& out) {
  if (in.Peek() == 'n') {
    out = 0;
    return in.Null();
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  return in.Integer(negative, magnitude) && fits(negative, magnitude, out);
}

bool realm(Scanner& in, Realm& r) {
  return members(in, [&](const std::string& key) {
    if (key == "tag") return text(in, r.Tag);
    if (key == "name") return text(in, r.Name);
    if (key == "id") return integer(in, r.ID);
    return in.Skip();
  });
}

bool role(Scanner& in, RoleInfo& r) {
  return members(in, [&](const std::string& key) {
    if (key == "name") return text(in, r.Name);
    if (key == "realm") return text(in, r.Realm);
    if (key == "id") return integer(in, r.ID);
    return in.Skip();
  });
}

bool roles(Scanner& in, std::vector<RoleInfo>& out) {
  if (!in.Take('[')) return false;
  if (in.Take(']')) return true;
  do {
    out.emplace_back();
    if (in.Peek() == 'n') {
      if (!in.Null()) return false;  // a null element stays a zero role
    } else if (!role(in, out.back())) {
      return false;
    }
  } while (in.Take(','));
  return in.Take(']');
}

bool props(Scanner& in, std::map<std::string, std::string>& out) {
  out.clear();
  return members(in, [&](const std::string& key) { return in.String(out[key]); });
}

bool token(Scanner& in, Token& t) {
  return members(in, [&](const std::string& key) {
    const bool isNull = in.Peek() == 'n';
    if (key == "props") {
      if (isNull) return t.Props.clear(), in.Null();
      return props(in, t.Props);
    }
    if (key == "realm") {
      t.Realm.reset();
      if (isNull) return in.Null();
      return realm(in, t.Realm.emplace());
    }
    if (key == "roles") {
      t.Roles.reset();
      if (isNull) return in.Null();
      return roles(in, t.Roles.emplace());
    }
    if (key == "extern") {
      t.Extern = false;
      return isNull ? in.Null() : in.Bool(t.Extern);
    }
    if (key == "login") return text(in, t.Login);
    if (key == "name") return text(in, t.Name);
    if (key == "avatar") return text(in, t.Avatar);
    if (key == "token") return text(in, t.Token);
    if (key == "until") return text(in, t.Until);
    if (key == "expire") return integer(in, t.Expire);
    if (key == "id") return integer(in, t.ID);
    return in.Skip();
  });
}

// Back to the zero token (the last of repeated "data" keys counts).
void clear(Token& t) {
  t.Props.clear();
  t.Realm.reset();
  t.Login.clear();
  t.Name.clear();
  t.Avatar.clear();
  t.Token.clear();
  t.Until.clear();
  t.Extern = false;
  t.Roles.reset();
  t.Expire = 0;
  t.ID = 0;
}

}  // namespace

bool ReadVerifiedToken(std::string_view body, Token& out) {
  Scanner in(body);
  Token read;
  std::uint64_t code = 0;
  bool haveCode = false;
  const bool ok = members(in, [&](const std::string& key) {
    if (key == "code") {
      bool negative = false;
      haveCode = in.Integer(negative, code) && !negative;
      return haveCode;  // any other code (or a float) goes the general way
    }
    if (key == "data") {
      clear(read);
      if (in.Peek() == 'n') return in.Null();
      return token(in, read);
    }
    return in.Skip();
  });
  if (!ok || !in.AtEnd() || !haveCode || code != 200) return false;
  out = std::move(read);
  return true;
}

}  // namespace usermgr

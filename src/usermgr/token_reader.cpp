#include "usermgr/internal/token_reader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "zep/reply.h"

namespace usermgr {
namespace {

using zep::Json;

// Events of nlohmann's SAX interface, folded into a state machine over the few shapes a verified token has.
// Whatever the general decoder would refuse, or any reply but a plain success, makes the reader give up: the
// caller then reads the body the general way, which reports exactly. So this reader never has to phrase an error.
class TokenSax {
 public:
  explicit TokenSax(Token& out) : out_(out) {}

  bool Complete() const { return done_ && code_ == 200; }

  // ---- scalars
  bool null() {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    switch (top()) {
      case Frame::Envelope:
        if (key_ == "data") out_ = Token{};  // the last of repeated keys counts
        return key_ != "code";
      case Frame::Roles:
        out_.Roles->emplace_back();  // a null element stays a zero role
        return true;
      case Frame::Props:
        return false;  // map values must be strings
      default:
        clearField();  // null reads as absent: the field keeps its zero value
        return true;
    }
  }
  bool boolean(bool v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    if (top() == Frame::Token && key_ == "extern") {
      out_.Extern = v;
      return true;
    }
    return scalarOfNoInterest();
  }
  bool number_integer(Json::number_integer_t v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    return integer(v < 0, static_cast<std::uint64_t>(v), v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    return integer(false, v, 0);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    return scalarOfNoInterest();
  }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    switch (top()) {
      case Frame::Token:
        if (std::string* field = tokenText()) {
          *field = std::move(v);
          return true;
        }
        break;
      case Frame::Props:
        out_.Props[key_] = std::move(v);
        return true;
      case Frame::Realm:
        if (key_ == "tag") return assign(out_.Realm->Tag, v);
        if (key_ == "name") return assign(out_.Realm->Name, v);
        break;
      case Frame::Role:
        if (key_ == "name") return assign(out_.Roles->back().Name, v);
        if (key_ == "realm") return assign(out_.Roles->back().Realm, v);
        break;
      default:
        break;
    }
    return scalarOfNoInterest();
  }
  bool binary(Json::binary_t&) { return false; }

  // ---- containers
  bool key(std::string& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (stack_.empty()) return push(Frame::Envelope);
    switch (top()) {
      case Frame::Envelope:
        if (key_ == "data") {
          out_ = Token{};
          return push(Frame::Token);
        }
        if (key_ == "code") return false;
        break;
      case Frame::Token:
        if (key_ == "props") {
          out_.Props.clear();
          return push(Frame::Props);
        }
        if (key_ == "realm") {
          out_.Realm.emplace();
          return push(Frame::Realm);
        }
        if (isTokenKey()) return false;
        break;
      case Frame::Roles:
        out_.Roles->emplace_back();
        return push(Frame::Role);
      case Frame::Props:
        return false;
      case Frame::Realm:
        if (key_ == "tag" || key_ == "name" || key_ == "id") return false;
        break;
      case Frame::Role:
        if (key_ == "name" || key_ == "realm" || key_ == "id") return false;
        break;
    }
    return ++skip_, true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (stack_.empty()) return false;
    switch (top()) {
      case Frame::Envelope:
        if (key_ == "data" || key_ == "code") return false;
        break;
      case Frame::Token:
        if (key_ == "roles") {
          out_.Roles.emplace();
          return push(Frame::Roles);
        }
        if (isTokenKey()) return false;
        break;
      case Frame::Roles:
      case Frame::Props:
        return false;
      case Frame::Realm:
        if (key_ == "tag" || key_ == "name" || key_ == "id") return false;
        break;
      case Frame::Role:
        if (key_ == "name" || key_ == "realm" || key_ == "id") return false;
        break;
    }
    return ++skip_, true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Frame { Envelope, Token, Props, Realm, Roles, Role };

  Frame top() const { return stack_.back(); }
  bool push(Frame f) {
    stack_.push_back(f);
    return true;
  }
  bool end() {
    if (skip_ > 0) return --skip_, true;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  static bool assign(std::string& field, std::string& v) {
    field = std::move(v);
    return true;
  }

  bool isTokenKey() const {
    static constexpr std::string_view kKeys[] = {"props", "realm",  "login", "name",   "avatar", "token",
                                                 "until", "extern", "roles", "expire", "id"};
    for (auto k : kKeys) {
      if (key_ == k) return true;
    }
    return false;
  }

  void clearField() {
    switch (top()) {
      case Frame::Token:
        if (std::string* field = tokenText()) {
          field->clear();
        } else if (key_ == "props") {
          out_.Props.clear();
        } else if (key_ == "realm") {
          out_.Realm.reset();
        } else if (key_ == "roles") {
          out_.Roles.reset();
        } else if (key_ == "extern") {
          out_.Extern = false;
        } else if (key_ == "expire") {
          out_.Expire = 0;
        } else if (key_ == "id") {
          out_.ID = 0;
        }
        break;
      case Frame::Realm:
        if (key_ == "tag") out_.Realm->Tag.clear();
        if (key_ == "name") out_.Realm->Name.clear();
        if (key_ == "id") out_.Realm->ID = 0;
        break;
      case Frame::Role:
        if (key_ == "name") out_.Roles->back().Name.clear();
        if (key_ == "realm") out_.Roles->back().Realm.clear();
        if (key_ == "id") out_.Roles->back().ID = 0;
        break;
      default:
        break;
    }
  }

  std::string* tokenText() {
    if (key_ == "login") return &out_.Login;
    if (key_ == "name") return &out_.Name;
    if (key_ == "avatar") return &out_.Avatar;
    if (key_ == "token") return &out_.Token;
    if (key_ == "until") return &out_.Until;
    return nullptr;
  }

  // A scalar the reader does not store: fine under a key nobody reads, a type fault under a known key.
  bool scalarOfNoInterest() const {
    switch (top()) {
      case Frame::Envelope:
        return key_ != "code" && key_ != "data";
      case Frame::Token:
        return !isTokenKey();
      case Frame::Realm:
        return key_ != "tag" && key_ != "name" && key_ != "id";
      case Frame::Role:
        return key_ != "name" && key_ != "realm" && key_ != "id";
      case Frame::Props:
      case Frame::Roles:
        return false;
    }
    return false;
  }

  template <typename T>
  static bool fits(bool negative, std::uint64_t magnitude, std::int64_t signedValue, T& out) {
    if (negative) {
      if constexpr (std::is_signed_v<T>) {
        if (signedValue < std::numeric_limits<T>::min()) return false;
        out = static_cast<T>(signedValue);
        return true;
      } else {
        return false;
      }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(magnitude);
    return true;
  }

  bool integer(bool negative, std::uint64_t magnitude, std::int64_t signedValue) {
    switch (top()) {
      case Frame::Envelope:
        if (key_ == "code") {
          code_ = negative || magnitude > 1000 ? 0 : static_cast<int>(magnitude);
          return true;
        }
        break;
      case Frame::Token:
        if (key_ == "expire") return fits(negative, magnitude, signedValue, out_.Expire);
        if (key_ == "id") return fits(negative, magnitude, signedValue, out_.ID);
        break;
      case Frame::Realm:
        if (key_ == "id") return fits(negative, magnitude, signedValue, out_.Realm->ID);
        break;
      case Frame::Role:
        if (key_ == "id") return fits(negative, magnitude, signedValue, out_.Roles->back().ID);
        break;
      default:
        break;
    }
    return scalarOfNoInterest();
  }

  Token& out_;
  std::vector<Frame> stack_;
  std::string key_;
  int skip_ = 0;  // depth inside a value nobody reads
  int code_ = 0;
  bool done_ = false;
};

}  // namespace

bool ReadVerifiedToken(std::string_view body, Token& out) {
  Token read;
  TokenSax sax(read);
  if (!Json::sax_parse(body.begin(), body.end(), &sax) || !sax.Complete()) return false;
  out = std::move(read);
  return true;
}

}  // namespace usermgr

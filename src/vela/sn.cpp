/*
 * Parses, prints and checks serials made of a model, a batch and a sequence joined by hyphens.
 * Both parsers match a pattern, store the three parts in the object and then validate it through
 * check() and String(), so the length limit applies to the printed form and not to the text as
 * received. The check character is computed from that printed form too, so the parts have to be
 * stored before it can be compared.
 */
#include "vela/sn.h"

#include <re2/re2.h>

#include <cstdio>
#include <utility>

#include "vela/prop.h"

namespace vela {
namespace {

constexpr std::string_view kInvalidSerial = "invalid serial";
constexpr std::string_view kSequenceOverflow = "serial sequence overflow";
constexpr std::string_view kTooLong = "serial must not exceed 64 characters";
constexpr std::string_view kChecksumFailure = "ISO/IEC 7064 checksum failure";
constexpr size_t kMaxPrinted = 64;

// The model is the shortest prefix that lets the rest match, so a model may itself contain "-".
const RE2& lenientPattern() {
  static const RE2 re(R"(^([0-9A-Z.-]+?)-([0-9AB]{4,5})-(\d{1,5})$)");
  return re;
}

const RE2& strictPattern() {
  // Exactly five sequence digits are needed here, and A or B may stand only third in the batch:
  // 24A1 matches, 2AA1 does not. Without a check character the last group comes back empty.
  static const RE2 re(R"(^([0-9A-Z.-]+?)-([0-9]{2}[0-9AB][0-9]{1,2})-(\d{5})(?:-([0-9A-Z*]))?$)");
  return re;
}

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*";

// Upper case for the lenient parser. Besides a–z only 'ı' and 'ſ' have an upper-case form the serial
// pattern can accept ('I', 'S'); every other character fails the pattern whatever its case.
std::string upperSerial(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += char(c - 32);
    } else if (s.compare(i, 2, "\xC4\xB1") == 0) {
      // The two UTF-8 bytes become one letter, so the second byte has to be skipped.
      out += 'I', ++i;
    } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out += 'S', ++i;
    } else {
      out += c;
    }
  }
  return out;
}

int sequenceOf(const std::string& digits) {
  return std::stoi(digits);
}  // 1 to 5 digits: always fits

}  // namespace

SN::SN(std::string model, std::string batch, int seq)
    : model_(std::move(model)), batch_(std::move(batch)), seq_(seq) {}

std::optional<std::string> SN::check() const {
  // Parsed text can miss this range only with sequence 0, because the patterns stop at five
  // digits; the constructor stores whatever number it is given.
  if (seq_ < 1 || seq_ > 99999) return std::string(kSequenceOverflow);
  return std::nullopt;
}

std::optional<std::string> SN::Parse(std::string_view text) {
  const std::string s = upperSerial(TrimSpace(text));
  std::string model, batch, seq;
  if (!RE2::FullMatch(s, lenientPattern(), &model, &batch, &seq)) return std::string(kInvalidSerial);
  model_ = std::move(model);
  batch_ = std::move(batch);
  seq_ = sequenceOf(seq);
  if (auto err = check()) return err;
  if (String().size() > kMaxPrinted) return std::string(kTooLong);
  return std::nullopt;
}

std::optional<std::string> SN::ParseX(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  std::string model, batch, seq, checkChar;
  if (!RE2::FullMatch(s, strictPattern(), &model, &batch, &seq, &checkChar))
    return std::string(kInvalidSerial);
  model_ = std::move(model);
  batch_ = std::move(batch);
  seq_ = sequenceOf(seq);
  if (auto err = check()) return err;
  if (!checkChar.empty() && checkChar[0] != mod372()) return std::string(kChecksumFailure);
  if (String().size() > kMaxPrinted) return std::string(kTooLong);
  return std::nullopt;
}

std::string SN::String() const {
  char seq[24];
  std::snprintf(seq, sizeof seq, "%05d", seq_);
  std::string out;
  out.reserve(model_.size() + batch_.size() + 8);
  out.append(model_).append("-").append(batch_).append("-").append(seq);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c -= 32;
  return out;
}

char SN::mod372() const {
  return vela::mod372(String());
}

char mod372(std::string_view text) {
  int p = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A' + 10;
    else
      continue;
    // p stays within 0 to 36. ABC-24A1-00001 ends with p = 27, and (38 - 27) % 37 = 11 selects B;
    // p = 2 would give 36, the star.
    p = (p + v) * 2 % 37;
  }
  return kAlphabet[(38 - p) % 37];
}

}  // namespace vela

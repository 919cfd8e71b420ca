/*
 * Reads what an HTTP request carries as media types, cookies, URL-encoded forms and multipart
 * bodies, in a strict or a tolerant way as the caller's rule says. The one-shot parsers cut a
 * string view from the front and put their results in maps or a MediaType. MultipartReader is a
 * state machine over buffered bytes: Feed appends and steps, Finish settles what the end of the
 * body means, and a false from either is final. It goes from Preamble to Headers to Content to
 * Delimiter, then back to Headers or on to Done. ParseMultipart runs it over a whole body.
 */
#include "zep/form.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/text.h"
#include "zep/http.h"

namespace zep {

namespace {

// Two hex digits at s[i+1], s[i+2] as one byte; -1 when they are not there.
int hexPair(std::string_view s, std::size_t i) {
  // Both digits must lie inside s: for "a%4" with i = 1, i + 2 is 3, the size, so the answer is
  // -1.
  if (i + 2 >= s.size()) return -1;
  return base::HexByte(s[i + 1], s[i + 2]);
}

// ---- media types

bool isMediaTokenChar(char c) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
  // 127).
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of s. An empty result means no token was
// there, and s is then unchanged, so callers can test the next character.
std::string_view consumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isMediaTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    out.assign(tok);
    return !tok.empty();
  }
  // The quoted form moves s on only once the closing quote is found; without one the result is
  // false and out holds a partial value.
  out.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash makes the next byte literal, so an escaped quote does not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return false;
}

// Fails on the first deviation and names it in err. The slash part is optional, so a bare word
// such as "form-data" passes, which lets the same parser read a Content-Disposition value.
std::optional<MediaType> parseStrict(std::string_view v, std::string& err) {
  std::size_t semi = v.find(';');
  std::string_view base = base::TrimASCII(v.substr(0, semi));
  std::string_view rest = base;
  std::string_view type = consumeToken(rest);
  if (type.empty()) {
    err = "mime: no media type";
    return std::nullopt;
  }
  if (!rest.empty()) {
    if (rest.front() != '/') {
      err = "mime: expected slash after first token";
      return std::nullopt;
    }
    rest.remove_prefix(1);
    if (consumeToken(rest).empty()) {
      err = "mime: expected token after slash";
      return std::nullopt;
    }
    if (!rest.empty()) {
      err = "mime: unexpected content after media subtype";
      return std::nullopt;
    }
  }
  MediaType mt;
  mt.type = base::ToLowerASCII(base);
  // The view keeps its leading ";", because each round of the loop demands one before the next
  // parameter.
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    params = base::TrimASCII(params);
    if (params.empty()) break;
    if (params.front() != ';') {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    params.remove_prefix(1);
    params = base::TrimASCII(params);
    if (params.empty()) break;  // a trailing ";" is tolerated
    std::string_view key = consumeToken(params);
    params = base::TrimASCII(params);
    std::string value;
    if (key.empty() || params.empty() || params.front() != '=') {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    params.remove_prefix(1);
    params = base::TrimASCII(params);
    if (!consumeValue(params, value)) {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    std::string k = base::ToLowerASCII(key);
    // Names are compared in lower case, so "a=1; A=2" is refused as a duplicate.
    if (mt.params.count(k)) {
      err = "mime: duplicate parameter name";
      return std::nullopt;
    }
    mt.params.emplace(std::move(k), std::move(value));
  }
  return mt;
}

// A "%" without two hex digits is kept as it stands: "%41%zz" becomes "A%zz".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (int b = s[i] == '%' ? hexPair(s, i) : -1; b >= 0) {
      out += char(b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes what it can and has no failure result. For a repeated plain parameter the first value
// wins, since emplace leaves an existing key alone.
MediaType parseLenient(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  mt.type = base::ToLower(base::TrimSpace(v.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    std::size_t keyEnd = v.find_first_of("=;", i);
    std::string key = base::ToLower(base::TrimSpace(v.substr(i, keyEnd - i)));
    if (keyEnd == std::string_view::npos || v[keyEnd] == ';') {
      i = keyEnd == std::string_view::npos ? v.size() : keyEnd + 1;
      continue;  // a parameter without value means nothing here
    }
    // Turns the trimmed remainder back into an index into v: the first non-blank byte after "=",
    // or v.size() when nothing follows.
    i = v.size() - base::TrimLeftASCII(v.substr(keyEnd + 1)).size();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      // Inside quotes a ";" is part of the value. If the closing quote is missing, the value runs
      // to the end of v.
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      // Whatever stands between the closing quote and the next ";" is dropped.
      std::size_t next = v.find(';', i);
      i = next == std::string_view::npos ? v.size() : next + 1;
    } else {
      std::size_t next = v.find(';', i);
      value = std::string(base::TrimSpace(v.substr(i, next - i)));
      i = next == std::string_view::npos ? v.size() : next + 1;
    }
    // Extended form, charset'language'text: filename*=UTF-8''a%20b gives filename the value "a b".
    // The charset is not applied; the decoded bytes are stored as they are. Plain assignment here
    // against emplace below makes this form win over filename= in either order. Without two quote
    // marks the parameter is skipped.
    if (!key.empty() && key.back() == '*') {
      key.pop_back();
      std::size_t q1 = value.find('\'');
      std::size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      mt.params[key] = percentDecode(std::string_view(value).substr(q2 + 1));
    } else if (!key.empty()) {
      mt.params.emplace(key, std::move(value));
    }
  }
  return mt;
}

// ---- cookies

bool isCookieTokenChar(char c) {
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both.
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A pair with a bad name or value is skipped alone and the rest of the line is still read. A name
// without "=" is kept with an empty value.
void cookiesStrict(std::string_view line, RawValues& out) {
  line = base::TrimASCII(line, base::kLineSpace);
  while (!line.empty()) {
    std::size_t semi = line.find(';');
    std::string_view part = base::TrimASCII(line.substr(0, semi), base::kLineSpace);
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view name = base::TrimASCII(part.substr(0, eq), base::kLineSpace);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isCookieTokenChar)) continue;
    // The size test keeps a lone quote mark from counting as both ends; it then fails the
    // character check below.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    bool valid = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
    });
    if (valid) out[std::string(name)].emplace_back(value);
  }
}

// Requires "=" and a non-empty name but checks no characters. Blanks are trimmed around the whole
// pair only, so "a = b" yields the name "a " and the value " b".
void cookiesLoose(std::string_view s, RawValues& out) {
  while (!s.empty()) {
    std::size_t semi = s.find(';');
    std::string_view pair = base::TrimASCII(s.substr(0, semi));
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (pair.empty() || eq == 0 || eq == std::string_view::npos) continue;
    std::string_view value = pair.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out[std::string(pair.substr(0, eq))].emplace_back(value);
  }
}

// ---- url-encoded forms

std::string quotedBadEscape(std::string_view s) {
  // Finds the first escape that does not decode. substr clips at the end of s, so a value ending
  // in "%4" is reported with just those two bytes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && hexPair(s, i) < 0) return "invalid URL escape " + Quote(s.substr(i, 3));
  }
  return "invalid URL escape";
}

// ---- multipart

std::string decodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    // "a=3Db" becomes "a=b": the two digits are skipped here and the "=" by the loop's own
    // increment.
    if (int b = hexPair(s, i); b >= 0) {
      out += char(b);
      i += 2;
      continue;
    }
    // A soft line break: "=", optional blanks, then the line end.
    std::size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // The "\r" is optional, so a soft break may end in "\r\n" or "\n"; either way the break leaves
    // nothing in the output.
    if (j < s.size() && s[j] == '\r') ++j;
    if (j < s.size() && s[j] == '\n') {
      i = j;
      continue;
    }
    // Neither an escape nor a soft break: the "=" stays, and since i has not moved, the blanks
    // looked at above are copied too.
    out += '=';
  }
  return out;
}

// The last element of a path with "/" or "\" separators, as a sender's file name is taken.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // "C:\dir\x.txt" gives "x.txt" and "a/b/" gives "b". An empty path gives ".", and a lone
  // separator is returned as itself.
  if (p.empty()) return ".";
  std::size_t slash = p.find_last_of("/\\");
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

// Loose lines: a delimiter is the dash text at the start of a line followed by blanks and a line end, or by
// "--". Gives the length of the delimiter line from `at`, 0 when this is no delimiter, npos when more bytes
// are needed.
std::size_t delimiterLength(std::string_view s, std::size_t at, std::size_t dashLen, bool& final) {
  // Two bytes past the dash text are needed to tell a closing "--" from a line end, so with fewer
  // buffered the answer is to wait.
  std::size_t p = at + dashLen;
  if (p + 2 > s.size()) return std::string_view::npos;
  // The closing mark counts as soon as it is seen; the rest of its line is not examined and falls
  // into the epilogue.
  if (s.substr(p, 2) == "--") {
    final = true;
    return p + 2 - at;
  }
  p = s.size() - base::TrimLeftASCII(s.substr(p)).size();
  if (p >= s.size()) return std::string_view::npos;
  if (s[p] == '\n') return p + 1 - at;
  if (s[p] == '\r') {
    if (p + 1 >= s.size()) return std::string_view::npos;
    // A "\r" that is not followed by "\n" is no line end, so this is no delimiter.
    return s[p + 1] == '\n' ? p + 2 - at : 0;
  }
  return 0;
}

constexpr const char* kTooLarge = "multipart: message too large";
constexpr const char* kEOF = "multipart: NextPart: EOF";
// A delimiter line the body ends inside.
constexpr std::size_t kCut = std::string_view::npos - 1;

}  // namespace

// Only the strict rule can return nullopt and set err; the lenient one leaves err untouched.
std::optional<MediaType> ParseMediaType(std::string_view v, MediaRule rule, std::string& err) {
  if (rule == MediaRule::Lenient) return parseLenient(v);
  return parseStrict(v, err);
}

// Values are appended under their name in the order met, so a cookie sent twice keeps both.
void ParseCookies(std::string_view line, CookieRule rule, RawValues& out) {
  if (rule == CookieRule::Strict) {
    cookiesStrict(line, out);
  } else {
    cookiesLoose(line, out);
  }
}

// Pairs are stored as they are read, so after a failure out still holds those before the bad one.
bool ParseURLEncoded(std::string_view s, const FormRule& rule, RawValues& out, std::string& err) {
  std::size_t fields = 0;
  while (!s.empty()) {
    std::size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (rule.refuseSemicolons && pair.find(';') != std::string_view::npos) {
      err = "invalid semicolon separator in query";
      return false;
    }
    if (pair.empty()) continue;
    // Splits at the first "=": "a=b=c" has the value "b=c", "a" has an empty value, and "=b" is
    // kept under an empty key.
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    for (auto [raw, into] : {std::pair{rawKey, &key}, std::pair{rawValue, &value}}) {
      if (QueryUnescape(raw, *into)) continue;
      err = rule.quoteEscape ? quotedBadEscape(raw) : "invalid URL escape in " + std::string(pair);
      return false;
    }
    // Counts before storing, so with maxFields 2 the third non-empty pair fails.
    if (++fields > rule.maxFields) {
      err = "http: too many fields in form";
      return false;
    }
    out[rule.normaliseNames ? NormaliseName(key) : key].push_back(std::move(value));
  }
  return true;
}

MultipartReader::MultipartReader(std::string_view boundary, MultipartRule rule, FileBegin begin,
                                 FileData data)
    : dash_("--" + std::string(boundary)), rule_(rule), begin_(std::move(begin)), data_(std::move(data)) {}

// The body may arrive cut at any byte; a step that lacks data leaves it in buf_ for the next call.
// Since err is cleared first, false with an empty err means a file callback refused to go on.
bool MultipartReader::Feed(std::string_view data, std::string& err) {
  err.clear();
  if (state_ == State::Done) return true;  // an epilogue is ignored
  buf_.append(data);
  for (bool more = true; more;) {
    if (!step(err, more)) return false;
  }
  return true;
}

// Under strict lines eof_ is set before stepping, so a closing delimiter without a line end, left
// waiting by Feed, can be accepted now. Loose lines need no more steps, as "--" is recognised on
// arrival.
bool MultipartReader::Finish(std::string& err) {
  err.clear();
  if (rule_.strictLines && state_ != State::Done) {
    eof_ = true;
    for (bool more = true; more;) {
      if (!step(err, more)) return false;
    }
  }
  if (state_ == State::Done) return true;
  err = kEOF;
  return false;
}

// One step of work on what is buffered; more is false when the buffer holds too little to go on.
bool MultipartReader::step(std::string& err, bool& more) {
  // A handler sets more only after consuming input or changing state, which is what ends the loops
  // in Feed and Finish.
  more = false;
  switch (state_) {
    case State::Done:
      buf_.clear();
      return true;
    case State::Preamble:
      return preamble(err, more);
    case State::Headers:
      return headers(err, more);
    case State::Content:
      return partContent(err, more);
    case State::Delimiter:
      return delimiterLine(err, more);
  }
  return true;
}

// Up to the first delimiter line; what comes before is dropped as it is passed. Under strict lines, the first
// delimiter's line end is the body's.
bool MultipartReader::preamble(std::string& err, bool& more) {
  // b views buf_ directly, so it must not be read after an erase; the branches below erase only
  // once they are finished with it.
  std::string_view b = buf_;
  for (std::size_t from = 0;;) {
    std::size_t k = b.find(dash_, from);
    if (k == std::string_view::npos) {
      // Keep what could begin a delimiter: its line end and part of the dash text.
      const std::size_t drop = b.size() - std::min(b.size(), dash_.size() + 1);
      // Once bytes are dropped, index 0 is no longer the start of the body, and a match there
      // needs a line end before it.
      if (drop > 0) atStart_ = false;
      buf_.erase(0, drop);
      if (eof_) err = kEOF;
      return !eof_;
    }
    if ((k == 0 && atStart_) || (k > 0 && b[k - 1] == '\n')) {
      bool final = false;
      const std::size_t n = delimiterAt(b, k, true, final);
      if (n == kCut) {
        err = kEOF;
        return false;
      }
      if (n == std::string_view::npos) {
        // The "\n" before the dash text is kept, or the next pass could not tell that it begins a
        // line: "x\n--b" is cut to "\n--b".
        const std::size_t drop = k == 0 ? 0 : k - 1;
        if (drop > 0) atStart_ = false;
        buf_.erase(0, drop);
        return true;
      }
      if (n != 0) {
        buf_.erase(0, k + n);
        atStart_ = false;
        if (final) {
          state_ = State::Done;
        } else if (!openPart(err)) {
          return false;
        }
        more = true;
        return true;
      }
    }
    from = k + 1;
  }
}

// Returns the length of the delimiter line at k, 0 for no delimiter, npos when more bytes are
// needed, or kCut when the body ended inside the line. Callers must test the last two before using
// the result as a length.
std::size_t MultipartReader::delimiterAt(std::string_view b, std::size_t k, bool first, bool& final) {
  if (!rule_.strictLines) return delimiterLength(b, k, dash_.size(), final);
  // Strict: the line is read whole.
  const std::size_t nl = b.find('\n', k);
  if (nl == std::string_view::npos) {
    if (!eof_) return std::string_view::npos;
    // At the end of the body only a closing line may lack its line end; an opening delimiter cut
    // off here gives kCut.
    final = isFinalLine(b.substr(k));
    return final ? b.size() - k : kCut;
  }
  const std::string_view line = b.substr(k, nl + 1 - k);
  if (isDelimiterLine(line, first)) return line.size();
  final = isFinalLine(line);
  return final ? line.size() : 0;
}

// Can change nl_: a first delimiter of "--b\n" makes "\n" the line end that later delimiters, and
// the end of content in meets, are matched against.
bool MultipartReader::isDelimiterLine(std::string_view line, bool first) {
  if (!line.starts_with(dash_)) return false;
  std::string_view rest = base::TrimLeftASCII(line.substr(dash_.size()));
  // Some senders end lines with a bare line feed; the first delimiter decides.
  if (first && rest == "\n") nl_ = "\n";
  return rest == nl_;
}

bool MultipartReader::isFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_) || line.substr(dash_.size()).substr(0, 2) != "--") return false;
  std::string_view rest = base::TrimLeftASCII(line.substr(dash_.size() + 2));
  // An empty rest is a closing line at the very end of the body.
  return rest.empty() || rest == nl_;
}

// A delimiter opened a part: its header comes next.
bool MultipartReader::openPart(std::string& err) {
  // Header state is cleared so that nothing carries over from the part before. kept_ is not,
  // because the text cap covers all parts together.
  if (++parts_ > rule_.maxParts) {
    err = kTooLarge;
    return false;
  }
  state_ = State::Headers;
  header_.clear();
  lastHeader_.clear();
  headerBytes_ = 0;
  headerLines_ = 0;
  return true;
}

// Handles one header line per step, and the blank line that ends the header starts the part.
bool MultipartReader::headers(std::string& err, bool& more) {
  // Tested before the next line is read, so the closing blank line is not charged: with
  // maxHeaderLines 2, two fields and the blank line pass, while a third field fails at the
  // following step.
  if (headerLines_ > rule_.maxHeaderLines) {
    err = kTooLarge;
    return false;
  }
  std::string_view b = buf_;
  std::size_t nl = b.find('\n');
  if (nl == std::string_view::npos) {
    // An unfinished line is held to the bytes left, so a line without end cannot grow the buffer
    // past the limit: with 100 allowed and 90 used, 11 waiting bytes fail. The min keeps the
    // unsigned subtraction from wrapping.
    if (rule_.maxHeaderBytes - std::min(rule_.maxHeaderBytes, headerBytes_) < b.size()) {
      err = kTooLarge;
      return false;
    }
    if (eof_) err = kEOF;
    return !eof_;
  }
  headerBytes_ += nl + 1;
  if (headerBytes_ > rule_.maxHeaderBytes) {
    err = kTooLarge;
    return false;
  }
  ++headerLines_;
  std::string_view line = b.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    buf_.erase(0, nl + 1);
    if (!beginPart(err)) return false;
    state_ = State::Content;
    // Under strict lines this lets a delimiter right after the blank line end an empty part,
    // though no line end of its own precedes it.
    atStart_ = true;
    more = true;
    return true;
  }
  // A continuation is joined to the previous field with one space: "a: b" followed by "  c" gives
  // "b c".
  if (rule_.foldedHeaders && (line.front() == ' ' || line.front() == '\t') && !lastHeader_.empty()) {
    header_[lastHeader_] += " " + std::string(base::TrimSpace(line));
    buf_.erase(0, nl + 1);
    more = true;
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    err = "malformed MIME header line: " + std::string(rule_.foldedHeaders ? line : line.substr(0, 256));
    return false;
  }
  // On a repeated field name this branch keeps the first value, while the other keeps the last.
  if (rule_.foldedHeaders) {
    lastHeader_ = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    header_.emplace(lastHeader_, base::TrimSpace(line.substr(colon + 1)));
  } else {
    header_[base::ToLowerASCII(base::TrimASCII(line.substr(0, colon)))] =
        std::string(base::TrimASCII(line.substr(colon + 1)));
  }
  buf_.erase(0, nl + 1);
  more = true;
  return true;
}

// Content runs up to the next delimiter, which is then read as a line of its own.
bool MultipartReader::partContent(std::string& err, bool& more) {
  std::string_view b = buf_;
  for (std::size_t from = 0;;) {
    std::size_t k = b.find(dash_, from);
    if (k == std::string_view::npos) {
      // All but what could begin a delimiter (a line end and part of the dash text) is content.
      const std::size_t keep = std::min(b.size(), dash_.size() + (rule_.strictLines ? nl_.size() : 1));
      // With dash text "--b" and loose lines, 4 bytes stay back, enough for "\r\n--" at the end of
      // the buffer. Passing them on would put part of a delimiter into the content.
      if (!content(b.substr(0, b.size() - keep), err)) return false;
      if (b.size() > keep) atStart_ = false;
      buf_.erase(0, b.size() - keep);
      if (eof_) err = "unexpected EOF";
      return !eof_;
    }
    std::size_t end = 0;
    const Meets m = meets(b, k, end);
    if (m == Meets::Wait) {
      // Content before the possible delimiter is passed on, but its line end stays buffered, since
      // it is content after all if the line proves not to be a delimiter.
      if (!content(b.substr(0, end), err)) return false;
      if (end > 0) atStart_ = false;
      buf_.erase(0, end);
      return true;
    }
    if (m == Meets::Ends) {
      // The last content must arrive before endPart stores the value. Erasing up to k then drops
      // the line end and leaves the dash text at index 0, where delimiterLine expects it.
      if (!content(b.substr(0, end), err) || !endPart(err)) return false;
      buf_.erase(0, k);
      state_ = State::Delimiter;
      more = true;
      return true;
    }
    from = k + 1;
  }
}

// Loose lines: the dash text at the start of a line (or of what is buffered) ends content when a delimiter line
// follows; the line end before it (either) belongs to the delimiter. Strict lines: content ends at the body's
// line end followed by the dash text and a blank, a line end, "--" or the end of the body (or at the dash text
// right at its start).
MultipartReader::Meets MultipartReader::meets(std::string_view b, std::size_t k, std::size_t& end) const {
  if (!rule_.strictLines) {
    if (k > 0 && b[k - 1] != '\n') return Meets::Not;
    bool final = false;
    const std::size_t n = delimiterLength(b, k, dash_.size(), final);
    // For "ab\r\n--b", k is 4 and end becomes 2, so neither byte of the line end reaches the
    // content.
    end = k;
    if (end > 0 && b[end - 1] == '\n') --end;
    if (end > 0 && b[end - 1] == '\r') --end;
    if (n == std::string_view::npos) return Meets::Wait;
    return n != 0 ? Meets::Ends : Meets::Not;
  }
  const bool atLine = (k == 0 && atStart_) || (k >= nl_.size() && b.substr(k - nl_.size(), nl_.size()) == nl_);
  if (!atLine) return Meets::Not;
  end = k == 0 ? 0 : k - nl_.size();
  const std::size_t p = k + dash_.size();
  if (p >= b.size()) return eof_ ? Meets::Ends : Meets::Wait;
  // This only peeks past the dash text; delimiterLine judges the full line. So "--b x" ends the
  // content here and is then refused as an unexpected line.
  if (b[p] == ' ' || b[p] == '\t' || b[p] == '\r' || b[p] == '\n') return Meets::Ends;
  // One "-" at the end of the buffer decides nothing until the next byte is seen; this test also
  // keeps the b[p + 1] below in range.
  if (b[p] == '-' && p + 1 >= b.size()) return eof_ ? Meets::Not : Meets::Wait;
  return b[p] == '-' && b[p + 1] == '-' ? Meets::Ends : Meets::Not;
}

// The line that ended a part's content: the next delimiter or the closing one.
bool MultipartReader::delimiterLine(std::string& err, bool& more) {
  std::string_view b = buf_;
  bool final = false;
  const std::size_t n = delimiterAt(b, 0, false, final);
  // more is still false here, so the reader waits in this state for the rest of the line.
  if (n == std::string_view::npos) return true;
  if (n == kCut) {
    err = kEOF;
    return false;
  }
  if (n == 0) {
    err = "multipart: unexpected line in Next(): " + Quote(b.substr(0, b.find('\n') + 1));
    return false;
  }
  buf_.erase(0, n);
  if (final) {
    state_ = State::Done;
  } else if (!openPart(err)) {
    return false;
  }
  more = true;
  return true;
}

// Chooses where the part's content goes. A part with an unreadable disposition, another type than
// form-data or no name is skipped without failing the body, which is why the parse error goes to a
// local string.
bool MultipartReader::beginPart(std::string& err) {
  sink_ = Sink::Skip;
  std::string derr;
  auto disposition = ParseMediaType(header_["content-disposition"], rule_.disposition, derr);
  if (!disposition || disposition->type != "form-data") return true;
  field_ = disposition->params["name"];
  if (field_.empty()) return true;
  // An empty filename does not make a file: such a part is kept as a text value.
  if (auto fn = disposition->params.find("filename");
      fn != disposition->params.end() && !fn->second.empty()) {
    sink_ = Sink::File;
    if (begin_ && !begin_(field_, baseName(fn->second))) {
      err.clear();
      return false;
    }
    return true;
  }
  sink_ = Sink::Text;
  // Only text parts are decoded; file content reaches the callback as it was sent.
  quoted_ = rule_.quotedPrintable && EqualFold(header_["content-transfer-encoding"], "quoted-printable");
  return true;
}

// A text part is complete: its value is kept.
bool MultipartReader::endPart(std::string& err) {
  if (sink_ == Sink::Text) {
    // Under strict lines the body is held whole already: the cap is judged on the part's value, so a part
    // that never ends reads as cut short rather than as too large.
    if (quoted_) text_ = decodeQuotedPrintable(text_);
    if (rule_.strictLines) {
      kept_ += text_.size();
      if (kept_ > rule_.maxText) {
        err = kTooLarge;
        return false;
      }
    }
    values_[rule_.normaliseNames ? NormaliseName(field_) : field_].push_back(std::move(text_));
  }
  // text_ may have been moved from above, so it is cleared to a known state before the next part
  // appends to it.
  text_.clear();
  sink_ = Sink::Skip;
  return true;
}

bool MultipartReader::content(std::string_view data, std::string& err) {
  if (data.empty()) return true;
  switch (sink_) {
    case Sink::Skip:
      return true;
    case Sink::Text:
      // Loose lines charge raw bytes as they arrive, before any decoding, so a text that is too
      // long stops the read before it is stored.
      if (!rule_.strictLines) {
        kept_ += data.size();
        if (kept_ > rule_.maxText) {
          err = kTooLarge;
          return false;
        }
      }
      text_.append(data);
      return true;
    case Sink::File:
      if (data_ && !data_(data)) {
        err.clear();
        return false;
      }
      return true;
  }
  return true;
}

// values is touched only when the whole body was read, but files is filled along the way and may
// hold earlier or partial files after a failure.
bool ParseMultipart(std::string_view body, std::string_view boundary, const MultipartRule& rule,
                    RawValues& values, std::vector<FilePart>& files, std::string& err) {
  MultipartReader r(
      boundary, rule,
      [&](const std::string& field, const std::string& filename) {
        files.push_back(FilePart{field, filename, {}});
        return true;
      },
      [&](std::string_view data) {
        // back() relies on the reader calling the begin callback before it passes on data of that
        // file.
        files.back().content.append(data);
        return true;
      });
  if (!r.Feed(body, err) || !r.Finish(err)) return false;
  for (auto& [k, v] : r.values()) {
    // Values are added after those already stored under the name, so results from an earlier
    // source are kept.
    auto& into = values[k];
    into.insert(into.end(), v.begin(), v.end());
  }
  return true;
}

}  // namespace zep

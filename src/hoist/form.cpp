#include "hoist/internal/form.h"

#include <cctype>

#include "base/ascii.h"

namespace hoist::internal {

namespace {

// Bytes above 127 are refused whether char is signed or not: as negative values they fail the
// first comparison, as large ones the second.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of s. When the first character is no
// token character, the result is empty and s is unchanged, which callers use as their test for a
// missing token.
std::string_view consumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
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
  out.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the string:
    // "a\"b" yields a"b.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  // The closing quote never came. s has not been advanced and out holds partial text, so both are
  // of use only after a true result.
  return false;
}

// The last element of a path with "/" or "\" separators, as a sender's file name is taken.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return ".";
  std::size_t slash = p.find_last_of("/\\");
  // A path made up of separators has been cut down to one character by now; the size test returns
  // that character instead of the empty text after it.
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view v, std::string& err) {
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
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    params = base::TrimASCII(params);
    while (!params.empty() && (params.front() == ' ' || params.front() == '\t')) params.remove_prefix(1);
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
    if (mt.params.count(k)) {
      err = "mime: duplicate parameter name";
      return std::nullopt;
    }
    mt.params.emplace(std::move(k), std::move(value));
  }
  return mt;
}

void ParseCookies(const zep::Headers& h, Values& out) {
  for (const auto& line : h.Values("Cookie")) {
    std::string_view s = line;
    while (!s.empty()) {
      std::size_t semi = s.find(';');
      std::string_view pair = base::TrimASCII(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (pair.empty() || eq == 0 || eq == std::string_view::npos) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out[std::string(pair.substr(0, eq))].emplace_back(value);
    }
  }
}

bool ParseURLEncoded(std::string_view s, Values& out, std::string& err) {
  while (!s.empty()) {
    std::size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    // The split comes before unescaping, so %26 and %3D remain data. For example, a=1&b&a=2 gives
    // a the values 1 and 2, and b an empty value.
    std::size_t eq = pair.find('=');
    std::string key, value;
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!zep::QueryUnescape(rawKey, key) || !zep::QueryUnescape(rawValue, value)) {
      err = "invalid URL escape in " + std::string(pair);
      return false;
    }
    out[key].push_back(std::move(value));
  }
  return true;
}

MultipartReader::MultipartReader(std::string_view boundary, std::size_t maxText, FileBegin begin, FileData data)
    : dash_("--" + std::string(boundary)), maxText_(maxText), begin_(std::move(begin)), data_(std::move(data)) {}

bool MultipartReader::Feed(std::string_view data, std::string& err) {
  err.clear();
  if (state_ == State::Done) return true;  // an epilogue is ignored
  buf_.append(data);
  for (bool more = true; more;) {
    if (!step(err, more)) return false;
  }
  return true;
}

bool MultipartReader::Finish(std::string& err) const {
  if (state_ == State::Done) return true;
  err = "multipart: NextPart: EOF";
  return false;
}

// A delimiter is the dash text at the start of a line followed by blanks and a line end, or by "--". Gives
// the length of the delimiter line from `at`, 0 when this is no delimiter, npos when more bytes are needed.
static std::size_t delimiterLength(std::string_view s, std::size_t at, std::size_t dashLen, bool& final) {
  std::size_t p = at + dashLen;
  if (p + 2 > s.size()) return std::string_view::npos;
  if (s.substr(p, 2) == "--") {
    final = true;
    return p + 2 - at;
  }
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  if (p >= s.size()) return std::string_view::npos;
  if (s[p] == '\n') return p + 1 - at;
  if (s[p] == '\r') {
    if (p + 1 >= s.size()) return std::string_view::npos;
    return s[p + 1] == '\n' ? p + 2 - at : 0;
  }
  return 0;
}

// One step of work on what is buffered; more is false when the buffer holds too little to go on.
bool MultipartReader::step(std::string& err, bool& more) {
  more = false;
  std::string_view b = buf_;
  switch (state_) {
    case State::Done:
      buf_.clear();
      return true;
    case State::Preamble: {
      // Up to the first delimiter line; what comes before is dropped as it is passed.
      for (std::size_t from = 0;;) {
        std::size_t k = b.find(dash_, from);
        if (k == std::string_view::npos) {
          // Keep what could begin a delimiter: its line end and part of the dash text.
          const std::size_t drop = b.size() - std::min(b.size(), dash_.size() + 1);
          if (drop > 0) atStart_ = false;
          buf_.erase(0, drop);
          return true;
        }
        if ((k == 0 && atStart_) || (k > 0 && b[k - 1] == '\n')) {
          bool final = false;
          std::size_t n = delimiterLength(b, k, dash_.size(), final);
          if (n == std::string_view::npos) {
            const std::size_t drop = k == 0 ? 0 : k - 1;
            if (drop > 0) atStart_ = false;
            buf_.erase(0, drop);
            return true;
          }
          if (n != 0) {
            buf_.erase(0, k + n);
            atStart_ = false;
            state_ = final ? State::Done : State::Headers;
            header_.clear();
            headerBytes_ = 0;
            more = true;
            return true;
          }
        }
        from = k + 1;
      }
    }
    case State::Headers: {
      std::size_t nl = b.find('\n');
      if (nl == std::string_view::npos) {
        if (headerBytes_ + b.size() > kMaxPartHeader) {
          err = "multipart: message too large";
          return false;
        }
        return true;
      }
      headerBytes_ += nl + 1;
      if (headerBytes_ > kMaxPartHeader) {
        err = "multipart: message too large";
        return false;
      }
      std::string_view line = b.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        buf_.erase(0, nl + 1);
        if (!beginPart(err)) return false;
        state_ = State::Content;
        more = true;
        return true;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        err = "malformed MIME header line: " + std::string(line.substr(0, 256));
        return false;
      }
      header_[base::ToLowerASCII(base::TrimASCII(line.substr(0, colon)))] = std::string(base::TrimASCII(line.substr(colon + 1)));
      buf_.erase(0, nl + 1);
      more = true;
      return true;
    }
    case State::Content: {
      // Content runs up to the next delimiter, whose line end belongs to the delimiter.
      for (std::size_t from = 0;;) {
        std::size_t k = b.find(dash_, from);
        if (k == std::string_view::npos) {
          // All but what could begin a delimiter (a line end and part of the dash text) is content.
          std::size_t keep = std::min(b.size(), dash_.size() + 1);
          if (!content(b.substr(0, b.size() - keep), err)) return false;
          buf_.erase(0, b.size() - keep);
          return true;
        }
        if (k == 0 || b[k - 1] == '\n') {
          bool final = false;
          std::size_t n = delimiterLength(b, k, dash_.size(), final);
          std::size_t end = k;
          if (end > 0 && b[end - 1] == '\n') --end;
          if (end > 0 && b[end - 1] == '\r') --end;
          if (n == std::string_view::npos) {
            if (!content(b.substr(0, end), err)) return false;
            buf_.erase(0, end);
            return true;
          }
          if (n != 0) {
            if (!content(b.substr(0, end), err)) return false;
            if (sink_ == Sink::Text) values_[field_].push_back(std::move(text_));
            text_.clear();
            sink_ = Sink::Skip;
            buf_.erase(0, k + n);
            state_ = final ? State::Done : State::Headers;
            header_.clear();
            headerBytes_ = 0;
            more = true;
            return true;
          }
        }
        from = k + 1;
      }
    }
  }
  return true;
}

bool MultipartReader::beginPart(std::string& err) {
  sink_ = Sink::Skip;
  std::string derr;
  auto disposition = ParseMediaType(header_["content-disposition"], derr);
  if (!disposition || disposition->type != "form-data") return true;
  field_ = disposition->params["name"];
  if (field_.empty()) return true;
  if (auto fn = disposition->params.find("filename"); fn != disposition->params.end() && !fn->second.empty()) {
    sink_ = Sink::File;
    if (begin_ && !begin_(field_, baseName(fn->second))) {
      err.clear();
      return false;
    }
    return true;
  }
  sink_ = Sink::Text;
  return true;
}

bool MultipartReader::content(std::string_view data, std::string& err) {
  if (data.empty()) return true;
  switch (sink_) {
    case Sink::Skip:
      return true;
    case Sink::Text:
      kept_ += data.size();
      if (kept_ > maxText_) {
        err = "multipart: message too large";
        return false;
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

bool ParseMultipart(std::string_view body, std::string_view boundary, std::size_t maxText, Values& values,
                    std::vector<FilePart>& files, std::string& err) {
  MultipartReader r(
      boundary, maxText,
      [&](const std::string& field, const std::string& filename) {
        files.push_back(FilePart{field, filename, {}});
        return true;
      },
      [&](std::string_view data) {
        files.back().content.append(data);
        return true;
      });
  if (!r.Feed(body, err) || !r.Finish(err)) return false;
  for (auto& [k, v] : r.values()) {
    auto& into = values[k];
    into.insert(into.end(), v.begin(), v.end());
  }
  return true;
}

}  // namespace hoist::internal

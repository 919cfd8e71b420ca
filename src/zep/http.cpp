/*
 * Supplies the HTTP pieces that handlers share: a header list, status texts and dates, decoding
 * and encoding of URLs, path cleaning, and ready-made error and redirect answers. Headers keeps
 * its fields in order and searches them one by one, ignoring ASCII case. Path and query decoding
 * run through one helper that differs only in how it reads "+". Error and Redirect set their
 * headers first, then send the status, then the body, and that order must stay. Apart from the
 * fields of Headers, nothing here keeps state between calls.
 */
#include "zep/http.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "base/hex.h"

namespace zep {

namespace {

// Decodes into a local string and moves it to out only at the end, so out is untouched on failure.
// An escaped separator such as "%26" comes out as a plain "&", so text must be split before it is
// decoded, as ParseQuery does.
bool unescape(std::string_view in, std::string& out, bool query) {
  std::string res;
  res.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the "%": "%4" has i + 2 == size and fails, "%41" passes.
      if (i + 2 >= in.size()) return false;
      const int b = base::HexByte(in[i + 1], in[i + 2]);
      if (b < 0) return false;
      res += char(b);
      i += 2;
    } else if (c == '+' && query) {
      res += ' ';
    } else {
      res += c;
    }
  }
  out = std::move(res);
  return true;
}

}  // namespace

// Headers

std::string Headers::Get(std::string_view name) const {
  // The first field of the name wins. A missing field and an empty one both give ""; Has tells
  // them apart.
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualFoldASCII(f.first, name)) return true;
  return false;
}

// One entry per field, in order; a value that is a comma-separated list is not split.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first field of the name keeps its place; the others go.
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!base::EqualFoldASCII(it->first, name)) {
      ++it;
    } else if (!placed) {
      // Only the value changes: the field keeps the spelling its name was first added with.
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.empty()) fields_.reserve(8);  // one allocation for the usual few fields, not one per doubling
  // Both strings are built before the list can grow, so name and value may be views into a field
  // already in it.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Header names and most values are ASCII, where folding is the ASCII letters' case: ICU is asked only from
  // the first byte that is not.
  std::size_t k = 0;
  // After this loop all bytes before k match, and k stops at the end of a string or at the first
  // place where either has a non-ASCII byte.
  for (; k < a.size() && k < b.size(); ++k) {
    const auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
    // One non-ASCII byte is enough to leave: "k" may still equal the Kelvin sign U+212A, which
    // folds to "k".
    if ((x | y) >= 0x80) break;
    // Setting bit 0x20 maps "A" (0x41) to "a" (0x61), but also "@" (0x40) to "`" (0x60); the range
    // check keeps such pairs of non-letters unequal.
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  if (k == a.size() || k == b.size()) return a.size() == b.size();
  // Only ASCII lies before k, so both rests begin where a character begins.
  a.remove_prefix(k);
  b.remove_prefix(k);
  int32_t i = 0, j = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(a.data());
  const auto* t = reinterpret_cast<const uint8_t*>(b.data());
  const auto n = int32_t(a.size()), m = int32_t(b.size());
  while (i < n && j < m) {
    UChar32 x, y;
    U8_NEXT(s, i, n, x);
    U8_NEXT(t, j, m, y);
    // Malformed bytes read as U+FFFD, as Go does.
    if (x < 0) x = 0xFFFD;
    // As a result two different malformed bytes, such as 0xFF and 0xFE, compare equal.
    if (y < 0) y = 0xFFFD;
    if (x == y) continue;
    // Folds one code point to one, so "ß" does not equal "ss".
    if (u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Both must end together. Byte lengths are no test here, since equal characters may differ in
  // size: "k" has one byte, the Kelvin sign three.
  return i == n && j == m;
}

// Returns views of literals, which stay valid for the whole run; a code not listed gives an empty
// view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, since the format must not follow the process's locale as strftime would.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole seconds, rounding toward the past also before 1970.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Half a second before the epoch has become -1 by now, not the 0 that truncation would give.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // tm_wday counts from Sunday and tm_mon from January, both from 0, as the tables do; tm_year
  // counts from 1900. A four-digit year gives 29 characters, well within buf.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // A length set earlier was meant for another body and would not fit this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the text.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

bool PathUnescape(std::string_view in, std::string& out) {
  // Most paths carry no escape at all: taken as they are.
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  // "+" stays as it is, because it means a blank only in queries.
  return unescape(in, out, false);
}

bool QueryUnescape(std::string_view in, std::string& out) {
  return unescape(in, out, true);
}

// Pairs keep their order and repeated names stay. A pair that cannot be decoded is dropped alone:
// "a=1&b=%zz&c" gives a="1" and c="".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A semicolon is no separator and makes the pair invalid.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "a=b=c" has the value "b=c". Without one the whole pair is the
    // name and the value is empty.
    size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Reads p segment by segment: "a/../../b//c/." gives "/b/c". An empty p gives "/", and a trailing
// slash is not kept. Escapes are not decoded, so "%2e%2e" counts as an ordinary name.
std::string CleanPath(std::string_view p) {
  // Lexical processing only, always rooted: "/" + p with "." and ".." resolved and slashes collapsed.
  std::string out = "/";
  size_t r = 0, n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in the test above is within bounds only because the "." case came first
      // and took a dot at the very end.
      r += 2;
      // Back up to the previous slash; ".." at the root stays at the root.
      if (out.size() > 1) {
        // out ends in "/" only when it is the root, so this removes a character of the last name.
        // "/a/b" shrinks to "/a/", and the slash then goes too, leaving "/a".
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      // Names that merely begin with dots, such as "..." or ".x", also land here and are copied
      // whole.
      if (out.size() != 1) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  return out;
}

// Expects an unescaped path: "%" is not among the characters kept, so "%20" would become "%2520".
// "/" is kept, which EscapePathSegment does not do, so a slash inside a segment cannot split it.
std::string EscapePath(std::string_view p) { return base::PercentEncoded(p, "-_.~$&+,/:;=@"); }

std::string EscapePathSegment(std::string_view segment) {
  return base::PercentEncoded(segment, "-_.~");
}

// Escapes both kinds of quote, so the result can stand in an attribute quoted either way.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location = EscapePath(path);
  // "//host" would leave the site.
  size_t slashes = location.find_first_not_of('/');
  if (slashes == std::string::npos) slashes = location.size();
  // Leaves one leading slash: "//host/x" has two, one is erased and "/host/x" remains. A path of
  // slashes alone shrinks to "/".
  if (slashes > 1) location.erase(0, slashes - 1);
  if (location.empty()) location.assign(1, '/');
  // The query as received, with anything a URL may not carry raw encoded (its escapes stay).
  if (!r.query.empty()) location += "?" + base::PercentEncoded(r.query, "-_.~!$&()*+,;=:@/?%");
  w.Header().Set("Location", location);
  // HEAD announces the type a GET would get but receives no body; other methods get only the
  // status and Location.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // Location may hold "&" from the query, so it must be escaped again for HTML.
  if (r.method == "GET") w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace zep

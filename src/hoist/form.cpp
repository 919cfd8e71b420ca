/*
 * Parses the parts of an HTTP request that carry form values: media type headers, cookies,
 * URL-encoded pairs and multipart bodies. Small helpers cut tokens and quoted strings off the
 * front of a string_view, and ParseMediaType is built on them; ParseMultipart in turn uses it to
 * read each part's Content-Disposition. Values are appended under their name, so repeated names
 * keep all their values in order of arrival. A failing parser sets err, and what it had already
 * added to the output containers stays there, so callers must check the result before using them.
 * ParseCookies has no failure result and skips malformed pairs.
 */
#include "hoist/internal/form.h"

#include <cctype>

namespace hoist::internal {

namespace {

// Bytes above 127 are refused whether char is signed or not: as negative values they fail the
// first comparison, as large ones the second.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values other than EOF, which
  // a signed char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

// Lower-cases the type and the parameter names but leaves parameter values as sent. Any error
// discards the whole result, including parameters already read.
std::optional<MediaType> ParseMediaType(std::string_view v, std::string& err) {
  std::size_t semi = v.find(';');
  std::string_view base = trimBlank(v.substr(0, semi));
  std::string_view rest = base;
  std::string_view type = consumeToken(rest);
  if (type.empty()) {
    err = "mime: no media type";
    return std::nullopt;
  }
  // The slash and subtype are optional, because Content-Disposition values such as form-data are
  // parsed here too.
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
  mt.type = lower(base);
  // Keeps the leading semicolon, since each round of the loop expects one before its parameter.
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    params = trimBlank(params);
    while (!params.empty() && (params.front() == ' ' || params.front() == '\t')) params.remove_prefix(1);
    if (params.empty()) break;
    if (params.front() != ';') {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    params.remove_prefix(1);
    params = trimBlank(params);
    if (params.empty()) break;  // a trailing ";" is tolerated
    std::string_view key = consumeToken(params);
    params = trimBlank(params);
    std::string value;
    if (key.empty() || params.empty() || params.front() != '=') {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    params.remove_prefix(1);
    params = trimBlank(params);
    if (!consumeValue(params, value)) {
      err = "mime: invalid media parameter";
      return std::nullopt;
    }
    std::string k = lower(key);
    // Checked after lower-casing, so name=a; NAME=b is refused as a duplicate.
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
      std::string_view pair = trimBlank(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
      // Only the first equals sign separates, so a=b=c gives a the value b=c. Pairs without a name
      // or without an equals sign are skipped.
      std::size_t eq = pair.find('=');
      if (pair.empty() || eq == 0 || eq == std::string_view::npos) continue;
      std::string_view value = pair.substr(eq + 1);
      // Removes one enclosing pair of quotes; the size test keeps a value that is a lone quote
      // from being cut.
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

// Skips the preamble, then alternates between part headers and content until the closing
// delimiter. maxText limits the text fields of the whole body taken together; file contents are
// not counted.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::size_t maxText, Values& values,
                    std::vector<FilePart>& files, std::string& err) {
  const std::string dash = "--" + std::string(boundary);
  // A delimiter is the dash text at the start of a line followed by blanks and a line end, or by "--".
  auto delimiterEnd = [&](std::size_t at, bool& final) -> std::size_t {
    std::size_t p = at + dash.size();
    if (body.substr(p, 2) == "--") {
      final = true;
      return p + 2;
    }
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) == "\r\n") return p + 2;
    if (body.substr(p, 1) == "\n") return p + 1;
    // The dash text was only the start of something longer, as --abc is for boundary ab; the
    // callers then search on from the next byte.
    return std::string_view::npos;
  };

  // Preamble: up to the first delimiter line.
  std::size_t pos = std::string_view::npos;
  bool final = false;
  for (std::size_t from = 0;;) {
    std::size_t k = body.find(dash, from);
    if (k == std::string_view::npos) {
      err = "multipart: NextPart: EOF";
      return false;
    }
    if (k == 0 || body[k - 1] == '\n') {
      pos = delimiterEnd(k, final);
      if (pos != std::string_view::npos) break;
    }
    from = k + 1;
  }
  std::size_t kept = 0;
  while (!final) {
    // Part headers up to the empty line.
    std::map<std::string, std::string> header;
    for (;;) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) {
        err = "multipart: NextPart: EOF";
        return false;
      }
      std::string_view line = body.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        err = "malformed MIME header line: " + std::string(line);
        return false;
      }
      // Names are lower-cased for the lookup below, and a repeated header replaces the earlier
      // one.
      header[lower(trimBlank(line.substr(0, colon)))] = std::string(trimBlank(line.substr(colon + 1)));
    }
    // Content up to the next delimiter, whose line end belongs to the delimiter.
    std::size_t end = std::string_view::npos, next = 0;
    for (std::size_t from = pos;;) {
      std::size_t k = body.find(dash, from);
      if (k == std::string_view::npos) {
        err = "multipart: NextPart: EOF";
        return false;
      }
      // The test for k == pos accepts a part with no content, whose delimiter directly follows the
      // empty header line. If this delimiter is the closing one, final is set now, but the current
      // part is still handled before the outer loop ends.
      if ((k == pos || body[k - 1] == '\n') && (next = delimiterEnd(k, final)) != std::string_view::npos) {
        end = k;
        if (end > pos && body[end - 1] == '\n') --end;
        if (end > pos && body[end - 1] == '\r') --end;
        break;
      }
      from = k + 1;
    }
    std::string_view content = body.substr(pos, end - pos);
    // Has to happen before the continue statements below, or a skipped part would make the next
    // round read headers from the old position.
    pos = next;

    std::string derr;
    // A part without this header yields an empty string, which fails to parse, so the part is
    // skipped and the body is not refused.
    auto disposition = ParseMediaType(header["content-disposition"], derr);
    if (!disposition || disposition->type != "form-data") continue;
    const std::string& field = disposition->params["name"];
    if (field.empty()) continue;
    // An empty filename, as browsers send for a file input left blank, makes the part an ordinary
    // text value.
    if (auto fn = disposition->params.find("filename"); fn != disposition->params.end() && !fn->second.empty()) {
      files.push_back(FilePart{field, baseName(fn->second), content});
      continue;
    }
    kept += content.size();
    // Tested before the value is stored. With maxText 10, fields of 6 and 4 bytes pass, and one
    // more byte fails.
    if (kept > maxText) {
      err = "multipart: message too large";
      return false;
    }
    values[field].emplace_back(content);
  }
  return true;
}

}  // namespace hoist::internal

// The request readers: media type, cookies, url-encoded forms and the multipart reader, under each rule its
// callers use. The body read in pieces must read as the whole body does, and the text values must stay within
// their bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zep/form.h"

namespace {

void multipart(std::string_view body, const std::string& boundary, const zep::MultipartRule& rule,
               std::size_t step) {
  std::string err;
  zep::RawValues values;
  std::vector<zep::FilePart> files;
  const bool whole = zep::ParseMultipart(body, boundary, rule, values, files, err);
  if (whole) {
    std::size_t text = 0;
    for (const auto& [k, vs] : values)
      for (const auto& v : vs) text += v.size();
    if (text > rule.maxText) __builtin_trap();
  }
  // The same body in pieces of a size the input chooses.
  std::string content;
  std::size_t parts = 0;
  zep::MultipartReader r(
      boundary, rule, [&](const std::string&, const std::string&) { return ++parts, true; },
      [&](std::string_view d) { return content.append(d), true; });
  bool ok = true;
  std::string perr;
  for (std::size_t at = 0; ok && at < body.size(); at += step) {
    ok = r.Feed(body.substr(at, step), perr);
  }
  ok = ok && r.Finish(perr);
  if (ok != whole || (!ok && rule.strictLines && perr != err)) __builtin_trap();
  if (ok) {
    std::string all;
    for (const auto& f : files) all += f.content;
    if (parts != files.size() || all != content || r.values() != values) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: a Content-Type value; the rest: the body.
  size_t nl = in.find('\n');
  std::string_view ctype = in.substr(0, nl);
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  std::string err;
  auto mt = zep::ParseMediaType(ctype, zep::MediaRule::Strict, err);
  (void)zep::ParseMediaType(ctype, zep::MediaRule::Lenient, err);
  std::string boundary = "XyZ";
  if (mt) {
    auto b = mt->params.find("boundary");
    if (b != mt->params.end() && !b->second.empty()) boundary = b->second;
  }

  const std::size_t step = 1 + (size > 0 ? data[0] % 97 : 0);
  multipart(body, boundary, zep::MultipartRule::Upload(1024), step);
  multipart(body, boundary, zep::MultipartRule::Params(), step);

  zep::RawValues values;
  (void)zep::ParseURLEncoded(body, zep::FormRule::Upload(), values, err);
  values.clear();
  (void)zep::ParseURLEncoded(body, zep::FormRule::Params(), values, err);

  values.clear();
  zep::ParseCookies(ctype, zep::CookieRule::Loose, values);
  zep::ParseCookies(body.substr(0, 256), zep::CookieRule::Strict, values);
  return 0;
}

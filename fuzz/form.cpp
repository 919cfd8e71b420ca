// The upload handler's request readers: media type, cookies, url-encoded forms and the multipart reader. The
// body read in pieces must read as the whole body does, and the text values must stay within their bound.
#include <cstdint>
#include <string>
#include <string_view>

#include "hoist/internal/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: a Content-Type value; the rest: the body.
  size_t nl = in.find('\n');
  std::string_view ctype = in.substr(0, nl);
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  std::string err;
  hoist::internal::Values values;
  auto mt = hoist::internal::ParseMediaType(ctype, err);
  std::string boundary = "XyZ";
  if (mt) {
    auto b = mt->params.find("boundary");
    if (b != mt->params.end() && !b->second.empty()) boundary = b->second;
  }

  constexpr std::size_t kMaxText = 1024;
  std::vector<hoist::internal::FilePart> files;
  values.clear();
  const bool whole = hoist::internal::ParseMultipart(body, boundary, kMaxText, values, files, err);
  if (whole) {
    std::size_t text = 0;
    for (const auto& [k, vs] : values)
      for (const auto& v : vs) text += v.size();
    if (text > kMaxText) __builtin_trap();
  }
  // The same body in pieces of a size the input chooses.
  const std::size_t step = 1 + (size > 0 ? data[0] % 97 : 0);
  std::string content;
  std::size_t parts = 0;
  hoist::internal::MultipartReader r(
      boundary, kMaxText, [&](const std::string&, const std::string&) { return ++parts, true; },
      [&](std::string_view d) { return content.append(d), true; });
  bool ok = true;
  std::string perr;
  for (std::size_t at = 0; ok && at < body.size(); at += step) {
    ok = r.Feed(std::string_view(body).substr(at, step), perr);
  }
  ok = ok && r.Finish(perr);
  if (ok != whole) __builtin_trap();
  if (ok) {
    std::string all;
    for (const auto& f : files) all += f.content;
    if (parts != files.size() || all != content || r.values() != values) __builtin_trap();
  }

  values.clear();
  (void)hoist::internal::ParseURLEncoded(body, values, err);

  zep::Headers h;
  h.Add("Cookie", std::string(ctype));
  h.Add("Cookie", body.substr(0, 256));
  values.clear();
  hoist::internal::ParseCookies(h, values);
  return 0;
}

// Argument collection and typing: a request made from the input (method, content type, query, body, a header
// and a cookie) goes through CollectRaw and Validate against parameters of every type with rules, as the
// dispatcher runs them. The number parsers are checked to read back what they print.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "act/act.h"
#include "base/text.h"
#include "zep/args.h"
#include "zep/param.h"

namespace {

// Cuts the input at the next NUL byte.
std::string_view take(std::string_view& in) {
  size_t n = in.find('\0');
  std::string_view piece = in.substr(0, n);
  in.remove_prefix(n == std::string_view::npos ? in.size() : n + 1);
  return piece;
}

const std::map<std::string, std::shared_ptr<zep::Param>>& params() {
  static const auto* p = [] {
    auto* m = new std::map<std::string, std::shared_ptr<zep::Param>>;
    auto add = [m](auto param) {
      auto ptr = std::make_shared<decltype(param)>(std::move(param));
      (*m)[ptr->Name()] = ptr;
    };
    add(zep::NewParam<std::int8_t>("i8"));
    add(zep::NewParam<std::uint16_t>("u16").WithDefault(7));
    add(zep::NewParam<std::int64_t>("page").WithRules({zep::ValueBetween<std::int64_t>(1, 100)}));
    add(zep::NewParam<std::uint64_t>("u64").WithRules({zep::ValueGreaterThan<std::uint64_t>(3)}));
    add(zep::NewParam<float>("f32"));
    add(zep::NewParam<double>("f64").WithRules({zep::ValueIsOneOf<double>({0.5, 2})}));
    add(zep::NewParam<bool>("flag"));
    add(zep::NewParam<std::string>("op").WithRules({zep::TextIsOneOf({"ask", "set"})}));
    add(zep::NewParam<std::string>("sn").WithRules({zep::TextHasPrefix("BS1", true)}).IsSecret());
    add(zep::NewParam<std::string>("t").IsRequired({"token please"}));
    return m;
  }();
  return *p;
}

template <typename T>
void roundTrip(std::optional<T> v, int bits) {
  if (!v) return;
  std::string text = std::to_string(*v);
  if constexpr (std::is_signed_v<T>) {
    if (zep::ParseInt(text, 10, bits) != v) __builtin_trap();
  } else {
    if (zep::ParseUint(text, 10, bits) != v) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kTypes[] = {"multipart/form-data; boundary=XyZ", "application/x-www-form-urlencoded",
                                 "application/json", "text/plain", "multipart/form-data; boundary=\"a b\""};
  static const char* kMethods[] = {"POST", "GET", "PUT", "PATCH"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zep::Request r;
  r.method = kMethods[data[0] & 3];
  std::string_view ctype = take(in);
  r.headers.Add("Content-Type", ctype.empty() ? kTypes[(data[0] >> 2) % 5] : ctype);
  r.query = std::string(take(in));
  r.headers.Add("X-Page", std::string(take(in)));
  r.headers.Add("Cookie", std::string(take(in)));
  r.body = std::string(in);

  zep::RawValues raw;
  if (zep::CollectRaw(r, raw)) return 0;
  zep::Args args;
  const zep::Printer printer("en");
  try {
    for (const auto& m : zep::Validate(params(), raw, args)) (void)m.Format(&printer);
    (void)args.String();
    (void)args.Gets<std::int64_t>("page");
    (void)args.Get<std::string>("sn");
    std::string err;
    (void)args.GetCSV<std::int32_t>("list", &err);
  } catch (const act::Error&) {
    // Type mismatches between declaration and getter are programming errors reported this way.
  }

  // The number parsers on the body's text, in every base and width they are called with.
  std::string_view text = std::string_view(r.body).substr(0, 64);
  for (int base : {0, 2, 8, 10, 16, 36}) {
    for (int bits : {8, 16, 32, 64}) {
      std::string err;
      auto i = zep::ParseInt(text, base, bits, &err);
      auto u = zep::ParseUint(text, base, bits, &err);
      if (base == 10) {
        roundTrip(i, bits);
        roundTrip(u, bits);
      }
    }
  }
  (void)zep::ParseFloat(text, 32);
  (void)zep::ParseFloat(text, 64);
  (void)zep::ParseBool(text);
  (void)zep::Quote(text);
  (void)base::FoldCase(text);
  return 0;
}

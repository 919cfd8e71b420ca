// Property maps and serial numbers. A parsed property map written as JSON reads back to the same JSON, and
// written as a comma list (which its values cannot break) parses back to the same map. A serial that parses
// prints a form that parses to the same serial.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "vela/prop.h"
#include "vela/sn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto format = (data[0] & 1) ? vela::PropFormat::LineFeed : vela::PropFormat::Comma;

  vela::Prop p;
  if (!p.Parse(text, format)) {
    nlohmann::json j = p;
    vela::Prop q;
    from_json(j, q);
    if (nlohmann::json(q) != j) __builtin_trap();
    std::string list;
    for (const auto& [k, v] : j.items()) list += (list.empty() ? "" : ",") + k + ":" + v.get<std::string>();
    vela::Prop r;
    if (r.Parse(list, vela::PropFormat::Comma)) __builtin_trap();
    if (nlohmann::json(r) != j) __builtin_trap();
  }
  // JSON input as the endpoints take it: anything but an object of texts is refused with act::Error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    vela::Prop q;
    try {
      from_json(j, q);
      (void)nlohmann::json(q).dump();
    } catch (const act::Error&) {
    }
  }

  for (bool strict : {false, true}) {
    vela::SN sn;
    if (strict ? sn.ParseX(text) : sn.Parse(text)) continue;
    std::string printed = sn.String();
    vela::SN again;
    if (again.Parse(printed) || again.String() != printed) __builtin_trap();
    (void)sn.mod372();
  }
  (void)vela::mod372(text);
  return 0;
}

// The YAML configuration loader's reading stage, as the loader runs it before it starts anything: the file's
// YAML, the shared settings in nested and top-level form, the service's own keys, the API-log filters, the
// trusted networks and the connection durations. A bad file must end in a YAML error or act::Error, which
// start-up reports; any other exception escapes this function and is a finding.
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "act/act.h"
#include "sqo/dsn.h"
#include "tolva/config.h"
#include "vela/apilog.h"
#include "vela/config.h"
#include "zep/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    YAML::Node root = YAML::Load(text);
    vela::Config nested = vela::ParseConfig(root["config"]);
    vela::Config top = vela::ParseConfig(root);
    tolva::ServiceConfig own;
    tolva::ParseServiceKeys(root, own);
    vela::ApiLog(nested.ApiLog).Init();
    vela::ApiLog(top.ApiLog).Init();
    for (const auto& c : own.CIDR) zep::CheckCIDR(c);
    if (top.DSN) (void)top.DSN->String("mysql");
  } catch (const YAML::Exception&) {
  } catch (const act::Error&) {
  }
  return 0;
}

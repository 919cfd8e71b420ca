// The API catalogue: every registered endpoint and method with its help, parameters, outputs and tags.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zep/api.h"

namespace zep {

// Descriptions of the visible handlers whose endpoint equals or starts with `endpoint`, optionally of one method,
// sorted by endpoint then method.
Json Specs(const std::string& endpoint, const std::string& method, const Printer* p);

// The catalogue API for "/api"; in debug form it is restricted to trusted networks (every IPv4 client).
std::shared_ptr<API> NewCatalogue(bool debug);

}  // namespace zep

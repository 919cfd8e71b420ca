// The table definitions built into the program, one CREATE TABLE IF NOT EXISTS statement per file, each naming
// its table by a placeholder "{{key}}" of the table map.
#pragma once

#include <string>
#include <vector>

namespace fwmgr::internal {

struct SchemaFile {
  std::string name;  // path below the schema folder
  std::string text;
};

// In name order (sub-folders included, by their path).
const std::vector<SchemaFile>& EmbeddedSchema();

}  // namespace fwmgr::internal

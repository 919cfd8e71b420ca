// The build number and commit of the sources this program was built from. The build rewrites their definition
// whenever HEAD moves, so a running service never reports an older commit than the one it was built from.
#pragma once

namespace tolva {

extern const char kBuildNumber[];
extern const char kBuildCommit[];

}  // namespace tolva

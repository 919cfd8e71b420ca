# Run as a script at every build: writes OUT, the source that names the build number and commit of the sources
# being built. The file is rewritten only when they changed, so a build without a new commit recompiles nothing.
# NUMBER and COMMIT, when given, are used as they are instead of asking git in SOURCE_DIR.
if(NOT NUMBER)
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE NUMBER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT COMMIT)
  execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT NUMBER)
  set(NUMBER 0)
endif()
if(NOT COMMIT)
  set(COMMIT 0000000)
endif()
set(text "// Written by the build from git; do not edit.
#include \"tolva/build_version.h\"

namespace tolva {
const char kBuildNumber[] = \"${NUMBER}\";
const char kBuildCommit[] = \"${COMMIT}\";
}  // namespace tolva
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()

# Shared compile options for every target of the project.
add_library(tolva_options INTERFACE)
target_compile_options(tolva_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_include_directories(tolva_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

# tolva_module(NAME act SRCS a.cpp DEPS x y TESTS a_test.cpp TEST_DEPS z)
# Makes the library tolva_<name> (alias tolva::<name>) and, when tests are on and TESTS is given,
# the test binary <name>_test registered with CTest.
function(tolva_module)
  cmake_parse_arguments(M "" "NAME" "SRCS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(tolva_${M_NAME} STATIC ${M_SRCS})
  add_library(tolva::${M_NAME} ALIAS tolva_${M_NAME})
  target_link_libraries(tolva_${M_NAME} PUBLIC tolva_options ${M_DEPS})
  if(TOLVA_BUILD_TESTS AND M_TESTS)
    add_executable(${M_NAME}_test ${M_TESTS})
    target_link_libraries(${M_NAME}_test PRIVATE tolva_${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${M_NAME}_test COMMAND ${M_NAME}_test)
  endif()
endfunction()

# The long-running programs allocate many small, short-lived objects per request on several threads; tcmalloc's
# per-thread caches serve them for less than glibc's allocator (measured on two cores: /api/version +6 %,
# a token-checked request +30 %). The library is linked even though nothing calls it by name.
find_library(TCMALLOC_LIBRARY NAMES tcmalloc_minimal libtcmalloc_minimal.so.4 REQUIRED)
function(tolva_use_tcmalloc target)
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${TCMALLOC_LIBRARY} "-Wl,--pop-state")
endfunction()

/*
 * Runs the tests against one stack with default options.
 */
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::Stack());
  return RUN_ALL_TESTS();
}

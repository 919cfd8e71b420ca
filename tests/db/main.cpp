/*
 * Registers the schema database as a global environment, which GoogleTest owns and sets up before
 * the suites run.
 */
#include <gtest/gtest.h>

#include "fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new persist::SchemaDatabase());
  return RUN_ALL_TESTS();
}

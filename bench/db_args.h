// Where a bench program's database is: the five arguments HOST PORT USER PASS NAME that scripts/bench gives
// every program that opens one, read in one place.
#pragma once

#include <cstdlib>
#include <string>

namespace benchdb {

struct Target {
  std::string host, user, pass, db;
  unsigned port = 0;
  // argv points at HOST.
  explicit Target(char** argv)
      : host(argv[0]), user(argv[2]), pass(argv[3]), db(argv[4]), port(static_cast<unsigned>(std::atoi(argv[1]))) {}

  // The same place as a DSN of the programs on sqo (a template, so that the raw loops need no sqo).
  template <class DSN>
  DSN As() const {
    DSN d;
    d.Host = host;
    d.Port = static_cast<int>(port);
    d.User = user;
    d.Pass = pass;
    d.Name = db;
    return d;
  }
};

}  // namespace benchdb

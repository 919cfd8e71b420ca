// The parameters of a paged listing, declared alike by every endpoint that pages: "page" from 1, "limit" of
// 1 to 100 rows, 10 when absent.
#pragma once

#include <cstdint>

#include "zep/param.h"

namespace vela {

inline zep::TypedParam<std::int64_t> PageParam() {
  return zep::NewParam<std::int64_t>("page")
      .WithDefault(1)
      .WithRules({zep::ValueGreaterThan<std::int64_t>(0).WithDesc("最小为1的整数")})
      .WithHelp("返回的页码");
}

inline zep::TypedParam<std::int64_t> LimitParam() {
  return zep::NewParam<std::int64_t>("limit")
      .WithDefault(10)
      .WithRules({zep::ValueBetween<std::int64_t>(1, 100).WithDesc("1~100之间的整数")})
      .WithHelp("每页返回条数");
}

}  // namespace vela

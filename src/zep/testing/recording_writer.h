// A response writer that keeps the status, the header and the body, for tests and fuzz targets that check
// what a handler answered.
#pragma once

#include <string>
#include <string_view>

#include "zep/http.h"

namespace zep::testing {

struct RecordingWriter : zep::ResponseWriter {
  zep::Headers header;
  int status = 0;
  std::string body;
  zep::Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
  }
  int Status() const override { return status; }
};

}  // namespace zep::testing

// Request readers of the upload handler: media types, cookies, url-encoded forms and multipart forms. They work
// on the body the server already holds and hand out views into it, so a file part is never copied.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zep/http.h"

namespace hoist::internal {

// Name → values, in arrival order per name.
using Values = std::map<std::string, std::vector<std::string>>;

struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;  // keys lower case
};

// "type/subtype; key=value; key="quoted"". Errors read as the usual mime texts ("mime: no media type" ...).
std::optional<MediaType> ParseMediaType(std::string_view v, std::string& err);

// Cookies of the request's Cookie headers.
void ParseCookies(const zep::Headers& h, Values& out);

// "a=1&b=2"; false with err on a malformed escape.
bool ParseURLEncoded(std::string_view s, Values& out, std::string& err);

struct FilePart {
  std::string field;     // the form field name
  std::string filename;  // as the sender named it
  std::string_view content;
};

// Reads a multipart/form-data body: parts with a file name go to files, the others to values. Text values are
// bounded (maxText bytes in all); err holds the parse failure.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::size_t maxText, Values& values,
                    std::vector<FilePart>& files, std::string& err);

}  // namespace hoist::internal

// Request readers of the upload handler: media types, cookies, url-encoded forms and multipart forms (read as
// they arrive, so a file part is never held in memory).
#pragma once

#include <functional>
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

// Reads a multipart/form-data body as it arrives, piece by piece, so that no part is ever held whole: text
// values are kept (at most maxText bytes in all, headers of a part at most kMaxPartHeader), the content of parts
// with a file name is handed on as it comes. What it keeps between pieces is bounded by the delimiter's length.
class MultipartReader {
 public:
  static constexpr std::size_t kMaxPartHeader = 8192;
  // A file part begins / goes on; false stops the reading (Feed then fails with an empty err).
  using FileBegin = std::function<bool(const std::string& field, const std::string& filename)>;
  using FileData = std::function<bool(std::string_view data)>;

  MultipartReader(std::string_view boundary, std::size_t maxText, FileBegin begin, FileData data);
  // False on a malformed body (err holds the reason) or when a callback stopped it (err empty).
  bool Feed(std::string_view data, std::string& err);
  // At the end of the body: false with err unless the closing delimiter was seen.
  bool Finish(std::string& err) const;
  Values& values() { return values_; }

 private:
  enum class State { Preamble, Headers, Content, Done };
  bool step(std::string& err, bool& more);
  bool beginPart(std::string& err);
  bool content(std::string_view data, std::string& err);

  std::string dash_;  // "--" boundary
  std::size_t maxText_;
  FileBegin begin_;
  FileData data_;
  State state_ = State::Preamble;
  std::string buf_;  // bytes not yet consumed
  std::map<std::string, std::string> header_;
  std::size_t headerBytes_ = 0;
  enum class Sink { Skip, Text, File } sink_ = Sink::Skip;
  std::string field_;
  std::string text_;
  std::size_t kept_ = 0;
  bool atStart_ = true;  // the first delimiter may open the body without a line end before it
  Values values_;
};

struct FilePart {
  std::string field;     // the form field name
  std::string filename;  // as the sender named it (its last path element)
  std::string content;
};

// A whole multipart/form-data body at once (tests and small bodies): parts with a file name go to files, the
// others to values. Text values are bounded (maxText bytes in all); err holds the parse failure.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::size_t maxText, Values& values,
                    std::vector<FilePart>& files, std::string& err);

}  // namespace hoist::internal

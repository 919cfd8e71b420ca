// Readers of what a request's headers and body carry: media types, cookies, url-encoded forms and multipart
// forms. One family for every caller; where callers need different rules (the parameter collector reads a
// body it holds whole the way the clients' libraries write it, the upload end point reads a body as it
// arrives and keeps no file part), the rule is an option.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zep/args.h"

namespace zep {

// ---- media types

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // keys lower case
};

enum class MediaRule {
  // Tokens as HTTP has them; a missing or malformed type, a malformed parameter or a repeated parameter name
  // is an error ("mime: no media type", ...). A trailing ";" is tolerated.
  Strict,
  // Never fails: the type and the keys as found, lower-cased and trimmed; a parameter without a value is
  // dropped; an extended value (key*=charset'lang'text) is percent-decoded under the plain key; of a name
  // given
  // twice the first plain value stays.
  Lenient,
};

// nullopt (with err) only under the strict rule.
std::optional<MediaType> ParseMediaType(std::string_view v, MediaRule rule, std::string& err);

// ---- cookies

enum class CookieRule {
  // Any name before "=" (pairs without "=" or without a name are dropped); values as sent, quotes removed.
  Loose,
  // Names must be tokens and values printable ASCII without '"', ';' or '\' (others are dropped); a pair
  // without "=" is a name with an empty value.
  Strict,
};

// The pairs of one Cookie header line, added to out in order.
void ParseCookies(std::string_view line, CookieRule rule, RawValues& out);

// ---- url-encoded forms

// Values one body given to the parameter collector may carry: past this, parsing stops, so a body of a
// million empty fields costs little.
inline constexpr std::size_t kMaxFields = 10000;

struct FormRule {
  bool refuseSemicolons = false;  // a pair holding ';' is refused ("invalid semicolon separator in query")
  std::size_t maxFields =
      std::numeric_limits<std::size_t>::max();  // past it: "http: too many fields in form"
  bool normaliseNames = false;                  // names as NormaliseName makes them
  // The text of a bad escape: `invalid URL escape "%zz"` (the escape itself) rather than `invalid URL escape
  // in a=%zz` (the pair).
  bool quoteEscape = false;

  static FormRule Upload() { return {}; }
  static FormRule Params() { return {true, kMaxFields, true, true}; }
};

// "a=1&b=2"; false with err on a malformed body.
bool ParseURLEncoded(std::string_view s, const FormRule& rule, RawValues& out, std::string& err);

// ---- multipart forms

struct MultipartRule {
  std::size_t maxText = 8192;  // bytes of text values kept in all
  std::size_t maxParts = std::numeric_limits<std::size_t>::max();
  std::size_t maxHeaderBytes = 8192;  // of one part's header lines
  std::size_t maxHeaderLines = std::numeric_limits<std::size_t>::max();
  // Lines as the clients' mail libraries keep them: the first delimiter's line end (CRLF or a bare LF) is the
  // body's; content ends only at that line end before a delimiter; a delimiter line must be exactly one
  // ("multipart: unexpected line in Next(): ..."); a body cut inside content reads "unexpected EOF". Without
  // it, either line end ends content anywhere and a delimiter followed by "--" closes the body at once.
  bool strictLines = false;
  // Header lines beginning with a blank continue the one before; of a name given twice the first stays; a
  // malformed line is quoted whole. Without it, the last stays and the quote is cut at 256 bytes.
  bool foldedHeaders = false;
  bool quotedPrintable =
      false;                    // text parts sent quoted-printable are decoded (the cap counts decoded bytes)
  bool normaliseNames = false;  // field names as NormaliseName makes them
  MediaRule disposition =
      MediaRule::Strict;  // how Content-Disposition is read; unreadable: the part is skipped

  // The upload end point's: bounded by text and header bytes, read as it arrives.
  static MultipartRule Upload(std::size_t maxText) {
    MultipartRule r;
    r.maxText = maxText;
    return r;
  }
  // The parameter collector's.
  static MultipartRule Params() {
    MultipartRule r;
    r.maxText = 10 << 20;
    r.maxParts = 1000;
    r.maxHeaderBytes = std::numeric_limits<std::size_t>::max();
    r.maxHeaderLines = 10000;
    r.strictLines = true;
    r.foldedHeaders = true;
    r.quotedPrintable = true;
    r.normaliseNames = true;
    r.disposition = MediaRule::Lenient;
    return r;
  }
};

// Reads a multipart/form-data body as it arrives, piece by piece: text values are kept (within the rule's
// bounds), the content of parts with a file name is handed on as it comes and never kept. Under the loose
// line rule what it keeps between pieces is bounded by the delimiter's length; the strict rule waits for
// whole delimiter lines.
class MultipartReader {
 public:
  // A file part begins (with the last element of its file name) / goes on; false stops the reading (Feed then
  // fails with an empty err). Without callbacks file parts are skipped.
  using FileBegin = std::function<bool(const std::string& field, const std::string& filename)>;
  using FileData = std::function<bool(std::string_view data)>;

  MultipartReader(std::string_view boundary, MultipartRule rule, FileBegin begin = {}, FileData data = {});
  // False on a malformed body (err holds the reason) or when a callback stopped it (err empty).
  bool Feed(std::string_view data, std::string& err);
  // At the end of the body: false with err unless it closed properly.
  bool Finish(std::string& err);
  RawValues& values() { return values_; }

 private:
  enum class State { Preamble, Headers, Content, Delimiter, Done };
  bool step(std::string& err, bool& more);
  // How content meets the dash text: not at a delimiter, perhaps at one (more bytes decide), or at its end.
  enum class Meets { Not, Wait, Ends };
  bool preamble(std::string& err, bool& more);
  bool headers(std::string& err, bool& more);
  bool partContent(std::string& err, bool& more);
  bool delimiterLine(std::string& err, bool& more);
  // The length of the delimiter line (final: the closing one) at k of b under the rule's lines: 0 when it is
  // none, npos when more bytes are needed, kCut when the body ends inside it.
  std::size_t delimiterAt(std::string_view b, std::size_t k, bool first, bool& final);
  Meets meets(std::string_view b, std::size_t k, std::size_t& end) const;
  bool isDelimiterLine(std::string_view line, bool first);
  bool isFinalLine(std::string_view line) const;
  bool openPart(std::string& err);
  bool beginPart(std::string& err);
  bool endPart(std::string& err);
  bool content(std::string_view data, std::string& err);

  std::string dash_;  // "--" boundary
  MultipartRule rule_;
  FileBegin begin_;
  FileData data_;
  State state_ = State::Preamble;
  bool eof_ = false;
  std::string nl_ = "\r\n";  // the body's line end (strict lines)
  std::string buf_;          // bytes not yet consumed
  std::map<std::string, std::string> header_;
  std::string lastHeader_;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::size_t parts_ = 0;
  enum class Sink { Skip, Text, File } sink_ = Sink::Skip;
  std::string field_;
  std::string text_;
  bool quoted_ = false;  // the text part is quoted-printable
  std::size_t kept_ = 0;
  bool atStart_ = true;  // the first delimiter may open the body without a line end before it
  RawValues values_;
};

struct FilePart {
  std::string field;     // the form field name
  std::string filename;  // as the sender named it (its last path element)
  std::string content;
};

// A whole multipart/form-data body at once: parts with a file name go to files, the others to values.
bool ParseMultipart(std::string_view body, std::string_view boundary, const MultipartRule& rule,
                    RawValues& values, std::vector<FilePart>& files, std::string& err);

}  // namespace zep

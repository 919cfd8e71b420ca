// The reply object: a JSON envelope {"code","data","mesg"} plus the process-wide reply fields, or a raw answer
// whose code is the HTTP status. Handlers return it or throw it to end a request from any depth.
#pragma once

#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zep/fmt.h"
#include "zep/http.h"
#include "zep/json.h"

namespace zep {

// JSON values keep the order their members were added in (records print their fields in declared order);
// the envelope itself is written with sorted keys.
using Json = nlohmann::ordered_json;

class Reply : public std::exception {
 public:
  Reply() = default;
  explicit Reply(int code) : Code(code) {}

  // A JSON reply / a raw reply with a code.
  static Reply New(int code) { return Reply(code); }
  static Reply NewRaw(int code) {
    Reply r(code);
    r.Raw = true;
    return r;
  }

  // Data for a JSON reply: anything JSON can hold.
  Reply&& WithData(Json data) &&;
  Reply& WithData(Json data) &;
  // Data for a raw reply: bytes, or a stream read to its end when written.
  Reply&& WithRawData(std::string bytes) &&;
  Reply&& WithStream(std::shared_ptr<std::istream> stream) &&;
  // Message format and its arguments (replaces both).
  Reply&& WithHelp(std::string format, std::vector<Arg> args = {}) &&;
  Reply& WithHelp(std::string format, std::vector<Arg> args = {}) &;
  // The caller's call trace as data, in the debug form only: its frames name the service's source files and
  // functions, which are no client's business. The failure itself goes to the log where it is caught.
  Reply& WithDebugTrace() &;
  Reply&& WithMime(std::string mime) && {
    mime_ = std::move(mime);
    return std::move(*this);
  }
  void SetPrinter(std::shared_ptr<const Printer> p) { printer_ = std::move(p); }

  // The message: the format applied to its arguments by the printer (plain formatting without one);
  // a format without arguments is taken as it is.
  std::string Mesg() const;
  const std::string& MesgFormat() const { return mesg_; }
  const std::vector<Arg>& MesgArgs() const { return marg_; }
  const std::string& Mime() const { return mime_; }
  bool HasData() const { return data_.has_value() || rawData_.has_value() || stream_ != nullptr; }
  const std::optional<Json>& Data() const { return data_; }
  const std::optional<std::string>& RawData() const { return rawData_; }

  // "HTTP/%d %s" with the message, or the status text when there is no message.
  std::string Error() const;
  const char* what() const noexcept override;
  // The envelope without indentation (raw replies: {"code","raw","mesg","mime"}).
  Json ToJSON() const;
  std::string String() const;
  // Reads a peer's envelope; raises act::Error "reply.Unmarshal: code missing or invalid" or the parser's error.
  static Reply FromJSON(std::string_view text);

  // Writes the reply to a response.
  void Emit(ResponseWriter& w);

  int Code = 200;
  bool Raw = false;

 private:
  std::optional<Json> data_;
  std::optional<std::string> rawData_;
  std::shared_ptr<std::istream> stream_;
  std::string mesg_;
  std::vector<Arg> marg_;
  std::string mime_;
  std::shared_ptr<const Printer> printer_;
  mutable std::string what_;
};

// Reply fields every JSON envelope carries (service, version, environ, address). Setting names replaces them.
void SetFixedReplyFields(const std::map<std::string, std::string>& fields);
std::map<std::string, std::string> FixedReplyFields();

// The framework's debug flag: failure replies carry the raised text.
void SetDebug(bool on);
bool Debug();

// JSON text with four-blank indent and <, >, & escaped as \u003c, \u003e, \u0026, plus a line end.
std::string EncodeEnvelope(const Json& j);

// The standard failure reply: code 500, data the raised text in debug form, the standard message.
inline constexpr const char* kFailureMesg =
    "Request failed due to a technical issue. Please retry later or contact support.";
Reply ApiPanicHandler(ResponseWriter& w, const std::string& raised);

}  // namespace zep

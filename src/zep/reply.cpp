#include "zep/reply.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>

#include "act/act.h"
#include "base/json.h"

namespace zep {
namespace {

// The reply fields with their text, made when the fields are set, so that a reply only copies them. Replies
// read the current set without a lock; each set stays until the process ends (fields are set at start-up, and
// again only by tests), so a reply may go on reading the one it found.
struct Fields {
  std::map<std::string, std::string> values;
  // As the envelope prints them ("    \"name\": \"value\"", escaped as the envelope is), in the order of their
  // names.
  std::vector<std::pair<std::string, std::string>> text;
  // The same without indentation ("\"name\":\"value\""), for the compact envelope.
  std::vector<std::pair<std::string, std::string>> compact;
};
std::mutex gFieldsMu;  // setters only
std::vector<std::unique_ptr<const Fields>> gFieldSets;
const Fields gNoFields;
std::atomic<const Fields*> gFields{&gNoFields};
const Fields& currentFields() { return *gFields.load(std::memory_order_acquire); }
std::atomic<bool> gDebug{false};

using Serializer = nlohmann::detail::serializer<Json>;

// A value as dump(4) prints it at the given depth, through the library's own serializer so that the text is the
// same (invalid UTF-8 becomes U+FFFD).
void dumpValue(std::string& out, const Json& v, unsigned indent) {
  Serializer s(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace);
  s.dump(v, true, false, 4, indent);
}

// One member of the envelope: four blanks, the quoted name, the value. The serializer is made once per thread
// (making one allocates and reads the locale) and writes into a buffer of its own.
void member(std::string& out, std::string_view name, const Json& v) {
  thread_local std::string text;
  thread_local Serializer s(nlohmann::detail::output_adapter<char>(text), ' ',
                            nlohmann::json::error_handler_t::replace);
  text.clear();
  s.dump(v, true, false, 4, 4);
  // Escaped member by member, so that the rest of the envelope (escaped once, when made) is not looked at
  // again; a text with nothing to escape keeps its buffer.
  text = base::EscapeForScript(std::move(text));
  out += "    \"";
  out += name;  // the envelope's own names need no escaping
  out += "\": ";
  out += text;
}

bool printableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A message as a header carries it: at most kMaxMesgHeader bytes, so that a peer's long text passed on does
// not make a header line of any length. Printable ASCII goes as it is, cut where needed; other text is cut
// at a character boundary to what fits once base64-encoded.
constexpr std::size_t kMaxMesgHeader = 1024;

std::string_view cutAtCharacter(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  // Step back over continuation bytes to the start of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string base64(std::string_view s);

std::string mesgHeader(std::string_view m) {
  if (printableAscii(m)) return std::string(m.substr(0, std::min(m.size(), kMaxMesgHeader)));
  return base64(cutAtCharacter(m, kMaxMesgHeader / 4 * 3));
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Reply&& Reply::WithData(Json data) && {
  WithData(std::move(data));
  return std::move(*this);
}
Reply& Reply::WithData(Json data) & {
  if (!Raw) {
    data_ = std::move(data);
    return *this;
  }
  // A raw body is bytes: a text becomes its bytes, anything else is a programming error, raised here rather
  // than answered with an empty body.
  act::Assert(data.is_string(), "data for raw Reply must be string, []byte or io.Reader");
  rawData_ = data.get<std::string>();
  return *this;
}

Reply& Reply::WithDebugTrace() & {
  if (Debug()) WithData(Json(act::CallTrace::Capture(1).Lines()));
  return *this;
}

Reply&& Reply::WithRawData(std::string bytes) && {
  rawData_ = std::move(bytes);
  return std::move(*this);
}

Reply&& Reply::WithStream(std::shared_ptr<std::istream> stream) && {
  stream_ = std::move(stream);
  return std::move(*this);
}

Reply&& Reply::WithHelp(std::string format, std::vector<Arg> args) && {
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return std::move(*this);
}
Reply& Reply::WithHelp(std::string format, std::vector<Arg> args) & {
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return *this;
}

std::string Reply::Mesg() const {
  if (marg_.empty()) return mesg_;
  if (printer_) return printer_->Sprintf(mesg_, marg_);
  return Sprintf(mesg_, marg_);
}

std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty()) m = std::string(StatusText(Code));
  return "HTTP/" + std::to_string(Code) + " " + m;
}

const char* Reply::what() const noexcept {
  try {
    what_ = Error();
  } catch (...) {
    what_ = "HTTP/" + std::to_string(Code);
  }
  return what_.c_str();
}

Json Reply::ToJSON() const {
  std::string m = Mesg();
  if (Raw) {
    Json j = Json::object();
    j["code"] = Code;
    if (!m.empty()) j["mesg"] = m;
    if (!mime_.empty()) j["mime"] = mime_;
    j["raw"] = true;
    return j;
  }
  // Sorted keys: the reply fields and the three envelope keys in one ordered map first.
  std::map<std::string, Json> sorted;
  for (const auto& [k, v] : currentFields().values) sorted.emplace(k, v);
  sorted["code"] = Code;
  if (data_) sorted["data"] = *data_;
  if (!m.empty()) sorted["mesg"] = m;
  Json j = Json::object();
  for (auto& [k, v] : sorted) j[k] = std::move(v);
  return j;
}

namespace {
std::string envelopeText(const Reply& r, bool pretty);
}

std::string Reply::String() const {
  try {
    if (!Raw) return envelopeText(*this, false);
    return ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return e.what();
  }
}

Reply Reply::FromJSON(std::string_view text) {
  Json j = ParseJSONAs<Json>(text);
  act::Assert(j.is_object(), "json: cannot unmarshal " + std::string(j.type_name()) + " into zep::Reply");
  auto code = j.find("code");
  act::Assert(code != j.end() && code->is_number(), "reply.Unmarshal: code missing or invalid");
  Reply r;
  if (code->is_number_float()) {
    r.Code = static_cast<int>(code->get<double>());
  } else if (code->is_number_unsigned()) {
    r.Code = static_cast<int>(code->get<std::uint64_t>());
  } else {
    r.Code = static_cast<int>(code->get<std::int64_t>());
  }
  if (auto d = j.find("data"); d != j.end()) r.data_ = std::move(*d);
  if (auto m = j.find("mesg"); m != j.end() && m->is_string()) r.mesg_ = m->get<std::string>();
  return r;
}

std::string EncodeEnvelope(const Json& j) {
  std::string out = base::EscapeForScript(j.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

namespace {

// A JSON reply's envelope written straight from the reply, without copying the data into a sorted tree first.
// Pretty: EncodeEnvelope(r.ToJSON()), as the reply goes out. Compact: r.ToJSON().dump(-1), as logs keep it.
std::string envelopeText(const Reply& r, bool pretty) {
  const int code = r.Code;
  const std::optional<Json>& data = r.Data();
  std::string m = r.Mesg();
  std::string out;
  out.reserve(256);

  out += pretty ? "{\n" : "{";
  bool first = true;
  auto next = [&] {
    if (!first) out += pretty ? ",\n" : ",";
    first = false;
  };
  auto compactMember = [&out](std::string_view name, const Json& v) {
    out += '"';
    out += name;  // the envelope's own names need no escaping
    out += "\":";
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The three own members go between the reply fields in the order of the names.
  int own = 0;  // 0 code, 1 data, 2 mesg, 3 done
  static constexpr std::string_view kOwn[] = {"code", "data", "mesg"};
  auto ownUpTo = [&](std::string_view limit) {
    for (; own < 3 && (limit.empty() || kOwn[own] < limit); ++own) {
      if (own == 0) {
        next();
        out += pretty ? "    \"code\": " : "\"code\":";
        out += std::to_string(code);
      } else if (own == 1 && data) {
        next();
        pretty ? member(out, "data", *data) : compactMember("data", *data);
      } else if (own == 2 && !m.empty()) {
        next();
        pretty ? member(out, "mesg", Json(m)) : compactMember("mesg", Json(m));
      }
    }
  };
  const Fields& fields = currentFields();
  for (const auto& [name, text] : pretty ? fields.text : fields.compact) {
    ownUpTo(name);
    next();
    out += text;
  }
  ownUpTo({});
  if (!pretty) return out += '}';
  out += "\n}\n";  // the members were escaped on the way
  return out;
}

}  // namespace

void Reply::Emit(ResponseWriter& w) {
  if (!Raw) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    std::string body;
    try {
      body = envelopeText(*this, true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zep.Reply.Emit: %s\n", e.what());
      return;
    }
    w.Write(body);
    return;
  }
  if (mime_.empty()) mime_ = Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  w.Header().Set("Content-Type", mime_);
  std::string m = Mesg();
  if (!m.empty()) {
    w.Header().Set("X-Zep-Mesg", mesgHeader(m));
    if (Code >= 400 && !HasData()) rawData_ = printableAscii(m) ? m : base64(m);
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(Code);
  if (rawData_) {
    w.Write(*rawData_);
  } else if (stream_) {
    std::string buf(64 * 1024, '\0');
    while (*stream_) {
      stream_->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = stream_->gcount();
      if (n <= 0) break;
      w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (stream_->bad()) std::fprintf(stderr, "zep.RawReply: read failure\n");
  }
}

void SetFixedReplyFields(const std::map<std::string, std::string>& fields) {
  std::lock_guard lock(gFieldsMu);
  auto next = std::make_unique<Fields>();
  next->values = currentFields().values;
  for (const auto& [k, v] : fields) {
    if (k == "code" || k == "data" || k == "mesg") continue;
    next->values[k] = v;
  }
  for (const auto& [k, v] : next->values) {
    std::string text = "    ";
    dumpValue(text, Json(k), 0);
    text += ": ";
    dumpValue(text, Json(v), 4);
    next->text.emplace_back(k, base::EscapeForScript(std::move(text)));
    next->compact.emplace_back(k,
                               Json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ":" +
                                   Json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  gFieldSets.push_back(std::move(next));
  gFields.store(gFieldSets.back().get(), std::memory_order_release);
}

std::map<std::string, std::string> FixedReplyFields() { return currentFields().values; }

void SetDebug(bool on) { gDebug = on; }
bool Debug() { return gDebug; }

Reply ApiPanicHandler(ResponseWriter& w, const std::string& raised) {
  Reply r = Reply::New(500).WithData(Debug() ? raised : std::string()).WithHelp(kFailureMesg);
  std::string lang = w.Header().Get("Content-Language");
  r.SetPrinter(std::make_shared<Printer>(lang.empty() ? "en" : lang));
  r.Emit(w);
  return r;
}

}  // namespace zep

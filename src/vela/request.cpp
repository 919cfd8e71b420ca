/*
 * Builds form requests with libcurl's URL functions and runs them against peers that answer with
 * the reply envelope. MakeRequest parses the URL, places the encoded form in the query or the body
 * and sets the standard headers. ExecHapRequest hands the request to ExecHttpRequest and judges
 * the answer inside its handler, where a raised act::Error comes back as the call's failure. A
 * refusal by the peer is carried out separately, so it is not mistaken for such a failure.
 */
#include "vela/request.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "base/hex.h"
#include "vela/front.h"

namespace vela {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Text returned by curl_url_get belongs to libcurl's allocator and has to go back through
// curl_free.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Form encoding: the unreserved characters stay, a space becomes '+'.
void queryEscape(std::string_view s, std::string& out) {
  base::AppendPercentEncoded(out, s, "-_.~", true);
}

}  // namespace

std::string EncodeForm(const Params& params) {
  std::string out;
  // {q: ["a b", "&"]} becomes q=a+b&q=%26. A name with no values adds nothing, not even an empty
  // pair.
  for (const auto& [name, values] : params) {  // the map keeps names sorted
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      queryEscape(name, out);
      out += '=';
      queryEscape(v, out);
    }
  }
  return out;
}

HttpRequest MakeRequest(std::string_view method, std::string_view url, const Params& params) {
  CurlUrlPtr u(curl_url());
  act::Assert(u != nullptr, "curl_url failed");
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    throw act::Error("parse \"" + MaskURL(url) + "\": " + curl_url_strerror(rc));
  }

  HttpRequest req;
  req.method = std::string(method);
  if (method == "GET" || method == "DELETE") {
    std::string query = EncodeForm(params);
    // A null pointer removes the query, so a GET without parameters also loses what the URL
    // carried.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
    act::Assert(rc == CURLUE_OK, std::string("set query: ") + curl_url_strerror(rc));
  } else if (method == "POST") {
    req.body = EncodeForm(params);
  } else {
    throw act::Error("method '" + std::string(method) + "' not supported");
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    throw act::Error("parse \"" + MaskURL(url) + "\": " + curl_url_strerror(rc));
  }
  // Takes ownership at once, so the text is freed even if a later assignment throws.
  CurlText holder(out);
  req.url = out;
  req.header.Set("User-Agent", ProgramName() + " " + SysVer());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const DataDecoder& decode) {
  return ExecHapRequest(req, EnvelopeReader{}, decode);
}

std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const EnvelopeReader& quick,
                                         const DataDecoder& decode) {
  // Filled by the handler and read after the call. Returning normally from the handler leaves err
  // empty, so the refusal must be looked at before err is.
  std::optional<zep::Reply> refusal;
  auto err = ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& resp) {
    act::Assert(resp.status == 200, resp.statusText);
    // A reader that accepts has already stored its result, so the general parse and the decoder
    // are skipped.
    if (quick && quick(resp.body)) return;
    zep::Reply rep = zep::Reply::FromJSON(resp.body);
    if (rep.Code != 200) {
      refusal = std::move(rep);  // the peer's own answer, passed on as it came
      return;
    }
    if (decode && rep.Data() && !rep.Data()->is_null()) {
      try {
        decode(*rep.Data());
      } catch (const nlohmann::json::exception& e) {
        // Gives a decoder's type mismatch the same error type as the other failures of the call,
        // with the JSON library's text as the message.
        throw act::Error(e.what());
      }
    }
  });
  if (refusal) return refusal;
  if (!err) return std::nullopt;
  zep::Reply failed(500);
  failed.WithHelp(err->message());
  failed.WithDebugTrace();
  return failed;
}

}  // namespace vela

// The server's request parser: Beast's HTTP/1 grammar, with the message built straight into a zep::Request.
// Its own field store bounds every field and the number of fields (Beast's raises past 64 KiB, which would end
// the process from the I/O thread), and it refuses what would let a body be read as the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "zep/asio.h"
#include "zep/http.h"

namespace zep::internal {

namespace bhttp = boost::beast::http;

class RequestParser : public bhttp::basic_parser<true> {
 public:
  static constexpr std::size_t kMaxFieldSize = 64 * 1024;  // one field's name or value
  static constexpr std::size_t kMaxFields = 500;

  // bodyLimit is asked once the request line and headers are known; the request then has its path and query.
  using BodyLimitFunc = std::function<std::size_t(const Request&)>;

  // The body limit is this parser's own, known only once the path is: Beast's is turned off.
  explicit RequestParser(const BodyLimitFunc& bodyLimit) : bodyLimit_(bodyLimit) { body_limit(UINT64_MAX); }

  Request& request() { return req_; }

  // From now on the body is not kept in the request: what arrives waits in a piece of its own, which TakePiece
  // hands out (the cap then counts the whole body still).
  void StreamBody() { stream_ = true; }
  std::string TakePiece() { return std::exchange(piece_, std::string()); }
  std::size_t PieceSize() const { return piece_.size(); }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }

  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never a response here
  }

  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (name.size() > kMaxFieldSize || value.size() > kMaxFieldSize || fields_ >= kMaxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    ++fields_;
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (base::EqualFoldASCII(n, "Transfer-Encoding")) {  // as the framing reads it: ASCII case only
      if (!transferEncoding_.empty()) transferEncoding_ += ',';
      transferEncoding_.append(v);
    }
    req_.headers.Add(n, v);
  }

  void on_header_impl(boost::beast::error_code& ec) override {
    if (!splitTarget()) {
      ec = bhttp::error::bad_target;
      return;
    }
    // A body is framed by Content-Length or by a sole "chunked" coding; any other coding would leave the body
    // to be read as the next request.
    if (!transferEncoding_.empty() && (!onlyChunked(transferEncoding_) || req_.headers.Has("Content-Length"))) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // Only a request with a body asks for its cap (a lookup by path).
    auto length = content_length();
    if (!chunked() && (!length || *length == 0)) return;
    limit_ = bodyLimit_ ? bodyLimit_(req_) : SIZE_MAX;
    if (length && *length > limit_) ec = bhttp::error::body_limit;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    // Grows with what arrives rather than with what the client announces.
    if (length && !stream_) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
  }

  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return append(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return append(body, ec);
  }

  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t append(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (stream_) {
      if (streamed_ + body.size() > limit_) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      streamed_ += body.size();
      piece_.append(body.data(), body.size());
      return body.size();
    }
    if (req_.body.size() + body.size() > limit_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  // Path and query of the target, in origin form ("/p?q") or absolute form ("http://host/p?q", whose authority
  // then stands for the Host field); "*" only for OPTIONS.
  bool splitTarget() {
    std::string_view target = req_.target;
    if (target.size() > 7 && (EqualFold(target.substr(0, 7), "http://") || EqualFold(target.substr(0, 8), "https://"))) {
      target.remove_prefix(target.find("//") + 2);
      auto end = target.find_first_of("/?");
      std::string_view authority = target.substr(0, end);
      if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
      req_.headers.Set("Host", authority);
      target = end == std::string_view::npos ? std::string_view() : target.substr(end);
      req_.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
      target = req_.target;
    }
    auto q = target.find('?');
    req_.rawPath.assign(target.substr(0, q));
    if (q != std::string_view::npos) req_.query.assign(target.substr(q + 1));
    if (req_.method == "OPTIONS" && req_.rawPath == "*") {
      req_.path = "*";
      return true;
    }
    return !req_.rawPath.empty() && req_.rawPath[0] == '/' && PathUnescape(req_.rawPath, req_.path);
  }

  static bool onlyChunked(std::string_view list) {
    bool chunked = false;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = base::TrimASCII(item);
      if (item.empty()) continue;  // empty list elements carry nothing
      if (chunked || !base::EqualFoldASCII(item, "chunked")) return false;  // ASCII case, as the framing reads it
      chunked = true;
    }
    return chunked;
  }

  const BodyLimitFunc& bodyLimit_;
  Request req_;
  std::size_t fields_ = 0;
  std::size_t limit_ = SIZE_MAX;
  std::string transferEncoding_;
  bool stream_ = false;
  std::size_t streamed_ = 0;
  std::string piece_;
};

}  // namespace zep::internal

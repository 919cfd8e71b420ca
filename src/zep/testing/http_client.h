// A small blocking HTTP client for tests: one request per call over a fresh or kept connection.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zep/asio.h"

namespace zep::testing {

// A loopback port that was free a moment ago, for a server a test starts (or configures) next.
inline unsigned short FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  bool closed = false;  // the server closed the connection without an answer
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(unsigned short port) : port_(port), socket_(ioc_) {}

  // Sends raw bytes and reads one response (or notes that the connection closed).
  Response Raw(const std::string& bytes, bool head = false) {
    ensureConnected();
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return read(head);
  }

  // Sends raw bytes without waiting for an answer.
  void Send(const std::string& bytes) {
    ensureConnected();
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }

  Response Do(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return Raw(req, method == "HEAD");
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  void ensureConnected() {
    if (socket_.is_open()) return;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  }

  Response read(bool head) {
    namespace http = boost::beast::http;
    Response out;
    boost::beast::error_code ec;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.skip(head);
    http::read(socket_, buffer_, parser, ec);
    if (ec) {
      out.closed = true;
      Close();
      return out;
    }
    auto& msg = parser.get();
    out.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = msg.body();
    if (!msg.keep_alive()) Close();
    return out;
  }

  unsigned short port_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace zep::testing

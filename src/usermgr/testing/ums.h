// A user-management service for tests, written from its HTTP contract: envelopes {"code","data","mesg"} under
// /api/um/, with answers the test chooses per endpoint, and a record of every request it received.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zep/http.h"
#include "zep/mux.h"
#include "zep/server.h"

namespace usermgr::testing {

struct Seen {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  zep::Headers headers;
  // Query (GET) or form body (POST) as name → values.
  std::map<std::string, std::vector<std::string>> form;
};

struct Answer {
  int status = 200;
  std::string body;  // sent as it is
  static Answer Envelope(int code, nlohmann::json data = nullptr, std::string mesg = "") {
    nlohmann::json j{{"code", code}, {"mesg", std::move(mesg)}};
    if (!data.is_null()) j["data"] = std::move(data);
    return {200, j.dump()};
  }
};

class FakeUMS {
 public:
  using Responder = std::function<Answer(const Seen&)>;

  FakeUMS() {
    mux_.Handle("/api/um/", [this](zep::ResponseWriter& w, zep::Request& r) { serve(w, r); });
    zep::ServerOptions o;
    o.host = "127.0.0.1";
    o.workers = 4;
    server_ = std::make_unique<zep::Server>(o, mux_.AsHandler());
    server_->Start();
  }
  ~FakeUMS() { server_->Stop(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  // The answer for "/api/um/<endpoint>"; endpoints without one answer HTTP 404.
  void On(const std::string& endpoint, Responder r) {
    std::lock_guard lock(mu_);
    responders_["/api/um/" + endpoint] = std::move(r);
  }
  // token/verify answers data for the listed tokens and refuses the rest with code 401 "invalid token".
  void Tokens(std::map<std::string, nlohmann::json> tokens) {
    On("token/verify", [tokens = std::move(tokens)](const Seen& s) {
      auto t = s.form.find("t");
      auto it = t == s.form.end() || t->second.empty() ? tokens.end() : tokens.find(t->second.front());
      if (it == tokens.end()) return Answer::Envelope(401, nullptr, "invalid token");
      return Answer::Envelope(200, it->second);
    });
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // No answers and no record: every endpoint answers HTTP 404 again.
  void Reset() {
    std::lock_guard lock(mu_);
    responders_.clear();
    seen_.clear();
  }

 private:
  void serve(zep::ResponseWriter& w, zep::Request& r) {
    Seen s{r.method, r.path, r.query, r.body, r.headers, {}};
    for (auto& [k, v] : zep::ParseQuery(r.method == "POST" ? r.body : r.query)) s.form[k].push_back(v);
    Responder respond;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (auto it = responders_.find(r.path); it != responders_.end()) respond = it->second;
    }
    if (!respond) return zep::Error(w, "404 page not found", 404);
    Answer a = respond(s);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Responder> responders_;
  std::vector<Seen> seen_;
  zep::Mux mux_;
  std::unique_ptr<zep::Server> server_;
};

// The verified token data the UMS gives for a user of realm `realm` holding the role indexes.
inline nlohmann::json TokenData(std::uint64_t id, const std::string& realm, std::vector<int> roles,
                                const std::string& name = "Ann") {
  nlohmann::json list = nlohmann::json::array();
  for (int r : roles) list.push_back({{"id", r}, {"name", "role_" + std::to_string(r)}, {"realm", realm}});
  return {{"id", id},
          {"login", "ann"},
          {"name", name},
          {"avatar", ""},
          {"token", "secret-token-" + std::to_string(id)},
          {"until", "2031-01-01T00:00:00Z"},
          {"expire", 1924992000},
          {"extern", false},
          {"realm", {{"id", 3}, {"tag", realm}, {"name", "realm_" + realm}}},
          {"roles", list}};
}

}  // namespace usermgr::testing

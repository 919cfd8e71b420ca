// The module's endpoints served on a free loopback port in front of a FakeUMS, plus two probe endpoints that
// show what later actions see after the token check: "/t/whoami" echoes the token in the context with the
// caller's role value and user, "/t/guarded" passes a role check first. "/api/ui/t/whoami" is "/t/whoami" as
// a staff path, whose token the server checks before the handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "usermgr/testing/ums.h"
#include "usermgr/usermgr.h"
#include "vela/token_param.h"
#include "zep/api.h"
#include "zep/mux.h"
#include "zep/param.h"
#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace usermgr::testing {

inline constexpr const char* kCheckedWhoami = "/api/ui/t/whoami";

// Made once per test suite (SetUpTestSuite): the module's endpoints on a client of this instance's stand-in,
// the menu on menuDb (none: the menu answers the standard failure).
class Service {
 public:
  explicit Service(std::shared_ptr<sqo::DB> menuDb = nullptr)
      : ums_(std::make_unique<FakeUMS>()), client_(ums_->URL()) {
    RegisterAPIs(mux_, client_, std::move(menuDb));
    registerProbes();
    zep::ServerOptions o;
    o.host = "127.0.0.1";
    o.workers = 4;
    // As the service runs: staff requests have their token checked on the I/O thread before the handler.
    o.prestage = client_.TokenPrestage();
    o.runInline = RunsInlineOnceChecked;
    server_ = std::make_unique<zep::Server>(o, mux_.AsHandler());
    server_->Start();
  }
  ~Service() { server_->Stop(); }

  FakeUMS& ums() { return *ums_; }
  // The module's client of the stand-in, which the endpoints use.
  UMS& umsClient() { return client_; }
  zep::testing::Client Client() { return zep::testing::Client(server_->Port()); }

  // GET (query) or POST (form body) on the service; the envelope parsed.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& form = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto c = Client();
    zep::testing::Response r;
    if (method == "POST") {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      r = c.Do("POST", path, headers, form);
    } else {
      r = c.Do(method, form.empty() ? path : path + "?" + form, headers);
    }
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
  }

  // A fresh UMS address: the one the stand-in listens on, with any extra text appended.
  void PointAtUMS(const std::string& suffix = "") { client_.Point(ums_->URL() + suffix); }

 private:
  void registerProbes() {
    auto token = vela::TokenParam().IsRequired();

    for (const char* path : {"/t/whoami", kCheckedWhoami}) {
      auto whoami = zep::API::New(path);
      whoami->Handle(zep::Handler("GET").WithParams(token).WithActions(
          {client_.ValidateToken(), [](zep::Args& a, zep::ResponseWriter&, zep::Request&) -> zep::Result {
             const Token* t = CallerToken(a);
             if (!t) return zep::Reply::New(500).WithHelp("no token in the context");
             zep::Json tok;
             to_json(tok, *t);
             auto user = UserFunc(a);
             return zep::Reply::New(200).WithData({{"token", tok},
                                                   {"roles", RolesFunc(a)},
                                                   {"user_id", user ? user->ID : 0},
                                                   {"user_name", user ? user->Name : ""}});
           }}));
      zep::Register(whoami, &mux_);
    }

    auto guarded = zep::API::New("/t/guarded");
    guarded->Handle(zep::Handler("GET").WithParams(token).WithActions(
        {client_.ValidateToken(), RoleIs({kRoleAdmin | kRolePublisher, kRoleAppDefiner}),
         [](zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result {
           return zep::Reply::New(200).WithData("passed");
         }}));
    zep::Register(guarded, &mux_);
  }

  std::unique_ptr<FakeUMS> ums_;
  UMS client_;
  zep::Mux mux_;
  std::unique_ptr<zep::Server> server_;
};

}  // namespace usermgr::testing

// The operation log of a console request of the module.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fwmgr/internal/state.h"
#include "vela/oplog.h"

namespace fwmgr::internal {

// The operation log of one request, submitted on every way out of the handler.
class RequestLog {
 public:
  RequestLog(const State& s, const zep::Args& args, const zep::Request& r, std::vector<std::string> indexKeys)
      : s_(s), keys_(std::move(indexKeys)) {
    const User u = s.deps.user ? s.deps.user(args) : User{};
    log_.OperID = u.ID;
    log_.OperName = u.Name;
    log_.CliAddr = ClientAddr(r);
  }
  ~RequestLog() {
    if (auto err = log_.Submit(s_.Db(), keys_)) s_.Log().Dbg("记录操作失败", "error", err->message());
  }
  void Add(nlohmann::json entry) { log_.Items.push_back(std::move(entry)); }
  // The entry added last, to complete once the request knows its figures.
  nlohmann::json& Last() { return log_.Items.back(); }
  void Succeeded() {
    for (auto& e : log_.Items) e["result"] = "success";
  }
  void Failed(const std::string& reason) {
    for (auto& e : log_.Items) {
      e["result"] = "fail";
      e["reason"] = reason;
    }
  }
  // Runs body under the entries: they are marked succeeded when it returns, failed with the reason of what it
  // raised (which goes on) otherwise.
  template <typename Body>
  void Run(Body&& body) {
    try {
      body();
    } catch (...) {
      FailedByCurrent();
      throw;
    }
    Succeeded();
  }

 private:
  // Marks the entries failed with the reason of the exception in flight.
  void FailedByCurrent() {
    try {
      throw;
    } catch (const zep::Reply& rep) {
      Failed(rep.Mesg());
    } catch (...) {
      Failed(act::ToError(std::current_exception()).message());
    }
  }

  const State& s_;
  vela::OpLog log_;
  std::vector<std::string> keys_;
};

}  // namespace fwmgr::internal

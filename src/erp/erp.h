// ERP client: a machine login with a sealed access token, and the queries the service makes (the board serial
// of a device, the distributor a device was sold to, distributors by name). Queries carry the caller's trace
// parent; failures are raised as the ERP's reply (code 500 with the error text when the ERP cannot be
// reached).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace erp {

struct ErpDistributor {
  std::int64_t ID = 0;
  std::string Name;
};

// The `erp` section of the configuration and the login it leads to.
class Config {
 public:
  std::string Addr;        // base address; one trailing "/" is dropped at start-up
  std::string ApiKey;      // names this service to the ERP
  std::string ApiSecret;   // opens the access token, never sent
  std::string TotpSecret;  // opens the access token, never sent

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);

  // Start-up: normalises the address and logs in; raises "ERP地址未配置" for an empty address, or the login's
  // failure.
  void init();
  // Logs in and keeps the opened access token. Raises the ERP's refusal (a zep::Reply) or the opening error;
  // when the token does not open, the kept token is emptied.
  void M2MLogin();
  // Asks the ERP whether the access token still holds; logs in again when it answers 401. Raises otherwise.
  void ValidateToken();

  // Board serial of a device serial; empty serial: empty text, no call.
  std::string QueryBoardSN(const std::string& traceParent, const std::string& sn);
  // Distributor id of a device; 0 when the ERP does not know the device.
  std::int64_t QueryDistributor(const std::string& traceParent, const std::string& sn);
  std::vector<ErpDistributor> GetDistributor(const std::string& traceParent, const std::string& name);

  // The current access token and ERP user id (read safely while a re-login replaces them).
  std::string Token() const;
  std::uint64_t Uid() const;

 private:
  void setSession(std::string token, std::uint64_t uid);

  mutable std::mutex mu_;  // guards token_ and uid_
  std::string token_;
  std::uint64_t uid_ = 0;
};

// The process's one ERP client.
Config& Default();

// Start-up step: the process's client takes the settings, checks the address and logs in. Raises when the
// login fails, which stops start-up.
void Init(const Config& settings);

// The queries on the process's client.
std::string QueryBoardSN(const std::string& traceParent, const std::string& sn);
std::int64_t QueryDistributor(const std::string& traceParent, const std::string& sn);
std::vector<ErpDistributor> GetDistributor(const std::string& traceParent, const std::string& name);

}  // namespace erp

// App products and their releases. "/api/ui/app" defines products (code, name, generated secret),
// "/api/ui/app/rel" registers uploaded packages as releases, lists them with download links (keeping the ten
// newest) and deletes them; "/api/ui/app/pub" publishes releases to everybody or to listed phones, and
// "/api/upd/app" is the apps' update check and stable download link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqo/sqo.h"
#include "zep/api.h"

namespace tolva {

namespace appstage {
class Keeper;
}

// What both families work with: the database, the upload store where packages arrive, the app folder below it
// that the download area serves as "app/", and the public address prefix of download links (no trailing "/").
struct AppSettings {
  std::shared_ptr<sqo::DB> db;
  std::string storeDir;
  std::string appDir;
  std::string domainPfx;
};

// Both endpoint families on their settings. Building it makes the stages' table when it is missing and starts
// the task that records the stages' timed advances.
class Apps {
 public:
  explicit Apps(AppSettings settings);
  // The products and releases, behind the console's token check.
  void RegisterAPIs(zep::Mux& mux, const zep::Action& checkToken) const;
  // The publications and their stages behind the token check, and the apps' update check.
  void RegisterPubAPIs(zep::Mux& mux, const zep::Action& checkToken) const;

 private:
  std::shared_ptr<const AppSettings> settings_;
  std::shared_ptr<appstage::Keeper> keeper_;
};

// "<domain prefix>/dl/app/<prod>/<file>"
std::string AppLink(const AppSettings& apps, const std::string& prod, const std::string& file);

// Helpers of both endpoint families.
namespace appkit {
// The text parameter without surrounding white space.
std::string Text(const zep::Args& args, const char* name);
zep::Reply Refuse(int code, std::string mesg, std::vector<zep::Arg> args = {});
// The single number a COUNT statement answers.
std::int64_t Count(sqo::Operator& op, const std::string& sql, const std::vector<sqo::Value>& args);
// Milliseconds since 1970-01-01 UTC.
std::int64_t Millis(const sqo::Time& t);
}  // namespace appkit

}  // namespace tolva

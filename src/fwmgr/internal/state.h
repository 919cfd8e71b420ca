// What the parts of the firmware module share: what the host passed, the maps and options the module was
// built with, its logger, and the operations one endpoint family lends another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "act/act.h"
#include "base/text.h"
#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/decide.h"
#include "fwmgr/internal/fleet.h"
#include "fwmgr/internal/rollout.h"
#include "lum/lum.h"
#include "vela/prop.h"
#include "vela/sn.h"
#include "vela/version.h"
#include "zep/api.h"

namespace sqo {
class DB;
}

namespace fwmgr::internal {

// Raised once when the module stops; the background tasks wait on it instead of sleeping.
class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to d; true once raised.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Written while the module is built, before the listener starts; read-only afterwards. The endpoints and
// the synchroniser hold it, so it outlives the Module that made it when they do.
struct State {
  Deps deps;
  std::map<std::string, std::string> routes;
  std::map<std::string, std::string> tables;
  Options opts;
  std::shared_ptr<const lum::Logger> log;
  bool grayTally = false;  // the gray list's rows are counted in pub_fw_device's tally (written while built)
  // Declared after deps (the database), so that it is stopped (its queue written) before the database goes.
  std::unique_ptr<FleetRecorder> recorder;  // the checks' writer; none when recording is off
  std::unique_ptr<Rollouts> rollouts;       // the staged rollouts' gates and their task
  mutable StopSignal stopped;               // the module was stopped: the synchroniser ends

  sqo::DB& Db() const;
  // The mapped name of a table key (the default names while no map is set).
  const std::string& Table(const std::string& key) const;
  // The logger "fwmgr" (the process-wide logger while none is set).
  const lum::Logger& Log() const;
  // The board serial of a device serial, through the host's lookup when there is one; raises its failure.
  std::string BoardSerial(const zep::Request& r, const std::string& serial) const;
};

// Handlers work on the module's state; Bind makes each an action holding that state.
using zep::Bind;
// The host's token check, or one that lets every request through.
zep::Action TokenCheck(const State& s);

// A text parameter without surrounding white space.
inline std::string Trimmed(const zep::Args& args, const char* name) {
  return std::string(base::TrimSpace(args.Get<std::string>(name)));
}

// A JSON reply with a code and a message.
inline zep::Reply NewReply(int code, std::string mesg, std::vector<zep::Arg> args = {}) {
  return zep::Reply::New(code).WithHelp(std::move(mesg), std::move(args));
}

// {"ver","md5","addr","type"}; empty when the file could not be prepared.
using Desc = std::map<std::string, std::string>;

struct Decision {
  std::string full;
  bool final = false;
  std::optional<std::map<std::string, Desc>> parts;
};

// The update decision for a board serial; raises zep::Reply for the refusals. sentSn: the serial as the device
// sent it (before the board lookup), recorded for the device's owner.
Decision checkUpdate(const State& s, const std::string& boardSn, const std::string& fmodel, vela::Prop& reported,
                     const std::string& target, const std::string& sentSn);
// Code 200 with the current full version as data, or the refusal (400, 404).
zep::Reply getFullVer(const State& s, const vela::Prop& reported);

// The repository's master keys of one serial within one request, asked once per part type: the rom and the
// app image of one check share the answer for "ap". Never kept beyond the request.
class MasterKeys {
 public:
  MasterKeys(const State& s, std::string serial);
  // Asks the repository for the part types not asked yet, all at once.
  void Prefetch(const std::vector<std::string>& partTypes);
  // The key (empty when the repository sends none); raises the failure of its HEAD, every time it is asked.
  std::string Get(const std::string& partType);

 private:
  const State& s_;
  std::string serial_;
  std::map<std::string, std::variant<std::string, act::Error>> known_;
};

// Makes sure the image is in the cache and describes it; never raises. With keys, the master key comes from
// there (serial must be the one keys were made for).
Desc downloadFw(const State& s, const std::string& partType, const std::string& model, const std::string& fmodel,
                const std::string& ver, const std::string& imageType, const std::string& serial,
                MasterKeys* keys = nullptr);

// A value from a client or peer for a log line or an error: quoted, control bytes escaped, at most 200 bytes.
std::string logText(std::string_view text);

// Checks that have waited for a download another check of the same image ran, since the start.
std::uint64_t cacheWaits();
// How long a waiting check waits for a download that receives nothing before it gives up (10 s); for tests.
void setStalledWaitLimit(std::chrono::milliseconds limit);
// Whether the cache publishes its files by hard links (true) or as on a file system without them; for tests.
void setHardLinks(bool available);

// Whether text can stand as one component of a cache path: not empty, not "." or "..", no "/", "\", NUL or
// other control byte, at most 255 bytes. Every value that names a folder or file of the cache passes here.
bool OneComponent(std::string_view text);
// Refuses a request parameter whose value becomes a cache path component: code 400 "<name>的值'%s'不合法".
void RequireComponent(const char* name, const std::string& value);

// Splits a repository part name (model_ver or model_fmodel_ver); nothing for any other number of pieces.
std::optional<ArtModel> SplitPartName(const std::string& name);

// The client address of a request as an IP address, empty when it is none.
std::string ClientAddr(const zep::Request& r);

// Endpoint builders, one per route key.
std::shared_ptr<zep::API> downloadAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> uiVersionsAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> uiVersionListAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> publishAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> grayAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> interimAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> fwupdAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> artifactsAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> fwverAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> fwversAPI(const std::shared_ptr<const State>& s, const std::string& path);
std::shared_ptr<zep::API> updfwAPI(const std::shared_ptr<const State>& s, const std::string& path);

// The synchroniser: first pass two seconds after the start, then sixty seconds after each pass. It holds the
// state for as long as the process runs.
void StartSync(std::shared_ptr<const State> s);

}  // namespace fwmgr::internal

#include "tolva/device.h"

#include <cstdint>
#include <string>

#include "act/act.h"
#include "base/text.h"
#include "erp/erp.h"
#include "sqo/sqo.h"
#include "vela/sn.h"
#include "zep/api.h"
#include "zep/context.h"

namespace tolva {

struct Devices::State {
  std::shared_ptr<sqo::DB> db;
  std::string grayTable;  // the firmware module's per-device gray-release table
};

namespace {

constexpr const char* kCountDistributor = "SELECT COUNT(*) FROM distributor WHERE id=?";
constexpr const char* kReadDevice = "SELECT distrib,servicer,status FROM device WHERE serial=?";
constexpr const char* kInsertDevice = "INSERT INTO device (serial,distrib) VALUES (?,?)";
constexpr const char* kAppSecrets =
    "SELECT t1.secret FROM def_app t1 INNER JOIN distrib_app t2 ON t2.appid=t1.prod WHERE t2.distrib=?";
constexpr const char* kAsk = "UPDATE device SET servicer=?,network=?,status=? WHERE serial=?";
// Only while the device is still activating under the reporting server: an ask by another server or a release
// between the read and this write must not be overwritten.
constexpr const char* kReport = "UPDATE device SET status=? WHERE serial=? AND status=? AND servicer=?";
constexpr const char* kRelease = "UPDATE device SET network=?,servicer=?,status=? WHERE serial=?";


constexpr std::int64_t kNotActivated = 0;
constexpr std::int64_t kActivating = 1;
constexpr std::int64_t kActivated = 2;

struct DeviceRow {
  std::int64_t distrib = 0;
  std::string servicer;
  std::int64_t status = kNotActivated;
};

// Parameters are texts taken without surrounding white space.
std::string text(const zep::Args& args, const char* name) {
  return std::string(base::TrimSpace(args.Get<std::string>(name)));
}

// sid is bound as the caller's text: the database decides whether it names a distributor id.
bool distributorExists(sqo::DB& db, const std::string& sid) {
  std::int64_t n = 0;
  sqo::Scan(sqo::Query(db, kCountDistributor, sid), n);
  return n > 0;
}

std::optional<DeviceRow> readDevice(sqo::DB& db, const std::string& serial) {
  DeviceRow d;
  if (!sqo::Scan(sqo::Query(db, kReadDevice, serial), d.distrib, d.servicer, d.status)) return std::nullopt;
  return d;
}

// The secret must equal, byte for byte, the secret of an app product linked to the distributor. Compared here
// rather than in SQL because the column's collation ignores case.
bool appAccepted(sqo::DB& db, const std::string& secret, std::int64_t distrib) {
  bool found = false;
  sqo::FetchRow(sqo::Query(db, kAppSecrets, distrib), [&](const sqo::Record& r) {
    found = r.Str("secret") == secret;
    return !found;
  });
  return found;
}

// First contact. Another first contact of the same serial, through another instance say, may register it at the
// same moment: the unique serial lets one insert win and the loser goes on with the winner's row. On a Galera
// cluster the loser may instead be refused with a deadlock (certification); run again, its insert meets the
// winner's row.
DeviceRow registerDevice(sqo::DB& db, const std::string& sn, std::int64_t distrib) {
  try {
    sqo::RetryOnDeadlock([&] { db.Exec(kInsertDevice, sn, distrib); });
    return DeviceRow{distrib, "", kNotActivated};
  } catch (const sqo::DbError& e) {
    if (e.Code() != sqo::kErrDuplicateKey) throw;
  }
  std::optional<DeviceRow> winner = readDevice(db, sn);
  // Registered and removed again in between: the caller is told what a removal at any other moment gives.
  if (!winner) throw zep::Reply::New(404).WithHelp("设备'%s'不存在", {sn});
  return *winner;
}

zep::Reply reply(int code, std::string mesg, std::vector<zep::Arg> args = {}) {
  return zep::Reply::New(code).WithHelp(std::move(mesg), std::move(args));
}

zep::Result activate(const Devices::State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  sqo::DB& db = *s.db;
  const std::string secret = text(args, "secret");
  const std::string sid = text(args, "sid");
  const std::string sn = text(args, "sn");
  const std::string netid = text(args, "netid");
  const std::string operate = text(args, "operate");

  if (!distributorExists(db, sid)) return reply(403, "invalid 'sid'");

  std::optional<DeviceRow> dev = readDevice(db, sn);
  if (!dev) {
    // First contact: the ERP knows who bought the device.
    const std::int64_t code = erp::QueryDistributor(zep::TraceParentOf(r), sn);
    if (code <= 0) return reply(404, "设备'%s'不存在", {sn});
    dev = registerDevice(db, sn, code);
  }

  // The device stays registered even when this app may not touch it.
  if (!appAccepted(db, secret, dev->distrib)) return reply(403, "当前APP不能激活设备%s", {sn});

  if (operate == "ask") {
    if (netid.empty()) return reply(400, "netid不能为空");
    // Asking always takes the device over, whoever held it before.
    // Setting the same values again is the same take-over, so a refusal by the cluster is retried.
    sqo::RetryOnDeadlock([&] { sqo::Exec(db, kAsk, sid, netid, kActivating, sn); });
    return zep::Reply::New(200);
  }
  if (operate == "report") {
    // When the row changed after it was read, the answer is the one the newer state gives.
    for (int attempt = 0; attempt < 3 && dev; ++attempt) {
      if (dev->status != kActivating) return reply(425, "当前设备状态不在激活中");
      if (dev->servicer != sid) return reply(424, "前置服务器不是当前服务器");
      const auto done = sqo::RetryOnDeadlock([&] { return sqo::Exec(db, kReport, kActivated, sn, kActivating, sid); });
      if (done.rows_affected > 0) return zep::Reply::New(200);
      dev = readDevice(db, sn);
    }
    // Deleted meanwhile, or taken over and back again each time: nothing is activating under this server now.
    return reply(425, "当前设备状态不在激活中");
  }
  return reply(400, "invalid 'operate'");
}

zep::Result release(const Devices::State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  const std::string secret = text(args, "secret");
  const std::string sid = text(args, "sid");

  if (!distributorExists(db, sid)) return reply(400, "invalid 'sid'");

  vela::SN parsed;
  if (auto err = parsed.Parse(text(args, "sn"))) throw act::Error(*err);
  const std::string serial = parsed.String();

  std::optional<DeviceRow> dev = readDevice(db, serial);
  if (!dev) return zep::Reply::New(200);
  // Any server of a known distributor may release, as long as the app belongs to the device's owner.
  if (!appAccepted(db, secret, dev->distrib)) return reply(403, "当前APP不能操作设备'%s'", {serial});

  // Freeing a device twice frees it once, so a transaction refused by the cluster runs again.
  sqo::RetryOnDeadlock([&] {
    sqo::Tx tx = sqo::Begin(db);
    sqo::Exec(tx, kRelease, "", "", kNotActivated, serial);
    // The firmware module owns the gray-release table (and may have renamed it).
    sqo::Exec(tx, "DELETE FROM " + s.grayTable + " WHERE device_sn=?", serial);
    tx.Done();
  });
  return zep::Reply::New(200);
}

}  // namespace

void Devices::RegisterAPIs(zep::Mux& mux) const {
  // The texts stored in the device table are held to its column sizes (servicer, serial, network).
  auto secret = zep::NewParam<std::string>("secret").IsRequired().WithHelp("APP密钥");
  auto sid = zep::NewParam<std::string>("sid")
                 .IsRequired()
                 .WithRules({zep::TextMaxLength(64)})
                 .WithHelp("服务器标识");
  auto sn = zep::NewParam<std::string>("sn")
                .IsRequired()
                .WithRules({zep::TextMaxLength(64)})
                .WithHelp("设备序列号");

  auto active = zep::API::New("/api/device/active");
  active->Handle(
      zep::Handler("POST")
          .WithHelp("激活设备")
          .WithParams(
              secret, sid, sn,
              zep::NewParam<std::string>("netid").WithRules({zep::TextMaxLength(128)}).WithHelp("所属网络"),
              zep::NewParam<std::string>("operate").IsRequired().WithHelp(
                  "操作:ask=询问能否激活;report=上报设备已激活"))
          .WithActions({zep::Bind(state_, activate)}));
  zep::Register(active, &mux);

  auto unactive = zep::API::New("/api/device/unactive");
  unactive->Handle(
      zep::Handler("POST").WithHelp("解绑设备").WithParams(secret, sid, sn).WithActions({zep::Bind(state_, release)}));
  zep::Register(unactive, &mux);
}

Devices::Devices(std::shared_ptr<sqo::DB> db, std::string grayTable) {
  act::Assert(db != nullptr, "devices: no database");
  act::Assert(!grayTable.empty(), "devices: no gray-release table");
  state_ = std::make_shared<const State>(State{std::move(db), std::move(grayTable)});
}

}  // namespace tolva

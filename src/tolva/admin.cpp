#include "tolva/admin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"
#include "base/ascii.h"
#include "base/text.h"
#include "erp/erp.h"
#include "sqo/limit.h"
#include "sqo/sqo.h"
#include "usermgr/role.h"
#include "usermgr/umapi.h"
#include "vela/paging.h"
#include "vela/token_param.h"
#include "zep/api.h"
#include "zep/context.h"

namespace tolva {

namespace {

using zep::Json;

// Devices with their owner (inner join: a device whose owner is gone is not listed) and the distributor whose
// server holds them, if any. The page reads the ids of one page first, in the order of an index that ends in the
// primary key (so no join runs before the LIMIT is reached and nothing is sorted but the ids), then joins only
// those rows; the join order and index are fixed so that both MySQL and MariaDB read that way at any size.
constexpr const char* kDevicePageHead =
    "SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM (SELECT STRAIGHT_JOIN t1.id "
    "FROM ";
constexpr const char* kOwnerJoin = " INNER JOIN distributor t2 ON t2.id=t1.distrib";
constexpr const char* kDevicePageTail =
    " ORDER BY t1.id DESC LIMIT ? OFFSET ?) p STRAIGHT_JOIN device t1 ON t1.id=p.id INNER JOIN distributor t2 ON "
    "t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer ORDER BY t1.id DESC";
// A substring of the serial can only be found by reading every serial: the narrow index that holds it (with
// owner and status) is read, never the rows. The left join on the primary key of distributor matches at most one
// row, so the count leaves it out.
constexpr const char* kCountFrom = "SELECT COUNT(*) FROM ";
// What a search reads when it compares in the column's collation.
constexpr const char* kSerialIndex = "device t1 FORCE INDEX (idx_device_distrib)";
// What it reads first when the pattern is printable ASCII: the byte-wise key (see db/schema.sql) of every serial
// that has one, and in the collation only the serials that have none, found as the key's NULL entries. The two
// sets are disjoint, so the matches are the two lists merged. Each is a statement of its own with a range on the
// index: MariaDB keeps that plan when it runs a prepared statement again, where it drops to reading the whole
// table for a bare index scan or for the halves of a UNION in a derived table.
constexpr const char* kKeyedIds =
    "SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_serial_key) INNER JOIN distributor t2 ON "
    "t2.id=t1.distrib WHERE t1.serial_key>='' AND t1.serial_key LIKE CAST(? AS BINARY)";
constexpr const char* kUnkeyedIds =
    "SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_serial_key) INNER JOIN distributor t2 ON "
    "t2.id=t1.distrib WHERE t1.serial_key IS NULL AND t1.serial LIKE ?";
constexpr const char* kSerialKeyIndex =
    "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='device' AND "
    "INDEX_NAME='idx_device_serial_key' AND COLUMN_NAME='serial_key'";
constexpr const char* kCountDevices = "SELECT COUNT(*) FROM device t1 INNER JOIN distributor t2 ON t2.id=t1.distrib";
constexpr const char* kTallyTriggers =
    "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND EVENT_OBJECT_TABLE='device' "
    "AND TRIGGER_NAME IN ('device_tally_insert','device_tally_delete','device_tally_update')";
// The ids of the matches, newest first, read off the same narrow index: when there are few, this one read gives
// both the total and the page, which then joins only its own rows.
constexpr const char* kSearchIds = "SELECT STRAIGHT_JOIN t1.id FROM ";
constexpr const char* kDevicesById =
    "SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM device t1 INNER JOIN "
    "distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer WHERE t1.id IN (";
constexpr std::size_t kSearchIdsAtOnce = 1000;
// Serial searches running at once in this process. Each reads the whole narrow index; more at once would take the
// database's share of the workers from every other request (the device paths among them), so a search over the
// bound is turned away at once with a message.
constexpr int kMaxSearches = 2;

// One place among the running searches, or none when they are all taken.
class SearchSlot {
 public:
  explicit SearchSlot(std::atomic<int>& running) : running_(running), held_(running.fetch_add(1) < kMaxSearches) {}
  ~SearchSlot() { running_.fetch_sub(1); }
  SearchSlot(const SearchSlot&) = delete;
  SearchSlot& operator=(const SearchSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& running_;
  bool held_;
};
// Without a serial filter the total comes from the counts kept per owner and status.
constexpr const char* kCountDevicesByTally =
    "SELECT IFNULL(SUM(c.n),0) FROM device_tally c INNER JOIN distributor t2 ON t2.id=c.distrib";
// How long a substring search may read before it is ended with a message: well above what a million serials
// take, well below the clients' read time-out, so that broad searches cannot hold the database's share.
constexpr auto kSearchTimeLimit = std::chrono::seconds(2);
constexpr const char* kDeleteDevice = "DELETE FROM device WHERE serial=?";
constexpr const char* kNodeBySerial = "SELECT serial,network FROM device WHERE serial=?";
constexpr const char* kNodesOfNetwork = "SELECT serial,network FROM device WHERE network=?";
constexpr const char* kCountDistributors = "SELECT COUNT(*) FROM distributor";
constexpr const char* kListDistributors = "SELECT id,name FROM distributor";
constexpr const char* kDistributorApps =
    "SELECT t2.prod,t2.name FROM distrib_app t1 INNER JOIN def_app t2 ON t1.appid=t2.prod WHERE t1.distrib=?";
constexpr const char* kAppProducts = "SELECT prod FROM def_app";
constexpr const char* kDistributorExists = "SELECT COUNT(*) FROM distributor WHERE id=?";
constexpr const char* kRenameDistributor = "UPDATE distributor SET name=? WHERE id=?";
constexpr const char* kInsertDistributor = "INSERT INTO distributor (id,name) VALUE (?,?)";
constexpr const char* kClearDistributorApps = "DELETE FROM distrib_app WHERE distrib=?";
constexpr const char* kCountOwnedDevices = "SELECT COUNT(*) FROM device WHERE distrib=?";
constexpr const char* kDeleteDistributor = "DELETE FROM distributor WHERE id=?";

constexpr const char* kMeshPrefix = "B:";

std::string text(const zep::Args& args, const char* name) {
  return std::string(base::TrimSpace(args.Get<std::string>(name)));
}

// Puts WHERE before the first condition and AND before the others: two conditions x and y give "
// WHERE x AND y". Without conditions the result is empty, so callers can append it to their
// statement unconditionally.
std::string joinAnd(const std::vector<std::string>& conds) {
  std::string out;
  for (const auto& c : conds) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

// Takes an Operator, so it works on the database and inside an open transaction alike. sql must
// yield a single number, as COUNT(*) does.
std::int64_t count(sqo::Operator& op, const std::string& sql, const std::vector<sqo::Value>& args) {
  std::int64_t n = 0;
  sqo::Scan(sqo::QueryArgs(op, sql, args), n);
  return n;
}

// total is the number of matches over all pages, not the length of list.
Json page(std::int64_t total, Json list) {
  return Json{{"list", std::move(list)}, {"total", total}};
}

const char* statusLabel(std::int64_t status) {
  switch (status) {
    case 0:
      return "未激活";
    case 1:
      return "激活中";
    case 2:
      return "已激活";
    // An unknown status gets an empty label, so one odd row does not fail the whole list.
    default:
      return "";
  }
}

// ---- devices

}  // namespace

// What the device list needs to know of its database: asked once, on the first listing.
struct StoreFacts {
  sqo::Flavour flavour = sqo::Flavour::kMySQL;
  bool tally = false;  // the triggers that keep device_tally are there (a schema loaded by an older version lacks them)
  bool serialKey = false;  // the byte-wise serial key and its index are there (the same)
};

struct Admin::State {
  std::shared_ptr<sqo::DB> db;
  std::atomic<int> searches{0};  // serial searches running
  std::mutex factsMu;
  std::optional<StoreFacts> facts;  // under factsMu
};

namespace {

using State = Admin::State;

const StoreFacts& storeFacts(State& s) {
  sqo::DB& db = *s.db;
  std::lock_guard lock(s.factsMu);
  std::optional<StoreFacts>& facts = s.facts;
  if (!facts) {
    StoreFacts f;
    f.flavour = sqo::DetectFlavour(db);
    std::int64_t triggers = 0;
    sqo::Scan(sqo::Query(db, kTallyTriggers), triggers);
    f.tally = triggers == 3;
    std::int64_t keyed = 0;
    sqo::Scan(sqo::Query(db, kSerialKeyIndex), keyed);
    f.serialKey = keyed > 0;
    facts = f;
  }
  return *facts;
}

// Whether a pattern holds printable ASCII only. Against such a pattern the case-insensitive collation and a
// byte-wise comparison of the upper-cased ASCII serial agree character by character (each printable ASCII
// character equals itself and its other case only, and no ASCII character of a serial is ignored); any other
// character (a control, or one outside ASCII) may equal several, so its pattern is compared in the collation.
bool printableASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

zep::Result listDevices(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  const StoreFacts& facts = storeFacts(s);
  std::vector<std::string> conds, tallyConds;
  std::vector<sqo::Value> values, tallyValues;
  const std::string sn = text(args, "sn");
  const std::string pattern = "%" + base::ToUpperASCII(sn) + "%";
  const bool keyed = !sn.empty() && facts.serialKey && printableASCII(pattern);
  if (!sn.empty()) {
    conds.push_back("t1.serial LIKE ?");
    values.emplace_back(pattern);
  }
  const auto distrib = args.Get<std::int64_t>("distrib");
  if (distrib > 0) {
    conds.push_back("t1.distrib=?");
    values.emplace_back(distrib);
    tallyConds.push_back("c.distrib=?");
    tallyValues.emplace_back(distrib);
  }
  // Only a status the request names filters; a negative one is ignored.
  const auto status = args.Gets<std::int64_t>("status");
  const bool byStatus = !status.empty() && status.front() >= 0;
  if (byStatus) {
    conds.push_back("t1.status=?");
    values.emplace_back(status.front());
    tallyConds.push_back("c.status=?");
    tallyValues.emplace_back(status.front());
  }
  const std::string where = joinAnd(conds);
  // The devices the page and the total read from.
  const std::string source =
      !sn.empty() ? std::string(kSerialIndex)
                  : std::string("device t1 FORCE INDEX (") +
                        (distrib > 0 ? "idx_device_distrib" : byStatus ? "idx_device_status" : "PRIMARY") + ")";
  auto bounded = [&](const std::string& sql) {
    return sn.empty() ? sql : sqo::TimeLimited(facts.flavour, sql, kSearchTimeLimit);
  };

  Json list = Json::array();
  auto addRow = [&](const sqo::Record& r) {
    list.push_back(Json{{"distrib", r.Str("distrib")},
                        {"network", r.Str("network")},
                        {"serial", r.Str("serial")},
                        {"servicer", r.Str("servicer")},
                        {"status", statusLabel(r.Int("status"))}});
    return true;
  };
  const std::int64_t limit = args.Get<std::int64_t>("limit");
  const std::int64_t offset = limit * (args.Get<std::int64_t>("page") - 1);
  std::int64_t total = 0;
  std::optional<SearchSlot> slot;
  if (!sn.empty()) {
    slot.emplace(s.searches);
    if (!slot->Held()) return zep::Reply::New(503).WithHelp("同时进行的序列号搜索过多，请稍后再试");
  }
  try {
    if (!sn.empty()) {
      std::vector<std::int64_t> ids;
      // The ids of one statement whose first argument is the pattern, the other conditions after it.
      // Without an order it stops at the first ids past one read; the caller puts them in order.
      auto readIds = [&](const std::string& head, const char* order) {
        std::string rest;
        for (std::size_t i = 1; i < conds.size(); ++i) rest += " AND " + conds[i];
        std::vector<sqo::Value> idArgs = values;
        idArgs.emplace_back(static_cast<std::int64_t>(kSearchIdsAtOnce + 1));
        sqo::FetchRow(sqo::QueryArgs(db, bounded(head + rest + order + " LIMIT ?"), idArgs),
                      [&](const sqo::Record& r) {
                        ids.push_back(r.Int("id"));
                        return true;
                      });
      };
      if (keyed) {
        // Each read is whole when it gives no more than one read's ids; past that the search is broad, and
        // only the size of the list matters below.
        readIds(kKeyedIds, "");
        if (ids.size() <= kSearchIdsAtOnce) readIds(kUnkeyedIds, "");
        std::sort(ids.begin(), ids.end(), std::greater<>());
      } else {
        readIds(kSearchIds + source + kOwnerJoin + " WHERE t1.serial LIKE ?", " ORDER BY t1.id DESC");
      }
      if (ids.size() <= kSearchIdsAtOnce) {
        std::vector<sqo::Value> pageIds;
        for (std::int64_t i = offset; i >= 0 && i < static_cast<std::int64_t>(ids.size()) && i - offset < limit; ++i)
          pageIds.emplace_back(ids[static_cast<std::size_t>(i)]);
        if (!pageIds.empty()) {
          std::string in;
          for (std::size_t i = 0; i < pageIds.size(); ++i) in += i ? ",?" : "?";
          sqo::FetchRow(sqo::QueryArgs(db, kDevicesById + in + ") ORDER BY t1.id DESC", pageIds), addRow);
        }
        return zep::Reply::New(200).WithData(page(static_cast<std::int64_t>(ids.size()), std::move(list)));
      }
      total = count(db, bounded(kCountFrom + source + kOwnerJoin + where), values);
    } else if (facts.tally) {
      total = count(db, kCountDevicesByTally + joinAnd(tallyConds), tallyValues);
    } else {
      total = count(db, kCountDevices + where, values);
    }
    if (total > 0) {
      values.emplace_back(limit);
      values.emplace_back(offset);
      sqo::FetchRow(sqo::QueryArgs(db, bounded(kDevicePageHead + source + kOwnerJoin + where + kDevicePageTail),
                                   values),
                    addRow);
    }
  } catch (const sqo::DbError& e) {
    if (!sqo::IsTimeLimitError(e)) throw;
    return zep::Reply::New(503).WithHelp("序列号搜索耗时过长，请输入更完整的序列号");
  }
  return zep::Reply::New(200).WithData(page(total, std::move(list)));
}

// The device's gray-release rows stay: only the device row goes.
zep::Result deleteDevice(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::Exec(*s.db, kDeleteDevice, base::ToUpperASCII(text(args, "sn")));
  return zep::Reply::New(200);
}

// Gives both node queries the same JSON shape. No rows make an empty array, which lookupNodes
// takes as the sign to try the network next.
Json nodes(sqo::Rows rows) {
  Json list = Json::array();
  sqo::FetchRow(std::move(rows), [&](const sqo::Record& r) {
    list.push_back(Json{{"serial", r.Str("serial")}, {"network", r.Str("network")}});
    return true;
  });
  return list;
}

// One node when ident is a serial, otherwise every node of the mesh network ident names, with or without
// the network prefix.
zep::Result lookupNodes(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  const std::string ident = text(args, "ident");
  Json list = nodes(sqo::Query(db, kNodeBySerial, ident));
  if (list.empty()) {
    const std::string network = ident.rfind(kMeshPrefix, 0) == 0 ? ident : kMeshPrefix + ident;
    list = nodes(sqo::Query(db, kNodesOfNetwork, network));
  }
  return zep::Reply::New(200).WithData(std::move(list));
}

zep::Result erpClients(zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  Json list = Json::array();
  for (const auto& d : erp::GetDistributor(zep::TraceParentOf(r), text(args, "name"))) {
    list.push_back(Json{{"id", d.ID}, {"name", d.Name}});
  }
  return zep::Reply::New(200).WithData(std::move(list));
}

// ---- distributors

// The secret of an app product never leaves the service.
Json distributorApps(sqo::DB& db, std::int64_t code) {
  // Runs one query for each distributor, so the cost of a list grows with its length.
  Json apps = Json::array();
  sqo::FetchRow(sqo::Query(db, kDistributorApps, code), [&](const sqo::Record& r) {
    apps.push_back(Json{{"prod", r.Str("prod")}, {"name", r.Str("name")}});
    return true;
  });
  return apps;
}

zep::Result listDistributors(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  std::vector<std::string> conds;
  std::vector<sqo::Value> values;
  if (auto code = args.Get<std::int64_t>("code"); code != 0) {
    conds.push_back("id=?");
    values.emplace_back(code);
  }
  if (std::string name = text(args, "name"); !name.empty()) {
    conds.push_back("name LIKE ?");
    values.emplace_back("%" + name + "%");
  }
  const std::string where = joinAnd(conds);
  const std::int64_t pageNo = args.Get<std::int64_t>("page");
  const bool paged = pageNo > 0;

  std::int64_t total = 0;
  std::string sql = kListDistributors + where;
  if (paged) {
    total = count(db, kCountDistributors + where, values);
    if (total == 0) return zep::Reply::New(200).WithData(page(0, Json::array()));
    const std::int64_t limit = args.Get<std::int64_t>("limit");
    sql += " ORDER BY updated DESC LIMIT ? OFFSET ?";
    values.emplace_back(limit);
    values.emplace_back(limit * (pageNo - 1));
  }

  std::vector<std::pair<std::int64_t, std::string>> found;
  sqo::FetchRow(sqo::QueryArgs(db, sql, values), [&](const sqo::Record& r) {
    found.emplace_back(r.Int("id"), r.Str("name"));
    return true;
  });
  Json list = Json::array();
  for (auto& [code, name] : found) {
    list.push_back(Json{{"name", std::move(name)}, {"code", code}, {"apps", distributorApps(db, code)}});
  }
  return zep::Reply::New(200).WithData(paged ? page(total, std::move(list)) : std::move(list));
}

// Creates or renames the distributor and replaces its whole app list, all or nothing.
zep::Result saveDistributor(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  const std::int64_t code = args.Get<std::int64_t>("code");
  const std::string name = args.Get<std::string>("name");  // stored as sent

  std::set<std::string> products;
  sqo::FetchRow(sqo::Query(db, kAppProducts), [&](const sqo::Record& r) {
    products.insert(r.Str("prod"));
    return true;
  });
  std::vector<sqo::Fields> links;
  const std::string apps = args.Get<std::string>("apps");
  for (std::size_t from = 0;;) {
    const std::size_t comma = apps.find(',', from);
    const std::string piece(base::TrimSpace(std::string_view(apps).substr(from, comma - from)));
    if (!products.count(piece)) return zep::Reply::New(400).WithHelp("无效的app标识'%s'", {piece});
    links.push_back(sqo::Fields{{"distrib", code}, {"appid", piece}});
    if (comma == std::string::npos) break;
    from = comma + 1;
  }

  sqo::Tx tx = sqo::Begin(db);
  if (count(tx, kDistributorExists, {code}) > 0) {
    sqo::Exec(tx, kRenameDistributor, name, code);
  } else {
    sqo::Exec(tx, kInsertDistributor, code, name);
  }
  sqo::Exec(tx, kClearDistributorApps, code);
  sqo::InsertRows(tx, "distrib_app", links);
  tx.Done();
  return zep::Reply::New(200);
}

// Only owned devices block the deletion; devices the distributor merely serves do not.
zep::Result deleteDistributor(State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *s.db;
  const std::int64_t code = args.Get<std::int64_t>("code");
  if (code == 0) return zep::Reply::New(400).WithHelp("'code'值不能为空");
  if (count(db, kCountOwnedDevices, {code}) > 0)
    return zep::Reply::New(412).WithHelp("渠道商下有设备，不能删除");
  sqo::Tx tx = sqo::Begin(db);
  sqo::Exec(tx, kDeleteDistributor, code);
  sqo::Exec(tx, kClearDistributorApps, code);
  tx.Done();
  return zep::Reply::New(200);
}

}  // namespace

Admin::Admin(std::shared_ptr<sqo::DB> db) : state_(std::make_shared<State>()) {
  act::Assert(db != nullptr, "admin: no database");
  state_->db = std::move(db);
}

void Admin::RegisterAPIs(zep::Mux& mux, const zep::Action& checkToken) const {
  // Changing devices and distributors is for the holders of the role that the distributors' menu entry names.
  const zep::Action mayAdminister = usermgr::RoleIs({usermgr::kRolePublisher});
  auto token = vela::TokenParam().IsRequired();
  auto limit = vela::LimitParam();
  auto page = zep::NewParam<std::int64_t>("page").WithDefault(1).WithHelp("返回的页码");

  auto device = zep::API::New("/api/ui/device");
  device->Handle(
      zep::Handler("GET")
          .WithHelp("设备管理")
          .WithParams(token, zep::NewParam<std::string>("sn").WithHelp("设备序列号"),
                      zep::NewParam<std::int64_t>("distrib").WithHelp("渠道商标识"),
                      zep::NewParam<std::int64_t>("status").WithHelp("状态:0=未激活;1=激活中;2=已激活;"),
                      vela::PageParam(),
                      limit)
          .WithActions({checkToken, zep::Bind(state_, listDevices)}));
  device->Handle(zep::Handler("DELETE")
                     .WithHelp("删除设备")
                     .WithParams(token, zep::NewParam<std::string>("sn").WithHelp("设备序列号"))
                     .WithActions({checkToken, mayAdminister, zep::Bind(state_, deleteDevice)}));
  zep::Register(device, &mux);

  auto nodes = zep::API::New("/api/ui/nodes");
  nodes->Handle(
      zep::Handler("GET")
          .WithHelp("获取指定网络下所有节点或者校验给定节点是否存在（用于灰度升级）")
          .WithParams(token, zep::NewParam<std::string>("ident").IsRequired().WithHelp("节点序列号或网络ID"))
          .WithActions({checkToken, zep::Bind(state_, lookupNodes)}));
  zep::Register(nodes, &mux);

  auto clients = zep::API::New("/api/erp/clients");
  clients->Handle(zep::Handler("GET")
                      .WithHelp("ERP渠道商列表")
                      .WithParams(token, zep::NewParam<std::string>("name").WithDefault("").WithHelp(
                                             "客户名称(模糊搜索)"))
                      .WithActions({checkToken, erpClients}));
  zep::Register(clients, &mux);

  auto code = zep::NewParam<std::int64_t>("code").WithHelp("渠道商标识码");
  auto distributor = zep::API::New("/api/ui/distributor");
  distributor->Handle(
      zep::Handler("GET")
          .WithHelp("获取渠道商列表")
          .WithParams(token, zep::NewParam<std::int64_t>("code").WithDefault(0).WithHelp("渠道商标识码"),
                      zep::NewParam<std::string>("name").WithDefault("").WithHelp("渠道商名称"), page, limit)
          .WithActions({checkToken, zep::Bind(state_, listDistributors)}));
  distributor->Handle(
      zep::Handler("POST")
          .WithHelp("创建渠道商")
          .WithParams(token,
                      zep::NewParam<std::int64_t>("code")
                          .IsRequired()
                          .WithRules({zep::ValueGreaterThan<std::int64_t>(0).WithDesc("无效的渠道商标识码")})
                          .WithHelp("渠道商标识码"),
                      zep::NewParam<std::string>("name")
                          .IsRequired()
                          .WithRules({zep::TextMaxLength(128)})
                          .WithHelp("渠道商名称"),
                      zep::NewParam<std::string>("apps").IsRequired().WithHelp("app标识(csv格式)"))
          .WithActions({checkToken, mayAdminister, zep::Bind(state_, saveDistributor)}));
  distributor->Handle(zep::Handler("DELETE")
                          .WithHelp("删除渠道商")
                          .WithParams(token, code.IsRequired())
                          .WithActions({checkToken, mayAdminister, zep::Bind(state_, deleteDistributor)}));
  zep::Register(distributor, &mux);
}

}  // namespace tolva

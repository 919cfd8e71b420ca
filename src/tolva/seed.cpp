#include "tolva/seed.h"

#include <algorithm>
#include <cstdint>

#include "act/act.h"
#include "sqo/sqo.h"

namespace tolva {

const std::map<std::string, std::string> kDefaultMessages = {
    {"vela:role_admin", "用户管理"},
    {"role_proj_admin", "项目管理"},
    {"role_prod_admin", "产品管理"},
    {"role_developer", "研发测试"},
    {"fw_ver_mgr", "固件版本管理"},
    {"pub_fw_mgr", "固件灰度管理"},
    {"pub_app_mgr", "APP分阶段发布"},
    {"fw_rollout_mgr", "固件分阶段发布"},
    {"user_mgr", "用户管理"},
    {"success", "成功"},
    {"fail", "失败"},
    {"no_api_auth", "您没有使用本API的权限"},
    {"login_empty", "登录账号不能为空"},
    {"user_not_found", "用户'%v'不存在"},
    {"no_suicide", "禁止本人进行此操作"},
    {"invalid_role_id", "无效的角色ID'%d'"},
    {"device_empty", "设备不能为空"},
    {"no_version", "版本号'%s'不存在"},
};

namespace {

// One entry of the console's navigation tree.
struct module {
  const char* Title;
  const char* URL;
  const char* Icon;
  const char* Parent;
  int Seq;
  std::uint64_t Auth;  // role set whose holders see the entry; 0: every signed-in user
};

// Follows the layout of usermgr::RoleOf, so index 2 is bit 41 and index 24 is bit 63. There is no
// range check here: keep to 1 to 24.
constexpr std::uint64_t roleBit(int index) {
  return std::uint64_t{1} << (39 + index);
}

// The group "edition" has no leading slash; its children name it so.
constexpr module kModules[] = {
    {"设备管理", "/device", "SwitchButton", "", 4, 0},
    {"版本管理", "edition", "DocumentCopy", "", 5, 0},
    {"固件", "/edition/firmware", "", "edition", 1, 0},
    {"APP", "/edition/app", "", "edition", 2, 0},
    {"操作记录", "/oplog", "Notebook", "", 6, 0},
    {"用户管理", "/user", "User", "", 1, roleBit(1)},
    {"渠道商管理", "/distrib", "Connection", "", 2, roleBit(2)},
    {"APP定义", "/app", "Iphone", "", 3, roleBit(24)},
};

constexpr const char* kMenuInsert =
    "INSERT INTO menu (id, seq, url, parent, title, icon, auth) VALUES (?,?,?,?,?,?,?)";

constexpr const char* kDefaultProduct = "Ostra";

// The name becomes part of the SQL text, because an identifier cannot be bound as a parameter;
// pass a literal.
std::int64_t countRows(sqo::DB& db, std::string_view table) {
  std::int64_t n = 0;
  sqo::Scan(sqo::Query(db, "SELECT COUNT(*) FROM " + std::string(table)), n);
  return n;
}

bool isAppSecret(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Each entry has its id (what the first rows of an empty table get): two instances seeding at the same moment
// write the same rows, so the second meets the first's keys instead of adding a second menu.
void initMenu(sqo::DB& db) {
  sqo::SeedOnce([&] {
    if (countRows(db, "menu") != 0) return;  // an existing menu is never changed, merged or completed
    sqo::Tx tx = sqo::Begin(db);
    std::int64_t id = 0;
    for (const auto& m : kModules) sqo::Exec(tx, kMenuInsert, ++id, m.Seq, m.URL, m.Parent, m.Title, m.Icon, m.Auth);
    tx.Done();
  });
}

void initTable(sqo::DB& db, std::string_view table, const std::function<std::vector<sqo::Fields>()>& rows) {
  sqo::SeedOnce([&] {
    if (countRows(db, table) != 0) return;
    sqo::InsertRows(db, table, rows());
  });
}

void InitDB(sqo::DB& db, const std::string& defaultAppSecret) {
  initMenu(db);
  initTable(db, "def_app", [&defaultAppSecret] {
    // Checked inside the callback because initTable calls it only after counting zero rows; the
    // captured reference holds, as the call happens before initTable returns.
    act::Assert(
        isAppSecret(defaultAppSecret),
        "config: invalid or missing 'default_app_secret' (32 lower-case hexadecimal digits), needed to "
        "seed the default app product");
    return std::vector<sqo::Fields>{
        {{"prod", kDefaultProduct}, {"name", kDefaultProduct}, {"seq", 1}, {"secret", defaultAppSecret}}};
  });
}

}  // namespace tolva

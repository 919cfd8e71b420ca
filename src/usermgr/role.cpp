#include "usermgr/role.h"

#include <algorithm>
#include <map>
#include <string>

#include "act/act.h"
#include "sqo/sqo.h"
#include "vela/i18n.h"
#include "vela/token_param.h"
#include "zep/param.h"

namespace usermgr {
namespace {

// An entry is visible when it is for everybody or shares at least one flag with the caller.
constexpr const char* kMenuQuery = "SELECT * FROM menu WHERE auth=0 OR auth&?<>0";

struct MenuNode {
  std::string title;
  std::string url;
  std::string icon;
  std::string parent;
  std::int64_t seq = 0;
  std::vector<MenuNode> children;
};

// The node itself, then its children in order.
MenuNode* findDepthFirst(MenuNode& n, const std::string& url) {
  if (n.url == url) return &n;
  for (auto& c : n.children) {
    if (MenuNode* found = findDepthFirst(c, url)) return found;
  }
  return nullptr;
}

void sortBySeq(std::vector<MenuNode>& nodes) {
  for (auto& n : nodes) sortBySeq(n.children);
  // Stable, so entries with equal seq keep the order in which they were attached.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const MenuNode& a, const MenuNode& b) { return a.seq < b.seq; });
}

zep::Json encode(const MenuNode& n) {
  zep::Json j{{"title", n.title}, {"url", n.url}, {"icon", n.icon}};
  if (!n.children.empty()) {
    zep::Json children = zep::Json::array();
    for (const auto& c : n.children) children.push_back(encode(c));
    j["children"] = std::move(children);
  }
  return j;
}

// Needs the token check to have run earlier in the action list. It takes RoleBits rather than
// CallerRole, so no user id bits reach the menu query's test against auth.
Role callerBits(const zep::Args& a) {
  const Token* t = CallerToken(a);
  act::Assert(t != nullptr, "usermgr: no associated token");
  return RoleBits(*t);
}

zep::Result rights(zep::Args& a, zep::ResponseWriter&, zep::Request&) {
  Role bits = callerBits(a);
  zep::Json data = zep::Json::object();
  data["rel_fw_pub"] = HasRole(bits, kRolePublisher);
  data["rel_app_pub"] = HasRole(bits, kRolePublisher);
  data["rel_app_add"] = HasRole(bits, kRoleAppAdder);
  // The console shows every button by a flag; these name the roles of the endpoints that the three above
  // leave out, so that a button is shown exactly when its endpoint lets the caller through.
  data["rel_fw_state"] = HasRole(bits, kRoleAdmin);
  data["dev_admin"] = HasRole(bits, kRolePublisher);
  data["app_def"] = HasRole(bits, kRoleAppDefiner);
  return zep::Reply::New(200).WithData(std::move(data));
}

zep::Result menu(const std::shared_ptr<sqo::DB>& db, zep::Args& a) {
  Role bits = callerBits(a);
  act::Assert(db != nullptr, "menu: no database");
  return zep::Reply::New(200).WithData(Menu(*db, bits));
}

}  // namespace

Role RoleOf(int index) {
  // The bounds keep the shift inside the value and off the user id: index 0 would give bit 39, the
  // top id bit, and index 25 would shift by 64, which the language leaves undefined.
  if (index < 1 || index > kMaxRoleIndex) throw act::Error("invalid role index " + std::to_string(index));
  return Role{1} << (39 + index);
}

Role RoleBits(const Token& t) {
  Role bits = 0;
  if (!t.Roles) return bits;
  for (const auto& r : *t.Roles) {
    if (r.ID >= 1 && r.ID <= kMaxRoleIndex) bits |= Role{1} << (39 + r.ID);
  }
  return bits;
}

// A user id wider than 40 bits is cut, so that it can never pose as role flags.
Role CallerRole(const Token& t) {
  return (t.ID & kUserIdMask) | RoleBits(t);
}

bool HasRole(Role bits, Role r) {
  // The mask applies to the right side only. With bits 2^40 and r = 2^40 + 5 the right side is
  // 2^40, which differs from r, so a value containing id bits fails.
  return r == (bits & r & kRoleMask);
}

Role RolesFunc(const zep::Args& args) {
  const Token* t = CallerToken(args);
  return t ? CallerRole(*t) : 0;
}

zep::Action RoleIs(std::vector<Role> roles) {
  return [roles = std::move(roles)](zep::Args& a, zep::ResponseWriter&, zep::Request& r) -> zep::Result {
    const Token* t = CallerToken(a);
    if (!t) return zep::Reply::New(500).WithHelp("RoleIs: no associated token");
    Role bits = RoleBits(*t);
    // One matching value is enough. An empty list therefore refuses every caller, while a list
    // with 0 in it admits any caller who has a token.
    for (Role want : roles) {
      if (HasRole(bits, want)) return zep::Next{};
    }
    return zep::Reply::New(403).WithHelp(vela::L10N(r)("um:no_role"));
  };
}

zep::Json BuildMenu(const std::vector<sqo::Record>& rows) {
  std::vector<MenuNode> top;
  std::map<std::string, std::vector<MenuNode>> pending;  // parent url → its children, in the order read
  for (const auto& row : rows) {
    MenuNode n{row.Str("title"), row.Str("url"), row.Str("icon"), row.Str("parent"), row.Int("seq"), {}};
    if (n.parent.empty()) {
      top.push_back(std::move(n));
    } else {
      std::string parent = n.parent;
      pending[parent].push_back(std::move(n));
    }
  }
  // A group whose parent is itself still pending is attached in a later pass; a pass that attaches nothing
  // means the rest can never be attached.
  while (!pending.empty()) {
    const std::size_t before = pending.size();
    // Groups are tried in the order of their parent url, not by depth. A group attached in this
    // pass can already serve as parent for a later one; a group tried too early waits for the next
    // pass.
    for (auto it = pending.begin(); it != pending.end();) {
      MenuNode* target = nullptr;
      for (auto& n : top) {
        if ((target = findDepthFirst(n, it->first))) break;
      }
      if (!target) {
        ++it;
        continue;
      }
      // Pushing may move the nodes inside target->children but not target itself, so the pointer
      // stays valid for this loop. It is looked up again for each group.
      for (auto& child : it->second) target->children.push_back(std::move(child));
      it = pending.erase(it);
    }
    if (pending.size() == before) throw act::Error("malformed menu tree");
  }
  // Sorting waits until the tree is complete, so that seq has no say in which of two entries with
  // the same url receives the children.
  sortBySeq(top);
  zep::Json out = zep::Json::array();
  for (const auto& n : top) out.push_back(encode(n));
  return out;
}

zep::Json Menu(sqo::DB& db, Role bits) {
  // Rows are filtered one by one, without regard to the tree. A visible row below a hidden parent
  // makes BuildMenu throw, so whoever can see an entry must also be able to see its parent.
  return BuildMenu(sqo::FetchRows(sqo::Query(db, kMenuQuery, bits)));
}

void RegisterRoleAPIs(zep::Mux& mux, const zep::Action& checkToken, std::shared_ptr<sqo::DB> menuDb) {
  auto token = vela::TokenParam().IsRequired();

  auto r = zep::API::New(kRightsPath);
  r->Handle(zep::Handler("GET")
                .WithHelp("获取令牌访问权限")
                .WithParams(token)
                .WithActions({checkToken, rights}));
  zep::Register(r, &mux);

  auto m = zep::API::New("/api/ui/menu");
  m->Handle(zep::Handler("GET")
                .WithHelp("获取管理界面主菜单（目录树）")
                .WithParams(token)
                .WithActions({checkToken, [db = std::move(menuDb)](zep::Args& a, zep::ResponseWriter&, zep::Request&) {
                  return menu(db, a);
                }}));
  zep::Register(m, &mux);
}

}  // namespace usermgr

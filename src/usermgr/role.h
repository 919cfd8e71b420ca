// Roles as the service compares them, the role check action, and the two console endpoints that depend only
// on the caller's roles: the rights flags and the navigation menu.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "usermgr/umapi.h"
#include "zep/api.h"

namespace sqo {
class DB;
class Record;
}  // namespace sqo

namespace usermgr {

// Bits 0 to 39: a user id; bits 40 to 63: role flags, role index n (1 to 24) being bit 39 + n.
using Role = std::uint64_t;

inline constexpr Role kUserIdMask = (Role{1} << 40) - 1;
inline constexpr Role kRoleMask = ~kUserIdMask;
inline constexpr int kMaxRoleIndex = 24;

// The role value of an index; an index outside 1 to 24 raises "invalid role index %d".
Role RoleOf(int index);

// The role indexes the service tests.
inline constexpr Role kRoleAdmin = Role{1} << 40;       // 1: user management, firmware release states
inline constexpr Role kRolePublisher = Role{1} << 41;   // 2: devices and distributors, app publishing, gray release
inline constexpr Role kRoleAppAdder = Role{1} << 43;    // 4: registering and deleting app packages
inline constexpr Role kRoleAppDefiner = Role{1} << 63;  // 24: app definitions

// The role index of per-device firmware gray release.
inline constexpr std::uint8_t kGrayRole = 2;

// The OR of the flags of the token's roles; indexes outside 1 to 24 add nothing, the user id never appears.
Role RoleBits(const Token& t);
// The caller's role value: the user id in the low 40 bits and the role flags above.
Role CallerRole(const Token& t);
// Whether the flags in bits hold every flag of r. A value with a bit in 0 to 39 never matches; 0 always does.
bool HasRole(Role bits, Role r);

// The caller's role value from the token in the context; 0 without one.
Role RolesFunc(const zep::Args& args);

// An action, placed after the token check, that lets a caller through when they hold all flags of at least
// one of the values; otherwise 403 "um:no_role". Without a token in the context it answers 500.
zep::Action RoleIs(std::vector<Role> roles);

// Builds the navigation tree from menu rows in the order read: top-level entries have an empty parent, the
// others hang below the first entry (depth first) whose url is their parent. Rows that can never be attached
// raise "malformed menu tree". Children and the top level are sorted by seq.
zep::Json BuildMenu(const std::vector<sqo::Record>& rows);

// The entries visible to role flags: auth 0 or sharing at least one flag.
zep::Json Menu(sqo::DB& db, Role bits);

// "/api/ui/rights" and "/api/ui/menu", each behind the token check; the menu reads its rows from menuDb (none:
// the menu answers the standard failure).
void RegisterRoleAPIs(zep::Mux& mux, const zep::Action& checkToken, std::shared_ptr<sqo::DB> menuDb);

}  // namespace usermgr

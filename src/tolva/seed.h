// Rows the service writes at start-up into empty business tables (the console menu and the default app
// product), and its own catalogue of default message texts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sqo/value.h"

namespace sqo {
class DB;
}

namespace tolva {

// The service's texts for its default language, seeded into the message table.
extern const std::map<std::string, std::string> kDefaultMessages;

// Seeds the menu, then the default app product, each only when its table is empty, so that an operator's
// changes survive restarts. The default app secret is needed only when def_app is empty: then a missing or
// malformed one stops start-up.
void InitDB(sqo::DB& db, const std::string& defaultAppSecret);

// Writes the console's module table into `menu` when it is empty (one transaction).
void initMenu(sqo::DB& db);

// Inserts the rows (all in one transaction) when the table is empty; otherwise does nothing. The rows are
// made only when they are needed.
void initTable(sqo::DB& db, std::string_view table, const std::function<std::vector<sqo::Fields>()>& rows);

}  // namespace tolva

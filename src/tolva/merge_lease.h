// The upload merge's guard across instances sharing one upload store: a lease row on the shared database, so
// that the merge of an upload whose last chunk reached two instances at once runs once.
#pragma once

#include <memory>

#include "hoist/hoist.h"

namespace sqo {
class DB;
}

namespace tolva {

// Creates the lease table when it is missing and has the handler's merges take a lease each.
void GuardMerges(hoist::Handler& uploader, std::shared_ptr<sqo::DB> db);

}  // namespace tolva

#include "tolva/merge_lease.h"

#include <chrono>

#include "lum/lum.h"
#include "sqo/lease.h"
#include "sqo/sqo.h"

namespace tolva {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLeaseTable = "upload_lease";
// Short, so that a merge whose instance died on another host is soon taken over by the request waiting for it
// (or by the client's next check); renewed while the merge copies, so a long merge keeps it.
constexpr std::chrono::seconds kLeaseLife{30};
constexpr std::chrono::seconds kRenewEvery{10};

class MergeLease final : public hoist::MergeGuard {
 public:
  MergeLease(std::shared_ptr<sqo::DB> db, std::shared_ptr<sqo::Leases> leases, std::string name)
      : db_(std::move(db)), leases_(std::move(leases)), name_(std::move(name)), renewed_(Clock::now()) {}
  ~MergeLease() override {
    try {
      leases_->Release(name_);
    } catch (const std::exception& e) {
      // It lapses by itself.
      lum::Log("upload: giving up the merge lease failed: " + std::string(e.what()));
    }
  }

  bool Hold() override {
    if (Clock::now() - renewed_ < kRenewEvery) return true;
    if (!leases_->Take(name_, kLeaseLife)) return false;
    renewed_ = Clock::now();
    return true;
  }

 private:
  std::shared_ptr<sqo::DB> db_;  // outlives the leases that use it
  std::shared_ptr<sqo::Leases> leases_;
  std::string name_;
  Clock::time_point renewed_;
};

}  // namespace

void GuardMerges(hoist::Handler& uploader, std::shared_ptr<sqo::DB> db) {
  auto leases = std::make_shared<sqo::Leases>(*db, kLeaseTable);
  sqo::SeedOnce([&] { leases->EnsureTable(); });
  uploader.WithMergeGuard([db, leases](const std::string& key) -> std::unique_ptr<hoist::MergeGuard> {
    if (!leases->Take(key, kLeaseLife)) return nullptr;
    return std::make_unique<MergeLease>(db, leases, key);
  });
}

}  // namespace tolva

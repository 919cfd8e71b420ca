// The upload store as the service uses it: the chunked-upload end point "/api/upload", the download area
// "/dl/" over the store folder, and the sweeper that clears stale uploads from the store. The store's layout
// (app packages under "app", firmware under "fw") is fixed here and in the configuration loader.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace hoist {
class Handler;
}
namespace usermgr {
class UMS;
}
namespace zep {
class Mux;
}

namespace tolva {

struct UploadSettings;

inline constexpr const char* kUploadEndPoint = "/api/upload";
// Download links are the domain prefix, this path and the file's path below the store.
inline constexpr const char* kDownloadPrefix = "/dl/";

// Start-up: the upload handler logs to the service log and takes only tokens of this service that the UMS
// verifies; installs the end point and the download area (the default router when mux is null) and starts the
// store sweeper. Raises "uploader not initialized" without a handler.
void InstallUploads(std::shared_ptr<hoist::Handler> uploader, const UploadSettings& settings,
                    const usermgr::UMS& ums, zep::Mux* mux = nullptr);

// Deletes every entry directly in dir that is not a folder and was last modified maxAge or more before now;
// folders and their contents stay. Returns how many went; errors are skipped.
int SweepStore(const std::string& dir, std::chrono::system_clock::time_point now, std::chrono::hours maxAge);

}  // namespace tolva

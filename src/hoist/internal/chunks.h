// The chunk store of the upload handler: the files of the work folders, how chunks arrive in them, are found
// and go, and the one size cap a chunk and its request body are held to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/hex.h"

namespace hoist::internal {

namespace fs = std::filesystem;

// Queue sweeping and chunk work exclude each other: a work folder is never removed under a request.
std::shared_mutex& QueueMutex();

constexpr std::size_t kIOSlice = 1u << 20;  // bytes per write and digest step

// Chunk content on its way to disk waits in this folder of the queue (on the same file system as the work
// folders, so it is renamed into place), out of the work folders, which then hold finished chunks only.
constexpr const char* kIncoming = ".incoming";
// A file there untouched this long belongs to no request still running (each read of a body has a limit
// far shorter): a process that was killed left it.
constexpr auto kIncomingKeep = std::chrono::hours(1);

// The size cap of one chunk, from the configured `Chunk` (0 or less: none). The request that carries it may
// be larger by the multipart framing around a full chunk; a body kept whole to be parsed (an url-encoded
// form) is held to the same cap and never to more than kMaxForm.
class ChunkCap {
 public:
  static constexpr std::int64_t kBodySlack = 2048;
  static constexpr std::int64_t kMaxForm = 10 << 20;
  explicit ChunkCap(std::int64_t chunk) : chunk_(chunk > 0 ? chunk : 0) {}
  std::int64_t Chunk() const { return chunk_; }
  // The chunk's own bytes are past the cap.
  bool ChunkOver(std::int64_t bytes) const { return chunk_ > 0 && bytes > chunk_; }
  // The request body received so far is past the cap.
  bool BodyOver(std::int64_t bytes) const { return chunk_ > 0 && bytes > chunk_ + kBodySlack; }
  bool FormOver(std::int64_t bytes) const { return BodyOver(bytes) || bytes > kMaxForm; }

 private:
  std::int64_t chunk_;
};

[[noreturn]] void RaiseErrno(const std::string& op, const std::string& path);
// Closes and reports the close's own failure (a write-back error shows up here).
void CloseChecked(base::UniqueFd& fd, const std::string& what);
void WriteAll(int fd, const char* p, std::size_t n, const std::string& path);
// Appends the whole of src to dst; the kernel copies when it can. Returns the bytes appended.
std::int64_t AppendFile(int dst, const std::string& src);
std::string Md5File(const std::string& path);
bool FileExists(const fs::path& p);
// False when p is missing; raises on other failures of the test.
bool IsFolder(const fs::path& p);
void MakeFolders(const fs::path& p);

// The chunks of one file present in a work folder.
struct ChunkScan {
  std::int64_t firstMissing = 0;  // 0: none missing
  std::int64_t present = 0;
  std::int64_t bytes = 0;
};
ChunkScan ScanChunks(const fs::path& work, const std::string& name, std::int64_t cnt);

// Removes the chunks of the file (finished and half-written) and the work folder when that leaves it empty.
void RemoveChunks(const fs::path& work, const std::string& name, std::int64_t cnt);

// Removes the files of the incoming folder last written before `before`.
void SweepIncoming(const fs::path& dir, std::chrono::system_clock::time_point before);

// The content of one chunk on its way to disk: a temporary file named uniquely per request, so that copies
// of one chunk sent at once never write into one another; the digest is computed as it is written when it is
// asked for in time. Removed unless kept.
class ChunkFile {
 public:
  ChunkFile(const fs::path& dir, bool digest);
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  void Add(std::string_view data);
  std::int64_t Written() const { return written_; }
  // The content's digest: computed on the way when it was asked for, else read back.
  std::string Digest();
  void Close();
  // Renames it to `to`; from then on it is no longer this object's.
  void Keep(const fs::path& to);

 private:
  fs::path path_;
  base::UniqueFd fd_;
  std::optional<base::Md5> md5_;
  std::int64_t written_ = 0;
};

}  // namespace hoist::internal

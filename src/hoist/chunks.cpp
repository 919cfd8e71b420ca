#include "hoist/internal/chunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "act/act.h"
#include "hoist/hoist.h"

namespace hoist::internal {

std::shared_mutex& QueueMutex() {
  static std::shared_mutex mu;
  return mu;
}

void RaiseErrno(const std::string& op, const std::string& path) {
  throw act::Error(op + " " + path + ": " + std::strerror(errno));
}

void CloseChecked(base::UniqueFd& fd, const std::string& what) {
  if (fd.close() != 0) throw act::Error("close " + what + ": " + std::strerror(errno));
}

void WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      RaiseErrno("write", path);
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

std::int64_t AppendFile(int dst, const std::string& src) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) RaiseErrno("open", src);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, dst, nullptr, 64u << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) RaiseErrno("copy", src);
    if (n == 0) return total;
    total += n;
  }
  // Fallback: plain reads and writes from where the kernel copy stopped.
  std::vector<char> buf(kIOSlice);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno("read", src);
    if (n == 0) return total;
    WriteAll(dst, buf.data(), static_cast<std::size_t>(n), "merged file");
    total += n;
  }
}

std::string Md5File(const std::string& path) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) RaiseErrno("open", path);
  base::Md5 m;
  std::vector<char> buf(kIOSlice);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno("read", path);
    if (n == 0) return m.Hex();
    m.Update(buf.data(), static_cast<std::size_t>(n));
  }
}

bool FileExists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsFolder(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  RaiseErrno("stat", p.string());
}

void MakeFolders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw act::Error("mkdir " + p.string() + ": " + ec.message());
}

// Found with one listing of the folder rather than one test per chunk number, so a huge `cnt` costs nothing.
ChunkScan ScanChunks(const fs::path& w, const std::string& name, std::int64_t cnt) {
  ChunkScan s;
  const std::string prefix = name + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::set<std::int64_t> have;
  // Sizes are read relative to the open folder: a stat by full path walked every component of the queue path
  // for each chunk present, once per chunk received.
  DIR* dir = ::opendir(w.c_str());
  if (!dir) {
    if (errno == ENOENT) return s;
    RaiseErrno("read", w.string());
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) RaiseErrno("read", w.string());
      break;
    }
    const std::string_view f(e->d_name);
    if (f.size() <= prefix.size() + suffix.size() || !f.starts_with(prefix) || !f.ends_with(suffix)) continue;
    std::string_view num = f.substr(prefix.size(), f.size() - prefix.size() - suffix.size());
    if (num.empty() || num.front() == '0' || num.find_first_not_of("0123456789") != std::string_view::npos ||
        num.size() > 18) {
      continue;
    }
    std::int64_t i = std::stoll(std::string(num));
    if (i < 1 || i > cnt) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    have.insert(i);
    s.bytes += st.st_size;
  }
  s.present = static_cast<std::int64_t>(have.size());
  std::int64_t expect = 1;
  for (std::int64_t i : have) {
    if (i != expect) break;
    ++expect;
  }
  s.firstMissing = expect > cnt ? 0 : expect;
  return s;
}

void RemoveChunks(const fs::path& w, const std::string& name, std::int64_t cnt) {
  const std::string prefix = name + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(w, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (f.ends_with(".tmp")) f.resize(f.size() - 4);
    if (f.starts_with(prefix) && f.ends_with(suffix)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) ::unlink(p.c_str());
  ::rmdir(w.c_str());  // fails, as it should, while other uploads of the uploader are pending
}

void SweepIncoming(const fs::path& dir, std::chrono::system_clock::time_point before) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < before) ::unlink(it->path().c_str());
  }
}

ChunkFile::ChunkFile(const fs::path& work, bool digest) {
  std::shared_lock lock(QueueMutex());
  MakeFolders(work);
  unsigned char rnd[8];
  act::Assert(RAND_bytes(rnd, sizeof rnd) == 1, "random bytes failed");
  const std::string name = ".up_" + base::HexLower(rnd, sizeof rnd);
  path_ = work / (name + ".tmp");
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd_.get() < 0) {
    const int err = errno;
    path_.clear();
    errno = err;
    RaiseErrno("open", (work / (name + ".tmp")).string());
  }
  if (digest) md5_.emplace();
}

ChunkFile::~ChunkFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ChunkFile::Add(std::string_view data) {
  WriteAll(fd_.get(), data.data(), data.size(), path_.string());
  if (md5_) md5_->Update(data.data(), data.size());
  written_ += static_cast<std::int64_t>(data.size());
}

std::string ChunkFile::Digest() {
  return md5_ ? md5_->Hex() : Md5File(path_.string());
}

void ChunkFile::Close() {
  CloseChecked(fd_, path_.string());
}

void ChunkFile::Keep(const fs::path& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) RaiseErrno("rename", to.string());
  path_.clear();
}

}  // namespace hoist::internal

namespace hoist {

std::string ChunkName(const std::string& name, std::int64_t idx, std::int64_t cnt) {
  return name + ".chunk_" + std::to_string(idx) + "_of_" + std::to_string(cnt);
}

}  // namespace hoist

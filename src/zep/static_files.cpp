/*
 * Answers GET and HEAD requests from files on disk, with conditional requests, byte ranges, folder
 * listings and content type detection. FileServer builds a handler over one confined folder, while
 * ServeFile answers with a single path. Both settle a cleaned name and the path as requested, then
 * meet in serveFile, which opens the file and chooses between redirect, index page, listing and
 * content. serveContent then sets the validators, checks the preconditions, works out the ranges
 * and sends headers before body, an order that matters because the checks read the Etag back from
 * the response headers. Each request opens its own descriptors, so requests share only the
 * constant folder and options.
 */
#include "zep/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "act/act.h"
#include "base/ascii.h"
#include "base/fd.h"
#include "base/hex.h"
#include "zep/file_sender.h"

namespace zep {
namespace {

constexpr size_t kChunk = 64 * 1024;  // bytes read and written per step; files are never held whole
// Used for the read buffer in serveContent and for the window in DetectContentType. The two must
// agree, since a character cut off at the end is forgiven only when the data fills the whole
// window.
constexpr size_t kSniffLen = 512;
// The leading slash makes the suffix test in serveFile match a whole segment: "/docs/index.html"
// matches, "/myindex.html" does not. The bare name is had by dropping the first character.
constexpr std::string_view kIndexPage = "/index.html";

using base::UniqueFd;

// realpath with a null buffer returns memory from malloc, which has to go back through free and
// not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
struct DirDeleter {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An open file or folder with its metadata.
struct Opened {
  UniqueFd fd;
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
};

// A folder that names are looked up in: a rooted, cleaned name is joined to it. A confined folder also
// refuses names that resolve (through symbolic links) to a place outside it.
class Folder {
 public:
  Folder(std::string root, bool confine) : root_(std::move(root)), confine_(confine) {
    // Names start with a slash, so an empty root would turn "/a.txt" into a path from the top of
    // the file system. "." keeps it relative to the working directory.
    if (root_.empty()) root_ = ".";
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  // 0 or an errno value.
  int open(const std::string& name, Opened& out) const {
    // The root "/" is the one root that still ends in a slash after the constructor, so the name
    // is used alone there instead of giving "//name".
    std::string full = root_ == "/" ? name : root_ + name;
    // Both paths are resolved on each call, so a root that is itself a symbolic link still
    // compares correctly with what lies below it.
    if (confine_) {
      std::unique_ptr<char, FreeDeleter> base(::realpath(root_.c_str(), nullptr));
      if (!base) return errno;
      std::unique_ptr<char, FreeDeleter> real(::realpath(full.c_str(), nullptr));
      if (!real) return errno;
      std::string_view b(base.get()), r(real.get());
      // The character after the prefix has to be a slash. With the base "/srv/www", "/srv/www/a"
      // is inside but "/srv/www2/a" is not, although it starts with the same text. The base "/"
      // already ends in that slash, hence its own case.
      bool inside = r == b || (r.size() > b.size() && r.starts_with(b) && (b == "/" || r[b.size()] == '/'));
      // Reported as missing and not as forbidden, so the answer does not tell that something
      // exists outside the folder.
      if (!inside) return ENOENT;
      // Opens the resolved path, the one that was just compared, and not the name with its links
      // still in it.
      full.assign(r);
    }
    // Non-blocking so that a FIFO cannot hold the request; only files and folders are served.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    // Ownership passes to out before the checks below, so the descriptor is closed with it on the
    // error returns too.
    out.fd = UniqueFd(fd);
    if (::fstat(fd, &out.st) != 0) return errno;
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) return ENOENT;
    return 0;
  }

 private:
  std::string root_;
  bool confine_;
};

// ENOTDIR comes from a path that goes on below a plain file, as in "/a.txt/b", and ENAMETOOLONG
// from a name too long to exist. To a client both mean there is no such file.
bool isNotFound(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

// A missing file is a plain 404 even when raise is set. Only the other errors are thrown, and that
// happens before anything is written to w.
void answerError(ResponseWriter& w, int err, bool raise) {
  if (isNotFound(err)) return Error(w, "404 page not found", 404);
  if (raise) throw act::Error(std::string("static file: ") + std::strerror(err));
  if (err == EACCES || err == EPERM) return Error(w, "403 Forbidden", 403);
  Error(w, "500 Internal Server Error", 500);
}

// More ranges than this in one request get the whole file: no client needs them, and each costs a part header.
constexpr std::size_t kMaxRanges = 100;

using TimePoint = std::chrono::system_clock::time_point;

TimePoint modTime(const struct stat& st) {
  using namespace std::chrono;
  return TimePoint(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Rounds down, also before the epoch: -0.5 s gives -1, where a plain cast would give 0. HTTP dates
// carry whole seconds, so times are compared in this form.
std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A time of the epoch itself counts as unknown, as an unset one would.
bool unknownTime(TimePoint t) {
  return t == TimePoint{};
}

// Zero-based, as tm_mon expects, and case-sensitive. The -1 for an unknown name makes
// parseHttpTime reject the date.
int monthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i;
  return -1;
}

// Only checks that the word is a day name. Whether that day fits the date is not looked at.
bool knownDay(std::string_view d) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  return std::find(std::begin(kDays), std::end(kDays), d) != std::end(kDays) ||
         std::find(std::begin(kLong), std::end(kLong), d) != std::end(kLong);
}

// An HTTP date in one of the three forms HTTP/1.1 allows: IMF-fixdate, RFC 850 and asctime.
std::optional<TimePoint> parseHttpTime(std::string_view s) {
  char day[16] = {}, mon[4] = {}, zone[8] = {};
  // %n stores how many characters were consumed and is not counted in sscanf's result. Comparing n
  // with the string's length rejects dates with trailing text, which the field count alone would
  // let through.
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, n = 0;
  std::string str(s);
  const char* c = str.c_str();
  std::tm tm{};
  if (std::sscanf(c, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %7[A-Z]%n", day, &d, mon, &y, &hh, &mm, &ss,
                  zone, &n) == 8 &&
      size_t(n) == str.size() && std::string_view(zone) == "GMT") {
  } else if (std::sscanf(c, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %7[A-Z]%n", day, &d, mon, &y, &hh,
                         &mm, &ss, zone, &n) == 8 &&
             size_t(n) == str.size() &&
             (std::string_view(zone) == "GMT" || std::string_view(zone) == "UTC")) {
    // The RFC 850 form has a two-digit year: 94 becomes 1994 and 69 becomes 1969, while 68 becomes
    // 2068.
    y += y >= 69 ? 1900 : 2000;
  } else if (std::sscanf(c, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, mon, &d, &hh, &mm, &ss, &y,
                         &n) == 7 &&
             size_t(n) == str.size()) {
  } else {
    return std::nullopt;
  }
  int m = monthIndex(mon);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (m < 0 || !knownDay(day) || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = m;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Entity tags: W/"x" or "x".
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The result is the tag with its quotes and any W/ prefix, then the unread rest: W/"a", "b"
  // gives W/"a" and , "b". A malformed tag gives two empty views. Both are views into the caller's
  // string, which has to outlive them.
  s = base::TrimASCII(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // At least two characters are needed for the pair of quotes. The subtraction cannot wrap,
  // because start is 2 only when the two characters of W/ are there.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Blanks, control characters and DEL are not allowed inside a tag, so one of them ends the
    // scan as malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// As both tags must be equal, looking at the first character of one is enough to rule out weak
// tags, which begin with W. Two empty tags do not match either.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Ignores the weak marker on either side, so W/"x" equals "x". That is enough for If-None-Match,
// where the client only asks whether its copy will still do.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// none means the header is absent or cannot be used, yes that the condition holds and serving goes
// on, no that it fails and the request ends with 304 or 412.
enum class Cond { none, yes, no };

// Walks a list of entity tags; match decides for each tag.
template <typename Match>
Cond scanTagList(std::string_view list, Cond onStar, Cond onMatch, Cond otherwise, Match match) {
  // Empty list items are skipped. A malformed tag ends the walk with the otherwise result, but
  // tags before it have already been tried, so "a", b still matches on "a".
  while (true) {
    list = base::TrimASCII(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return onStar;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

bool getOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// no means the client's copy is current. A file changed at 10.7 s counts as unmodified against a
// header of 10 s, because both are cut to seconds. A missing or unreadable date leaves the
// condition out. Also used by serveFile for folder listings, which have no entity tag.
Cond checkIfModifiedSince(const Request& r, TimePoint modtime) {
  if (!getOrHead(r)) return Cond::none;
  std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || unknownTime(modtime)) return Cond::none;
  auto t = parseHttpTime(ims);
  if (!t) return Cond::none;
  // Last-Modified carries whole seconds only.
  return unixSeconds(modtime) <= unixSeconds(*t) ? Cond::no : Cond::yes;
}

// A 304 has no body, so the headers describing one are removed. Last-Modified goes too when there
// is an Etag, the more exact validator; a response without one keeps it.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Conditional request headers in the order of RFC 7232 section 6. Returns true when the answer is written;
// otherwise rangeHeader is the Range header still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, TimePoint modtime, std::string& rangeHeader) {
  // Read from the response headers, so the caller has to set Etag before calling this.
  const std::string etag = w.Header().Get("Etag");
  Cond ch = Cond::none;
  // The file is open by now, so "*" counts as a match. If-Unmodified-Since is looked at only when
  // If-Match is absent.
  if (std::string im = r.headers.Get("If-Match"); !im.empty()) {
    ch = scanTagList(im, Cond::yes, Cond::yes, Cond::no,
                     [&](std::string_view tag) { return etagStrongMatch(tag, etag); });
  } else if (std::string ius = r.headers.Get("If-Unmodified-Since"); !ius.empty() && !unknownTime(modtime)) {
    // A date that does not parse leaves ch at none, so the header is ignored instead of failing
    // the request.
    if (auto t = parseHttpTime(ius)) ch = unixSeconds(modtime) <= unixSeconds(*t) ? Cond::yes : Cond::no;
  }
  if (ch == Cond::no) {
    w.WriteHeader(412);
    return true;
  }
  Cond none = Cond::none;
  if (std::string inm = r.headers.Get("If-None-Match"); !inm.empty()) {
    // The results are turned round compared with If-Match: here a match means the condition fails.
    none = scanTagList(inm, Cond::no, Cond::no, Cond::yes,
                       [&](std::string_view tag) { return etagWeakMatch(tag, etag); });
  }
  if (none == Cond::no) {
    // For GET and HEAD a match means the client can use its copy. For other methods it means the
    // request must not go ahead, hence 412.
    if (getOrHead(r)) {
      writeNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return true;
  }
  // If-Modified-Since counts only without If-None-Match. When that header was sent and no tag
  // matched, none is yes and the date is not consulted.
  if (none == Cond::none && checkIfModifiedSince(r, modtime) == Cond::no) {
    writeNotModified(w);
    return true;
  }

  // Ranges are defined for GET only (HEAD mirrors GET).
  rangeHeader = getOrHead(r) ? r.headers.Get("Range") : std::string();
  if (!rangeHeader.empty()) {
    // If-Range: the range holds only for the representation the client already has.
    if (std::string ir = r.headers.Get("If-Range"); !ir.empty()) {
      // If-Range holds either a tag or a date; text that does not scan as a tag is tried as a
      // date. The date must be equal to the file's, not merely later, and a weak tag does not
      // count.
      auto [tag, rest] = scanETag(ir);
      bool same;
      if (!tag.empty()) {
        same = etagStrongMatch(tag, etag);
      } else {
        auto t = parseHttpTime(ir);
        same = t && !unknownTime(modtime) && unixSeconds(*t) == unixSeconds(modtime);
      }
      // Without a Range value parseRange yields no ranges, so the client gets the whole file with
      // status 200.
      if (!same) rangeHeader.clear();
    }
  }
  return false;
}

// Length has to be above zero, as the header names the last byte inclusively: start 0 and length
// 100 of 1000 bytes give "bytes 0-99/1000". parseRange adds only such ranges.
struct ByteRange {
  std::int64_t start = 0, length = 0;
  std::string contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// ok can come with an empty list, which means the whole file. ignore also leads to the whole file,
// while invalid and noOverlap lead to 416, except for an empty file in the noOverlap case.
enum class RangeResult { ok, ignore, invalid, noOverlap };

bool parseInt64(std::string_view s, std::int64_t& v) {
  // Eighteen digits stay below the limit of a 64-bit signed integer, so the loop cannot overflow.
  // Signs and blanks are refused as well.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Turns the header into ranges clipped to the file. For 1000 bytes, "bytes=0-99,-50" gives start 0
// with length 100 and start 950 with length 50. Ranges keep the order asked for and may overlap;
// limiting them is left to serveContent.
RangeResult parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::ok;
  // Another range unit is not understood and so not honoured.
  constexpr std::string_view kBytes = "bytes=";
  if (!s.starts_with(kBytes)) return RangeResult::ignore;
  s.remove_prefix(kBytes.size());
  // A range past the end is dropped as long as another one fits: "bytes=5000-,0-9" of 1000 bytes
  // gives just the first ten bytes. Only when nothing is left does this become noOverlap.
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = base::TrimASCII(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      std::string_view a = base::TrimASCII(ra.substr(0, dash)), b = base::TrimASCII(ra.substr(dash + 1));
      ByteRange r;
      std::int64_t i = 0;
      if (a.empty()) {
        // Suffix: the last b bytes; a suffix of zero bytes, or of an empty file, selects nothing.
        if (!parseInt64(b, i)) return RangeResult::invalid;
        if (i == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file is cut to its size: the last 5000 of 1000 bytes start at
          // 0.
          r.start = size - std::min(i, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        if (!parseInt64(a, i)) return RangeResult::invalid;
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (b.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e = 0;
            if (!parseInt64(b, e) || r.start > e) return RangeResult::invalid;
            // An end past the file is pulled back to the last byte: "990-2000" of 1000 bytes ends
            // at 999 and has length 10.
            e = std::min(e, size - 1);
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeResult::noOverlap;
  return RangeResult::ok;
}

// The boundary must not turn up inside the file's bytes. 30 random bytes make that practically
// impossible, so the content is not searched for it.
std::string randomBoundary() {
  std::random_device rd;
  unsigned char raw[30];
  for (auto& b : raw) b = static_cast<unsigned char>(rd() & 0xFF);
  return base::HexLower(raw, sizeof raw);
}

// Copies length bytes from offset; stops early when the file shrank or cannot be read.
void copyRange(ResponseWriter& w, int fd, std::int64_t offset, std::int64_t length) {
  // The server's writer sends the range from the file itself (after the handler returns, for a slow client).
  if (auto* sender = dynamic_cast<FileSender*>(&w); sender && sender->WriteFile(fd, offset, length)) return;
  // Reached when the writer is no FileSender or its WriteFile returned false. The copy starts
  // again from the first byte, so false has to mean that nothing was sent.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (length > 0) {
    // pread leaves the descriptor's position alone, so the type sniffing and earlier parts do not
    // affect where this reads.
    ssize_t n = ::pread(fd, buf.get(), size_t(std::min<std::int64_t>(length, kChunk)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    w.Write(std::string_view(buf.get(), size_t(n)));
    offset += n;
    length -= n;
  }
}

// Inode, size and modification time in nanoseconds, in hex: inode 26, 255 bytes and a time of
// exactly 1 s give "1a-ff-3b9aca00". With the inode in it, a file renamed over another gets a new
// tag even if size and time agree. No content is read.
std::string etagOf(const struct stat& st) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return buf;
}

// The name serves only to find the type by its extension; the bytes come from the open descriptor.
// Length, tag and time all come from the one fstat made at opening, so they describe the same
// state of the file.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const Opened& f) {
  Headers& h = w.Header();
  const TimePoint modtime = modTime(f.st);
  if (!unknownTime(modtime)) h.Set("Last-Modified", HttpDate(modtime));
  // Has to come before checkPreconditions, which compares the client's tags with this header.
  h.Set("Etag", etagOf(f.st));

  std::string rangeHeader;
  if (checkPreconditions(w, r, modtime, rangeHeader)) return;

  std::string ctype;
  // A type set by the caller wins. Otherwise the extension decides, and the first bytes only when
  // it is unknown. An empty or unreadable file sniffs as plain text.
  if (!h.Has("Content-Type")) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) {
      char buf[kSniffLen];
      ssize_t n = ::pread(f.fd.get(), buf, sizeof buf, 0);
      ctype = std::string(DetectContentType(std::string_view(buf, n > 0 ? size_t(n) : 0)));
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = h.Get("Content-Type");
  }

  const std::int64_t size = f.st.st_size;
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::ok:
      break;
    case RangeResult::ignore:
      ranges.clear();
      break;
    case RangeResult::noOverlap:
      // An empty file answers whole rather than refusing every range.
      if (size == 0) break;
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      return Error(w, "invalid range: failed to overlap", 416);
    case RangeResult::invalid:
      return Error(w, "invalid range", 416);
  }
  // Ranges asking for more bytes than the file has, or very many of them, are an attack or a confused client:
  // send the whole file.
  std::int64_t sum = 0;
  // For 1000 bytes, "bytes=0-,0-" adds up to 2000 and is answered with the whole file. The sum is
  // taken after clipping, so an end far past the file does not count against a request.
  for (const auto& ra : ranges) sum += ra.length;
  if (sum > size || ranges.size() > kMaxRanges) ranges.clear();

  int code = 200;
  std::int64_t sendSize = size;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    h.Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = randomBoundary();
    // Content-Length goes out before the body, so every part header is built first and counted
    // with the data and the closing line. What is written below must be exactly these strings.
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a delimiter belongs to the delimiter, not to the data of the part
      // before it. The first one has nothing before it and goes without.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
      head += "Content-Type: " + ctype + "\r\n\r\n";
      sendSize += std::int64_t(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += std::int64_t(closing.size());
    // Replaces the file's own type, which is why ctype was kept aside for the part headers.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.Set("Accept-Ranges", "bytes");
  // A writer that compresses sets Content-Encoding; then the length is not known here.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, and stops before the body.
  if (r.method == "HEAD") return;

  if (ranges.empty()) return copyRange(w, f.fd.get(), 0, size);
  if (ranges.size() == 1) return copyRange(w, f.fd.get(), ranges[0].start, ranges[0].length);
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.Write(partHeads[i]);
    copyRange(w, f.fd.get(), ranges[i].start, ranges[i].length);
  }
  w.Write(closing);
}

void dirList(ResponseWriter& w, const Request& r, const Opened& dir,
             const std::function<bool(std::string_view, bool)>& listed) {
  // closedir also closes the descriptor it was given, while dir still owns its own; a duplicate
  // keeps either from being closed twice.
  int fd = ::dup(dir.fd.get());
  if (fd < 0) return Error(w, "Error reading directory", 500);
  std::unique_ptr<DIR, DirDeleter> d(::fdopendir(fd));
  // Only a successful fdopendir takes over fd, so after a failure it has to be closed by hand.
  if (!d) {
    ::close(fd);
    return Error(w, "Error reading directory", 500);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is looked up. Links are not followed,
    // which matches DT_LNK entries: a link to a folder is listed without a slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (listed && !listed(n, isDir)) continue;
    names.push_back(std::string(n) + (isDir ? "/" : ""));
  }
  std::sort(names.begin(), names.end());

  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // Two escapes for two layers: first for the URL, then for the HTML attribute around it. The
    // visible name needs only the second.
    std::string href = EscapePath(name);
    // "a:b" would read as a scheme; '?' and '#' are escaped already.
    size_t colon = href.find(':');
    // When there is no slash, find returns npos, the largest value, so the comparison covers that
    // case too: "a:b" becomes "./a:b".
    if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(body);
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The defaults are what ServeFile uses. FileServer fills the members by position, so their order
// here must stay in step with the list there. An empty listed function shows every entry.
struct ServeOptions {
  bool redirect = false;  // canonical trailing slashes for folders and files
  bool missingServesRoot = false;
  bool raiseErrors = false;
  bool indexPages = true;
  bool listings = true;
  std::function<bool(std::string_view, bool)> listed;
};

// urlPath is the decoded request path that the redirects are made from; name the cleaned, rooted name of the
// file below the folder.
void serveFile(ResponseWriter& w, const Request& r, const Folder& fs, std::string name,
               std::string_view urlPath, const ServeOptions& opt) {
  // Decided from the URL alone, before anything is opened, so that an index page has one address:
  // "/docs/index.html" is sent to "/docs/".
  if (opt.indexPages && urlPath.ends_with(kIndexPage)) {
    return Redirect(w, r, urlPath.substr(0, urlPath.size() - kIndexPage.size() + 1));
  }

  Opened f;
  int err = fs.open(name, f);
  // The root stands in for the missing file, while urlPath stays as asked. A missing "/app" is
  // thus first redirected to "/app/" and then gets the root's index page.
  if (err != 0 && isNotFound(err) && opt.missingServesRoot) {
    name = "/";
    err = fs.open(name, f);
  }
  if (err != 0) return answerError(w, err, opt.raiseErrors);

  const bool slash = !urlPath.empty() && urlPath.back() == '/';
  // Applies even when opt.redirect is off, as the listing's links are relative: from "/docs" the
  // link "a.txt" would lead to "/a.txt" instead of "/docs/a.txt".
  if (f.isDir() && !slash) return Redirect(w, r, std::string(urlPath) + "/");
  if (opt.redirect && !f.isDir() && slash) {
    std::string_view p = urlPath;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return Redirect(w, r, p);
  }

  if (f.isDir()) {
    // Trailing slashes come off because kIndexPage brings its own: "/" becomes empty and then
    // "/index.html".
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndexPage;
    // A second Opened keeps the folder in f available for the listing. An index page that is
    // missing or cannot be opened simply falls through to it.
    Opened ff;
    if (opt.indexPages && fs.open(index, ff) == 0 && !ff.isDir()) {
      return serveContent(w, r, kIndexPage.substr(1), ff);
    }
    if (!opt.listings) return Error(w, "404 page not found", 404);
    // The folder's time changes when entries are added, removed or renamed, which is what the
    // listing shows.
    const TimePoint modtime = modTime(f.st);
    if (checkIfModifiedSince(r, modtime) == Cond::no) return writeNotModified(w);
    if (!unknownTime(modtime)) w.Header().Set("Last-Modified", HttpDate(modtime));
    return dirList(w, r, f, opt.listed);
  }
  serveContent(w, r, baseName(name), f);
}

// Looks at whole segments, with the backslash as a separator too: "/a/..b" passes, "a\.." does
// not. The loop runs up to i equal to the size so that an empty last segment is handled like the
// others.
bool containsDotDot(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The request path decoded one segment at a time, so that "%2F" cannot become a separator. False when a
// segment names nothing (an encoded "/" or a NUL).
bool decodeRequestPath(const Request& r, std::string& out) {
  const std::string& raw = r.rawPath;
  std::string whole;
  // A raw path that does not match the decoded one was rewritten by someone; the decoded path rules then.
  if (raw.empty() || !PathUnescape(raw, whole) || whole != r.path) {
    // Here the separators are taken as they stand in the decoded path, and only a NUL makes the
    // name unusable.
    out = r.path;
    return out.find('\0') == std::string::npos;
  }
  out.clear();
  for (size_t i = 0;;) {
    size_t j = raw.find('/', i);
    std::string seg;
    // The result can be ignored, since the whole raw path was unescaped successfully above. For
    // "/a%2Fb" the segment decodes to "a/b", and the slash in it makes the function return false.
    PathUnescape(std::string_view(raw).substr(i, j == std::string::npos ? std::string::npos : j - i), seg);
    if (seg.find('/') != std::string::npos || seg.find('\0') != std::string::npos) return false;
    out += seg;
    if (j == std::string::npos) return true;
    out += '/';
    i = j + 1;
  }
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& fsPath) {
  // The request path is often what fsPath was made from; ".." there may have been meant to escape.
  if (containsDotDot(r.path)) return Error(w, "invalid URL path", 400);
  // Splits the path into a folder and one name below it, unconfined, so symbolic links are
  // followed wherever they lead. Redirects still go by r.path: a request ending in "/index.html"
  // is redirected whatever file fsPath names.
  size_t slash = fsPath.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : fsPath.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? fsPath : fsPath.substr(slash + 1);
  serveFile(w, r, Folder(dir, false), CleanPath(file), r.path, ServeOptions{});
}

HandlerFunc FileServer(std::string root, FileServerOptions options) {
  // Copies of the handler share this one folder. It is constant after construction, so concurrent
  // requests can use it without a lock.
  auto folder = std::make_shared<const Folder>(std::move(root), true);
  ServeOptions opt{true,
                   options.missingServesRoot,
                   options.raiseErrors,
                   options.indexPages,
                   options.listings,
                   std::move(options.listed)};
  return [folder, opt](ResponseWriter& w, Request& r) {
    std::string upath;
    bool named = decodeRequestPath(r, upath);
    if (!upath.starts_with('/')) upath.insert(0, 1, '/');
    // upath may hold only part of the path here, so this branch works from r.path instead.
    if (!named) {
      if (!opt.missingServesRoot) return Error(w, "404 page not found", 404);
      // Names nothing, so the root serves; the folder redirect still applies to the path as asked.
      return serveFile(w, r, *folder, "/", r.path.starts_with('/') ? r.path : "/" + r.path, opt);
    }
    serveFile(w, r, *folder, CleanPath(upath), upath, opt);
  };
}

// The result is empty for an unknown extension; otherwise it points to a string literal and stays
// valid for the life of the program. Only the last extension counts: "a.tar.gz" is found under
// "gz".
std::string_view TypeByExtension(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"7z", "application/x-7z-compressed"},
      {"apk", "application/vnd.android.package-archive"},
      {"avif", "image/avif"},
      {"bin", "application/octet-stream"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"eot", "application/vnd.ms-fontobject"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"img", "application/octet-stream"},
      {"ipa", "application/octet-stream"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tgz", "application/gzip"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webm", "video/webm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
      {"yaml", "text/yaml; charset=utf-8"},
      {"yml", "text/yaml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  // The binary search below needs the table sorted by extension, so an entry added in the wrong
  // place stops the build.
  static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                               [](const Entry& a, const Entry& b) { return a.ext < b.ext; }));
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // No dot, a dot at the very end or an extension over 15 characters counts as unknown, which
  // spares the lowercase copy.
  if (dot == std::string_view::npos || dot + 1 == base.size() || base.size() - dot > 16) return {};
  std::string ext = base::ToLowerASCII(base.substr(dot + 1));
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const Entry& e, const std::string& x) { return e.ext < x; });
  if (it != std::end(kTypes) && it->ext == ext) return it->type;
  return {};
}

// Goes from the most certain evidence to the least: fixed signatures, then markup, then whether
// the bytes read as text. Data that fits nothing is application/octet-stream, and empty data is
// plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  struct Magic {
    std::string_view prefix, type;
  };
  // The wasm signature starts with a NUL, so its length is given explicitly; a view made from the
  // bare literal would end there. The literal is split because the hex escape would otherwise take
  // in the "a" after it.
  static constexpr Magic kMagic[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
      {"\xfe\xff", "text/plain; charset=utf-16be"},
      {"\xff\xfe", "text/plain; charset=utf-16le"},
  };
  for (const auto& m : kMagic)
    if (data.starts_with(m.prefix)) return m.type;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are left out of the comparison.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";

  // Markup, after leading white space; tags compare without case and end with a blank or '>'.
  std::string_view text = data;
  while (!text.empty() && std::strchr("\t\n\x0c\r ", text.front()) != nullptr) text.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtml) {
    // The data has to be longer than the tag, because the character after it is read below.
    if (text.size() <= tag.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < tag.size() && eq; ++i)
      eq = std::toupper(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(tag[i]);
    // The check on the next character keeps "<B" from matching "<body>", which is then found by
    // its own entry.
    char next = text[tag.size()];
    if (eq && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Text: valid UTF-8 (a sequence cut by the sniff window is fine) without control characters other than
  // the usual white space and ESC.
  for (size_t i = 0; i < data.size();) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      // Leaves tab, line feed, form feed, carriage return and ESC as the control characters below
      // 0x20 that text may contain.
      if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
        return "application/octet-stream";
      }
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. Zero marks bytes that cannot start one:
    // continuation bytes, 0xC0 and 0xC1, which would only encode overlong forms, and those above
    // 0xF4.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 0) : c >= 0xC2 ? 2 : 0;
    if (len == 0) return "application/octet-stream";
    size_t have = std::min(len, data.size() - i);
    for (size_t k = 1; k < have; ++k)
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return "application/octet-stream";
    // With 512 bytes of data, a three-byte character starting at offset 511 is accepted on its
    // first byte alone. In shorter data the same cut means the text itself is broken.
    if (have < len && data.size() < kSniffLen) return "application/octet-stream";
    if (have == len) {
      auto c1 = static_cast<unsigned char>(data[i + 1]);
      // Overlong forms, surrogates and code points beyond U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F)) {
        return "application/octet-stream";
      }
    }
    i += have;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zep

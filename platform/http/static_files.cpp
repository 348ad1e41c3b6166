/*
 * Serves files below one directory as an entry of a request chain, with a short-lived cache in
 * front of the disk. Serve cuts the mount prefix off the path and asks Lookup for the rest. Lookup
 * answers from cache_ under a shared lock, or takes mu_ exclusively and has Load check the path,
 * open it beneath the directory and read it. Small files are held in memory and may go out
 * compressed, while larger ones keep a descriptor and are sent from it. A miss is cached too, and
 * passes the request on to the next entry.
 */
#include "platform/http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii/ascii.h"
#include "platform/http/date.h"
#include "platform/http/document.h"
#include "platform/http/table.h"

namespace http::detail {

// One load's result, unchanged once Lookup has put it in the cache, so readers use it without a
// lock. Responses share ownership, so a replaced entry keeps its bytes or descriptor until the
// last of them lets go.
struct StaticFiles::File {
  bool found = false;
  std::chrono::steady_clock::time_point loaded;
  std::chrono::sys_seconds mtime;
  // Kept beside mtime, which has whole seconds like HTTP dates, so that Lookup can tell apart two
  // versions written within one second.
  long mtime_ns = 0;
  std::string last_modified;
  std::string_view content_type;
  std::uint64_t size = 0;
  std::string bytes;  // the whole file when it fits the memory limit
  // Concurrent responses share this descriptor; that works because SendFile in session.cpp passes
  // sendfile its own offset and so never moves the descriptor's position.
  int fd = -1;        // else kept open and sent from the file
  dev_t dev = 0;
  ino_t ino = 0;
  // Coded forms of bytes, handed on to the next load of the same version of the file.
  std::shared_ptr<const Codings> codings = std::make_shared<const Codings>();
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr std::size_t kMaxCached = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap leaves the old descriptor in o, whose destructor closes it. Load relies on this when
  // it replaces a directory with its index file.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the
    // string is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Two-byte forms need no overlong check here, since the lead bytes C0 and C1 were already
    // refused.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Opens path below dir_fd without ever resolving outside it.
int OpenBeneath(int dir_fd, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  // Any failure but ENOSYS is final; falling back on others would retry paths the kernel has just
  // refused.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Older kernels: walk the components and follow no symlink at all.
  int cur = ::dup(dir_fd);
  std::string_view rest = path;
  while (cur >= 0 && !rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string comp(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Each component is opened relative to the one before, which is then closed. Starting from a
    // duplicate keeps the caller's dir_fd open.
    const int next = ::openat(cur, comp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    ::close(cur);
    cur = next;
  }
  return cur;
}

}  // namespace

// Decodes raw once and leaves a path without leading, trailing or doubled slashes in out:
// "//css/%61.css" gives "css/a.css". An empty result is valid and means the directory itself.
// After false, out may hold a partial path and must not be used.
bool SafeRelativePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch == '%') {
      if (i + 2 >= raw.size() || ascii::HexValue(raw[i + 1]) < 0 || ascii::HexValue(raw[i + 2]) < 0)
        return false;
      ch = static_cast<char>(ascii::HexValue(raw[i + 1]) * 16 + ascii::HexValue(raw[i + 2]));
      i += 2;
      // An encoded separator, dot or percent sign only ever serves to get past checks.
      if (ch == '/' || ch == '\\' || ch == '.' || ch == '%') return false;
    }
    // Runs after decoding, so %00 is refused as well; a NUL would cut the path short at c_str().
    if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
    out += ch;
  }
  if (!ValidUTF8(out)) return false;
  // Drop empty segments; refuse dot segments.
  std::string clean;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return false;
    if (!clean.empty()) clean += '/';
    clean += seg;
  }
  // rest and seg are views into out, so it can be replaced only after the loop.
  out = std::move(clean);
  return true;
}

// Goes by the last extension in any letter case: "app.min.JS" is looked up as "js". The views
// returned point at literals, so File can keep them.
std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"webmanifest", "application/manifest+json"},
  };
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii::ToLower(base.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::string dir, StaticOptions options, std::size_t prefix_segments)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      prefix_segments_(prefix_segments),
      cache_control_("public, max-age=" + std::to_string(options_.max_age.count()) +
                     ", immutable") {
  // A failure is not reported here; Load tries again while dir_fd_ is negative, so the directory
  // may appear later.
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

StaticFiles::~StaticFiles() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Returns a File in all cases, with found false on failure. It may write dir_fd_, so the caller
// must hold mu_ exclusively.
std::shared_ptr<StaticFiles::File> StaticFiles::Load(std::string_view raw) const {
  auto file = std::make_shared<File>();
  file->loaded = std::chrono::steady_clock::now();
  std::string rel;
  if (!SafeRelativePath(raw, rel)) return file;
  if (dir_fd_ < 0) dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return file;

  Fd fd(OpenBeneath(dir_fd_, rel.empty() ? std::string(".") : rel));
  if (fd.get() < 0) return file;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file;
  std::string name = rel;
  if (S_ISDIR(st.st_mode)) {
    if (options_.index.empty()) return file;
    // The index is opened while fd still holds the directory. The second fstat then overwrites st,
    // so size, times and identity below are the index file's.
    fd = Fd(OpenBeneath(fd.get(), options_.index));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return file;
    name = options_.index;
  }
  if (!S_ISREG(st.st_mode)) return file;

  file->size = static_cast<std::uint64_t>(st.st_size);
  file->mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  file->mtime_ns = st.st_mtim.tv_nsec;
  file->dev = st.st_dev;
  file->ino = st.st_ino;
  file->last_modified = FormatHTTPDate(file->mtime);
  file->content_type = ContentTypeFor(name);
  if (file->size <= options_.memory_limit) {
    file->bytes.resize(file->size);
    std::size_t got = 0;
    while (got < file->size) {
      const ssize_t n =
          ::pread(fd.get(), file->bytes.data() + got, file->size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file shrank after fstat. A fresh File is returned because this one already
      // carries metadata and part of the bytes.
      if (n <= 0) return std::make_shared<File>();
      got += static_cast<std::size_t>(n);
    }
  } else {
    file->fd = fd.release();
  }
  file->found = true;
  return file;
}

std::shared_ptr<const StaticFiles::File> StaticFiles::Lookup(std::string_view rel) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(rel);
    if (it != cache_.end() && now - it->second->loaded < options_.cache_for) return it->second;
  }
  // Another thread may have loaded the entry between the two locks, hence the second look. now
  // predates the wait, so such an entry has a negative age and counts as fresh.
  std::unique_lock lock(mu_);
  auto it = cache_.find(rel);
  if (it != cache_.end() && now - it->second->loaded < options_.cache_for) return it->second;
  auto file = Load(rel);
  if (it != cache_.end()) {
    const File& old = *it->second;
    // Same device, inode, times and size mean the same version, so compressed forms already made
    // are carried over instead of being built again.
    if (file->found && old.found && file->dev == old.dev && file->ino == old.ino &&
        file->mtime == old.mtime && file->mtime_ns == old.mtime_ns && file->size == old.size) {
      file->codings = old.codings;
    }
    it->second = file;
  } else {
    if (cache_.size() >= kMaxCached) {
      // Expired entries go first; if the cache is still full, all of it goes. Keys are undecoded
      // paths, so "/a" and "/%61" take two places.
      std::erase_if(cache_,
                    [&](const auto& kv) { return now - kv.second->loaded >= options_.cache_for; });
      if (cache_.size() >= kMaxCached) cache_.clear();
    }
    cache_.emplace(std::string(rel), file);
  }
  return file;
}

errors::Result<> StaticFiles::Serve(Ctx& c) const {
  // The part of the path below the prefix.
  std::string_view rel = c.Path();
  // Each turn drops one segment and keeps the slash after it: with one prefix segment,
  // "/static/css/a.css" becomes "/css/a.css", and "/static" becomes empty, which leads to the
  // directory's index.
  for (std::size_t i = 0; i < prefix_segments_; ++i) {
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const std::size_t slash = rel.find('/');
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash);
  }
  auto file = Lookup(rel);
  if (!file->found) {
    c.ResetResponse();
    return c.Next();
  }
  c.ResetResponse();
  c.SetHeader("Last-Modified", file->last_modified);
  // The long-lived header is sent only when the URL names the current version: with version "7",
  // "?v=7" gets it and a plain URL does not.
  if (options_.max_age.count() > 0 && !options_.version.empty() &&
      c.Query("v") == options_.version) {
    c.SetHeader("Cache-Control", cache_control_);
  }
  Coding coding = Coding::kIdentity;
  const std::string* coded = nullptr;
  if (options_.compress && file->fd < 0 && Compressible(file->content_type)) {
    // Added even when the plain bytes are sent, so that shared caches keep the answers for
    // different Accept-Encoding values apart.
    c.AppendHeader("Vary", "Accept-Encoding");
    coding = NegotiateCoding(c.Header("Accept-Encoding"), true, true);
    coded = file->codings->Get(coding, file->bytes);
  }
  const std::string_view ims = c.Header("If-Modified-Since");
  if (!ims.empty()) {
    const auto since = ParseHTTPDate(ims);
    // An unparsable date is ignored and the file is sent in full. Equal times count as unmodified,
    // since the client sends back the Last-Modified it was given.
    if (since && *since >= file->mtime) {
      c.Status(304);
      return {};
    }
  }
  c.SetHeader("Content-Type", file->content_type);
  if (coded != nullptr) {
    c.SetHeader("Content-Encoding", Token(coding));
    // file goes along as the owner: coded points into its codings, and the cache may drop its own
    // reference before the answer is written.
    Access::SetSharedBody(c, file, *coded);
    return {};
  }
  if (file->fd < 0) {
    Access::SetSharedBody(c, file, file->bytes);
    return {};
  }
  Access::SetFileBody(c, file, file->fd, file->size);
  return {};
}

}  // namespace http::detail

// Inside the framework: the static file handler behind Router::Static.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/app.h"
#include "platform/http/ctx.h"

namespace http::detail {

class StaticFiles {
 public:
  // dir is opened now, relative to the working directory; prefix_segments is the number of path
  // segments of the route prefix to skip before mapping the path onto dir.
  StaticFiles(std::string dir, StaticOptions options, std::size_t prefix_segments);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Answers the file the request path names, or resets the response and calls Next().
  errors::Result<> Serve(Ctx& c) const;

  struct File;

 private:
  std::shared_ptr<const File> Lookup(std::string_view rel) const;
  std::shared_ptr<File> Load(std::string_view rel) const;

  std::string dir_;
  StaticOptions options_;
  std::size_t prefix_segments_;
  std::string cache_control_;  // for versioned URLs
  mutable int dir_fd_ = -1;    // guarded by mu_ when (re)opened
  mutable std::shared_mutex mu_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, std::shared_ptr<const File>, Hash, std::equal_to<>>
      cache_;
};

// Whether a request path (relative to the static directory, not yet decoded) may be mapped
// onto it; on success out holds the decoded relative path ("" for the directory itself).
bool SafeRelativePath(std::string_view raw, std::string& out);

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace http::detail

// The admin area's images: the list with its upload form, the upload, and the delete
// confirmation. Uploads take PNG, JPEG, WebP and GIF, the type read from the bytes; each is
// stored once under a name made from its bytes and served at /media/NAME.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/services/handler/admin/admin.h"

namespace admin {

// The largest image an upload takes: the 4 MiB body limit less 16 KiB for the rest of the
// multipart form (boundaries, part headers, a long file name). A larger body is refused with 413
// before it reaches a handler.
inline constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024 - 16 * 1024;

class MediaStore {
 public:
  virtual ~MediaStore() = default;
  // Every image without its bytes, newest first.
  [[nodiscard]] virtual errors::Result<std::vector<models::Media>> GetAll(
      const ctx::Context& c) const = 0;
  [[nodiscard]] virtual errors::Result<models::Media> GetInfoByID(const ctx::Context& c,
                                                                  std::uint64_t id) const = 0;
  // The stored image's id, an earlier one when the same bytes are there already.
  [[nodiscard]] virtual errors::Result<std::uint64_t> Add(const ctx::Context& c,
                                                          const models::Media& m) const = 0;
  [[nodiscard]] virtual errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const = 0;
};

// GET "/media": "admin/media" with "images" (each with the <img> to paste) and "section" "media".
http::Handler MediaListHandler(std::shared_ptr<const MediaStore> media);

// POST "/media/upload", the file in the multipart field "file". Stored: a redirect to
// "/admin/media" with a notice, or, for a request that accepts application/json, the image as
// JSON (name, url, width, height, html). Refused (no file, empty, over kMaxImageBytes, not an
// image we take): "admin/media" again with the message under "MediaForm.File", or 422 with
// {"error": message} as JSON; nothing is stored.
http::Handler UploadMediaHandler(std::shared_ptr<const MediaStore> media);

// Any method on "/media/delete/:id": POST deletes the image and redirects to "/admin/media";
// other methods show the confirmation "admin/media_delete".
http::Handler DeleteMediaHandler(std::shared_ptr<const MediaStore> media);

// The markup that shows an image at its own size.
std::string ImageTag(const models::Media& m);

}  // namespace admin

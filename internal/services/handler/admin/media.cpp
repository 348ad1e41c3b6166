/*
 * Serves the admin pages that list, upload and delete images. Each handler is a closure that
 * shares ownership of the store, so the store lives as long as the routes do. An upload is
 * checked, hashed and turned into a record for the store, then answered with JSON or with a
 * redirect and a notice. A refused upload shows the list page again with its message, through the
 * same rendering as the plain list. Store failures go to the shared logging helper.
 */
#include "internal/services/handler/admin/media.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "internal/helpers/errors/errors.h"
#include "internal/helpers/request/request.h"
#include "internal/services/handler/admin/notice.h"
#include "internal/services/handler/admin/pages.h"
#include "internal/services/i18n/i18n.h"
#include "platform/html/html.h"
#include "platform/imageinfo/imageinfo.h"
#include "platform/strfmt/strfmt.h"

namespace admin {

namespace {

std::string SHA256Hex(std::string_view data) {
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, and the length it reports
  // limits the hex text to 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  strfmt::AppendHex(out, std::string_view(reinterpret_cast<const char*>(digest), length));
  return out;
}

value::Value ImagesValue(const std::vector<models::Media>& list) {
  value::List out;
  for (const auto& m : list) {
    out.emplace_back(value::Map{{"ID", m.ID},
                                {"Name", m.Name},
                                {"URL", "/media/" + m.Name},
                                {"Width", static_cast<std::int64_t>(m.Width)},
                                {"Height", static_cast<std::int64_t>(m.Height)},
                                {"Size", static_cast<std::int64_t>(m.Size)},
                                {"Tag", ImageTag(m)}});
  }
  return out;
}

// An empty error means the plain list. The images are read anew on each call, so a refused upload
// shows the current list too.
errors::Result<> RenderList(http::Ctx& c, const MediaStore& media, const std::string& error) {
  auto list = media.GetAll(c.Context());
  if (!list) return helpers::LoggedFailure(c, list.error());
  value::Map errs;
  if (!error.empty()) errs.emplace("MediaForm.File", error);
  return Render(c, "admin/media",
                {{"images", ImagesValue(*list)},
                 {"errors", std::move(errs)},
                 {"max_bytes", static_cast<std::int64_t>(kMaxImageBytes)},
                 {"section", "media"},
                 {"title", i18n::T(i18n::LanguageFromContext(c), "admin_media_title")}});
}

bool WantsJSON(const http::Ctx& c) {
  return c.Header("Accept").find("application/json") != std::string_view::npos;
}

errors::Result<> SendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body) {
  c.Status(status).Type("application/json");
  // By default dump throws on text that is not valid UTF-8; the replace handler puts a substitute
  // character there instead. The -1 keeps the output on one line.
  c.Send(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

}  // namespace

// Used for the page's list and for the upload's JSON, so both offer the same markup.
std::string ImageTag(const models::Media& m) {
  return "<img src=\"/media/" + html::EscapeText(m.Name) + "\" alt=\"\" width=\"" +
         std::to_string(m.Width) + "\" height=\"" + std::to_string(m.Height) + "\">";
}

http::Handler MediaListHandler(std::shared_ptr<const MediaStore> media) {
  return [media = std::move(media)](http::Ctx& c) -> errors::Result<> {
    return RenderList(c, *media, "");
  };
}

http::Handler UploadMediaHandler(std::shared_ptr<const MediaStore> media) {
  return [media = std::move(media)](http::Ctx& c) -> errors::Result<> {
    if (c.Method() != "POST") return c.Redirect("/admin/media");
    auto form = c.FormData();
    if (!form) return helpers::Refused(c, form.error());
    const std::string lang = i18n::LanguageFromContext(c);
    const http::FormFile* file = (*form)->File("file");
    std::optional<imageinfo::Info> info;
    std::string error;
    // The order matters: the null test guards the two branches after it, and the size is checked
    // before the bytes are parsed. A file of exactly 4177920 bytes still passes.
    if (file == nullptr || file->data.empty()) {
      error = i18n::T(lang, "admin_err_image_empty");
    } else if (file->data.size() > kMaxImageBytes) {
      error = i18n::T(lang, "admin_err_image_size", std::to_string(kMaxImageBytes));
    } else if (info = imageinfo::Identify(file->data); !info) {
      error = i18n::T(lang, "admin_err_image_type");
    }
    // The message doubles as the failure flag. Past this point both file and info are set, which
    // the code below relies on when it dereferences them.
    if (!error.empty()) {
      if (WantsJSON(c)) return SendJSON(c, 422, {{"error", error}});
      return RenderList(c, *media, error);
    }

    models::Media m;
    m.SHA256 = SHA256Hex(file->data);
    // The first 20 hex digits stand for 10 bytes of the hash, so with a three-letter extension the
    // name has 24 characters. Equal bytes give an equal name.
    m.Name = m.SHA256.substr(0, 20) + "." + std::string(info->extension);
    m.ContentType = info->mime;
    m.Width = info->width;
    m.Height = info->height;
    m.Size = file->data.size();
    m.Data = file->data;
    // The id may belong to an earlier upload of the same bytes. The answer below can still be
    // built from m, since its name and dimensions derive from those bytes alone.
    auto id = media->Add(c.Context(), m);
    if (!id) return helpers::LoggedFailure(c, id.error());
    if (WantsJSON(c)) {
      return SendJSON(c, 200,
                      {{"id", *id},
                       {"name", m.Name},
                       {"url", "/media/" + m.Name},
                       {"width", m.Width},
                       {"height", m.Height},
                       {"html", ImageTag(m)}});
    }
    return RedirectWithNotice(c, "/admin/media", Notice::kUploaded);
  };
}

http::Handler DeleteMediaHandler(std::shared_ptr<const MediaStore> media) {
  return [media = std::move(media)](http::Ctx& c) -> errors::Result<> {
    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    // Looked up before the method is checked, so a failed lookup ends both the confirmation page
    // and the POST before anything is deleted.
    auto stored = media->GetInfoByID(c.Context(), *id);
    if (!stored) return helpers::LoggedFailure(c, stored.error());
    if (c.Method() == "POST") {
      if (auto r = media->Delete(c.Context(), *id); !r) return helpers::LoggedFailure(c, r.error());
      return RedirectWithNotice(c, "/admin/media", Notice::kDeleted);
    }
    // Wrapping the one image in a list gives the confirmation page the same keys as the list page;
    // with exactly one element, front() is there.
    return Render(c, "admin/media_delete",
                  {{"image", ImagesValue({*stored}).AsList()->front()}, {"section", "media"}});
  };
}

}  // namespace admin

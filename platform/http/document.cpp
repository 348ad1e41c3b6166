/*
 * Answers requests from a prepared body, choosing between its plain, gzip and brotli forms and
 * replying 304 when the client's copy is current. Serve settles the form first, because the ETag
 * depends on it, then sets the validators, compares them with the request's conditions and
 * attaches a body only if they fail. A Document does its hashing and date formatting once, in its
 * constructor. Coded forms are made lazily by Codings and kept as long as the Document lives.
 */
#include "platform/http/document.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "platform/ascii/ascii.h"
#include "platform/compression/compression.h"
#include "platform/http/date.h"
#include "platform/http/table.h"
#include "platform/strfmt/strfmt.h"

namespace http {

namespace {

// Brotli at its smallest and gzip at its smallest: a body is coded once and sent many times.
constexpr int kBrotliQuality = 11;
constexpr int kGzipLevel = 9;

// The q-value of a coding element ("gzip;q=0.5"), 1 when it gives none, -1 when malformed.
double QValue(std::string_view params) {
  // Parameters other than q are skipped and the first q decides, so "level=1;q=0.5" gives 0.5.
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = ascii::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || ascii::ToLower(p[0]) != 'q' || p[1] != '=') continue;
    p.remove_prefix(2);
    double q = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
    // The number must fill the whole parameter: "q=0.5x" and a bare "q=" are malformed, as is
    // "q=1.5".
    if (ec != std::errc() || end != p.data() + p.size() || q < 0 || q > 1) return -1;
    return q;
  }
  return 1;
}

std::string Quote(std::string_view inner, std::string_view suffix) {
  std::string out = "\"";
  out.append(inner).append(suffix);
  out += '"';
  return out;
}

// The first 16 bytes of the body's SHA-256, in hex.
std::string Digest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  strfmt::AppendHex(out, std::string_view(reinterpret_cast<const char*>(md), std::min(len, 16U)));
  return out;
}

// What an ETag adds for a coded form.
std::string_view TagSuffix(Coding c) {
  return c == Coding::kGzip ? "-gz" : c == Coding::kBrotli ? "-br" : "";
}

}  // namespace

std::string_view Token(Coding c) {
  return c == Coding::kGzip ? "gzip" : c == Coding::kBrotli ? "br" : "";
}

Coding NegotiateCoding(std::string_view accept_encoding, bool gzip, bool brotli) {
  // -1 marks a coding that was not named, which differs from 0, an explicit refusal: only the
  // former may take its value from "*".
  double q_gzip = -1, q_brotli = -1, q_any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semi = element.find(';');
    const std::string_view name = ascii::TrimBlanks(element.substr(0, semi));
    const double q =
        QValue(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    // A malformed element counts as not sent, so the coding can still be covered by "*".
    if (q < 0) continue;
    if (ascii::EqualFold(name, "gzip") || ascii::EqualFold(name, "x-gzip")) {
      q_gzip = q;
    } else if (ascii::EqualFold(name, "br")) {
      q_brotli = q;
    } else if (name == "*") {
      q_any = q;
    }
  }
  // For "*;q=0, gzip" this leaves gzip at 1 and sets brotli to 0. It must come before the two
  // lines that rule out disallowed codings, or "*" would bring them back.
  if (q_gzip < 0) q_gzip = q_any;
  if (q_brotli < 0) q_brotli = q_any;
  if (!gzip) q_gzip = -1;
  if (!brotli) q_brotli = -1;
  // Testing for more than 0 drops both refused and unnamed codings. "br;q=0.5, gzip" compares 0.5
  // with 1 and goes on to gzip.
  if (q_brotli > 0 && q_brotli >= q_gzip) return Coding::kBrotli;
  if (q_gzip > 0) return Coding::kGzip;
  return Coding::kIdentity;
}

bool NoneMatchHits(std::string_view if_none_match, std::string_view etag) {
  const auto strip = [](std::string_view t) {
    t = ascii::TrimBlanks(t);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  const std::string_view want = strip(etag);
  std::string_view rest = if_none_match;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view tag = strip(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (tag == "*" || tag == want) return true;
  }
  return false;
}

bool Compressible(std::string_view content_type) {
  // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html".
  const std::string_view type = ascii::TrimBlanks(content_type.substr(0, content_type.find(';')));
  if (type.starts_with("text/")) return true;
  static constexpr std::string_view kTypes[] = {
      "application/json",    "application/xml",        "application/atom+xml",
      "application/rss+xml", "application/javascript", "application/manifest+json",
      "image/svg+xml",       "application/xhtml+xml",
  };
  for (const std::string_view t : kTypes) {
    if (ascii::EqualFold(type, t)) return true;
  }
  return false;
}

const std::string* Codings::Get(Coding c, std::string_view body) const {
  Form* form = c == Coding::kGzip ? &gzip_ : c == Coding::kBrotli ? &brotli_ : nullptr;
  if (form == nullptr) return nullptr;
  // Concurrent callers wait here until the form is settled, after which it is read without a lock.
  // Only the first call's body is coded, so one Codings must be given the same body each time.
  std::call_once(form->once, [&] {
    auto coded = c == Coding::kGzip ? compression::Gzip(body, kGzipLevel)
                                    : compression::Brotli(body, kBrotliQuality);
    // usable stays false and the attempt is not repeated, so a body that does not shrink costs one
    // compression per coding.
    if (!coded || coded->size() >= body.size()) return;
    form->bytes = std::move(*coded);
    form->usable = true;
  });
  return form->usable ? &form->bytes : nullptr;
}

// Members are initialised in the order the class declares them. Digest reads body_, not the
// moved-from parameter, so body_ must stay declared before etag_.
Document::Document(std::string content_type, std::string body, std::chrono::sys_seconds modified)
    : content_type_(std::move(content_type)),
      body_(std::move(body)),
      modified_(modified),
      etag_(Quote(Digest(body_), "")),
      last_modified_(FormatHTTPDate(modified)) {}

errors::Result<> Serve(Ctx& c, const std::shared_ptr<const Document>& doc,
                       const ServeOptions& options) {
  Coding coding = Coding::kIdentity;
  const std::string* coded = nullptr;
  if (options.compress) {
    // Sent even when the plain form goes out, since a cache must know that the choice depended on
    // this header.
    c.AppendHeader("Vary", "Accept-Encoding");
    if (Compressible(doc->ContentType())) {
      coding = NegotiateCoding(c.Header("Accept-Encoding"), true, true);
      coded = doc->Coded().Get(coding, doc->Body());
      // Without a coded form the answer is plain, and the tag and Content-Encoding below must say
      // so too.
      if (coded == nullptr) coding = Coding::kIdentity;
    }
  }
  const std::string& base = doc->ETag();
  const std::string etag =
      coding == Coding::kIdentity
          ? base
          : Quote(std::string_view(base).substr(1, base.size() - 2), TagSuffix(coding));
  // Set before the conditions are checked, so that a 304 carries the validators as well.
  c.SetHeader("ETag", etag);
  c.SetHeader("Last-Modified", doc->LastModified());
  if (!options.cache_control.empty()) c.SetHeader("Cache-Control", options.cache_control);

  const std::string_view inm = c.Header("If-None-Match");
  bool fresh = false;
  if (!inm.empty()) {
    fresh = NoneMatchHits(inm, etag);
  } else if (const std::string_view ims = c.Header("If-Modified-Since"); !ims.empty()) {
    const auto since = ParseHTTPDate(ims);
    // An unreadable date leaves since empty and the full answer is sent. An equal time counts as
    // fresh.
    fresh = since && *since >= doc->Modified();
  }
  if (fresh) {
    c.Status(304);
    return {};
  }
  c.SetHeader("Content-Type", doc->ContentType());
  if (coding != Coding::kIdentity) c.SetHeader("Content-Encoding", Token(coding));
  // Both the plain and the coded bytes live inside doc, so doc is handed over with them to keep
  // them alive.
  detail::Access::SetSharedBody(c, doc, coded != nullptr ? *coded : doc->Body());
  return {};
}

}  // namespace http

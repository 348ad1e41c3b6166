/*
 * Compresses and decompresses whole buffers with zlib and brotli, returning either the bytes or an
 * error. The encoders ask the library for an upper bound, allocate it once, compress in one call
 * and cut the string to the length written. The decoders cannot know their output size, so they
 * loop over a fixed buffer, append each piece and stop once the total passes the limit. They also
 * refuse input that ends early or goes on after the stream. Library state is released by a guard
 * on each return path after its creation.
 */
#include "platform/compression/compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace compression {

namespace {

// zlib's gzip wrapper around a deflate or inflate stream.
constexpr int kGzipWindow = 15 + 16;

// The code is zlib's own return value, so a message reads like "gunzip: zlib error -3", which is
// Z_DATA_ERROR.
std::unexpected<errors::Error> Fail(std::string_view what, int code) {
  return std::unexpected(errors::New(std::string(what) + ": zlib error " + std::to_string(code)));
}

}  // namespace

errors::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // The clamp also turns level 0, zlib's storing without compression, and -1, its default level,
  // into 1.
  if (int r =
          deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY);
      r != Z_OK) {
    return Fail("gzip", r);
  }
  // Set up only after the initialization succeeded. It holds a pointer to z, so z must be declared
  // before it and outlive it.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  // The bound depends on the level and wrapper chosen, so it is asked for after deflateInit2.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib's next_in may be declared without const, hence the cast; deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  if (int r = deflate(&z, Z_FINISH); r != Z_STREAM_END) return Fail("gzip", r);
  out.resize(z.total_out);
  return out;
}

errors::Result<std::string> Brotli(std::string_view data, int quality) {
  // size goes in as the capacity of out and comes back as the number of bytes written.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return std::unexpected(errors::New("brotli: input too large"));
  std::string out(size, '\0');
  if (BrotliEncoderCompress(std::clamp(quality, 0, 11), BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return std::unexpected(errors::New("brotli: compression failed"));
  }
  out.resize(size);
  return out;
}

errors::Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (int r = inflateInit2(&z, kGzipWindow); r != Z_OK) return Fail("gunzip", r);
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int r = inflate(&z, Z_NO_FLUSH);
    // Appended before r is examined, because the call that ends the stream can also deliver its
    // last bytes.
    out.append(buf, sizeof buf - z.avail_out);
    // Checked once per piece, so out can pass the limit by at most one buffer before the refusal;
    // output of exactly limit bytes is accepted.
    if (out.size() > limit) return std::unexpected(errors::New("gunzip: output over the limit"));
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) return Fail("gunzip", r);
    // Room left in buf means inflate holds no more output, so with the input used up the stream is
    // cut short. A full buf may have output waiting and needs another round.
    if (z.avail_in == 0 && z.avail_out != 0)
      return std::unexpected(errors::New("gunzip: truncated"));
  }
  // A second gzip member appended to the first is refused here as well.
  if (z.avail_in != 0) return std::unexpected(errors::New("gunzip: data after the stream"));
  return out;
}

errors::Result<std::string> Unbrotli(std::string_view data, std::size_t limit) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::unexpected(errors::New("unbrotli: out of memory"));
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> guard(
      s, BrotliDecoderDestroyInstance);
  auto in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  std::string out;
  for (;;) {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(s, &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (out.size() > limit) return std::unexpected(errors::New("unbrotli: output over the limit"));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::unexpected(errors::New("unbrotli: corrupt"));
    // All the input was handed over at the start, so a request for more means the stream is
    // incomplete. The remaining result, a need for more output, goes round again with an empty
    // buf.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(errors::New("unbrotli: truncated"));
    }
  }
  if (avail_in != 0) return std::unexpected(errors::New("unbrotli: data after the stream"));
  return out;
}

}  // namespace compression

/*
 * Turns a parsed request into the bytes of its answer. Respond runs the chain on the request held
 * in the state, writes the head into st.head and returns the body as a view and the file as a
 * descriptor, so all three must be used before the state takes its next request. Exchange drives
 * the same steps over bytes in memory: it feeds the reader, parses, responds and appends, and goes
 * round again while the connection would stay open.
 */
#include "platform/http/respond.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/http/response_head.h"

namespace http::detail {

namespace {

// Appends size bytes of the file fd from its start to out; false when it shrank or failed.
bool AppendFile(int fd, std::uint64_t size, std::string& out) {
  char buf[64 * 1024];
  for (std::uint64_t done = 0; done < size;) {
    // Reads at an explicit offset, so the descriptor's own position neither matters nor moves.
    // With full reads, 150000 bytes come as 65536, 65536 and 18928.
    const ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(sizeof buf, size - done),
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Response Respond(RequestState& st, bool& keep_alive, const std::atomic<bool>* closing) {
  Ctx& c = st.ctx;
  keep_alive = st.reader.KeepAlive();
  const int version = st.reader.Version();
  Access::Prepare(c);
  try {
    Access::Run(c);
  } catch (...) {
    // Last resort for what escaped the chain: answer 500 and drop the connection.
    c.ResetResponse();
    c.Status(500);
    c.SendString("Internal Server Error");
    c.SetHeader("X-Content-Type-Options", "nosniff");
    keep_alive = false;
  }
  // Loaded after the chain, so a close that began while a handler ran is still announced in this
  // head.
  if (closing != nullptr && closing->load()) keep_alive = false;
  const std::string_view body = Access::Body(c);
  const int file = Access::FileFd(c);
  // These answers end with the head. For HEAD it still carries the length the body would have had.
  const bool head_only = c.Method() == "HEAD" || c.StatusCode() == 304 || c.StatusCode() == 204 ||
                         c.StatusCode() < 200;
  SerializeHead(c, file >= 0 ? Access::FileSize(c) : body.size(), keep_alive, version, st.head);
  if (head_only) return {};
  return {body, file, file >= 0 ? Access::FileSize(c) : 0};
}

std::string Exchange(const Table& table, std::string_view raw, std::string_view ip) {
  RequestState st(table.settings.header_limit);
  std::string out;
  for (;;) {
    st.reader.Start(st.ctx, table, ip);
    int parsed = kNeedMore;
    while ((parsed = st.reader.Parse()) == kNeedMore) {
      if (raw.empty()) return out;  // the client closed
      const std::span<char> space = st.reader.Space();
      const std::size_t n = std::min(raw.size(), space.size());
      std::memcpy(space.data(), raw.data(), n);
      raw.remove_prefix(n);
      st.reader.Received(n);
    }
    // Here parsed is an HTTP status. Answers already made for earlier requests stay in front of
    // the refusal.
    if (parsed != kRequestDone) return out + PlainResponse(parsed);
    bool keep_alive = false;
    const Response res = Respond(st, keep_alive);
    out += st.head;
    out += res.body;
    if (res.file >= 0 && !AppendFile(res.file, res.file_size, out)) return out;
    if (!keep_alive) return out;
  }
}

}  // namespace http::detail

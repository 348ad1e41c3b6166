// quillbook: builds every service, then serves HTTP on APP_PORT until serving fails. Run it with
// this directory as the working directory (static files are at ../../web).

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/server/server.h"
#include "internal/service_provider/service_provider.h"

namespace {

// Writes "YYYY/MM/DD HH:MM:SS <error>" in local time and ends the process. _Exit skips static
// destructors, which could race the background threads of the services built so far.
[[noreturn]] void Fatal(const errors::Error& err) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, err.Message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// glibc gives each busy thread a malloc arena of its own, up to eight per processor, and every
// arena keeps the pages of its own busiest moment. Fewer arenas keep less; the per-thread caches
// in front of them serve most allocations, so eight cost no measurable speed. Must run before
// any thread allocates; the operator's MALLOC_ARENA_MAX wins.
void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 8);
}

}  // namespace

int main() {
  BoundMallocArenas();
  // A peer closing its socket must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);

  const auto provider = service_provider::Init();
  if (!provider) Fatal(provider.error());

  const auto app = server::Init(**provider);
  if (!app) Fatal(app.error());

  std::string addr = ":";
  addr += std::to_string((*provider)->ConfigService().AppPort());
  const auto port = (*app)->Start(addr);
  if (!port) Fatal(port.error());
  // Links made without SITE_URL name the port actually bound.
  (*provider)->Site().Bound(*port);
  (*app)->Wait();
  Fatal(errors::New("server stopped"));
}

// quillbook: builds every service, then serves HTTP on APP_PORT until serving fails or a stop
// comes. Run it with this directory as the working directory (static files are at ../../web).
//
// SIGTERM and SIGINT end the process at once, unless SHUTDOWN_TIMEOUT is set: then the server
// stops accepting, lets the requests in flight finish for up to that long (closing each
// connection after its answer), closes the database pool and exits with status 0.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "basekit/logger/logger.h"
#include "internal/server/server.h"
#include "internal/service_provider/service_provider.h"
#include "platform/ctx/ctx.h"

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

// SIGTERM and SIGINT.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for a stop signal, then stops as SHUTDOWN_TIMEOUT says and ends the process.
[[noreturn]] void StopGracefully(const service_provider::ServiceProvider& provider, http::App& app,
                                 const sigset_t& stops, std::chrono::nanoseconds grace) {
  int signal = 0;
  sigwait(&stops, &signal);
  const ctx::Context c = ctx::Background();
  basekit::logger::Info(c, "stopping: no new connections; requests in flight may finish");
  if (!app.Drain(grace)) {
    basekit::logger::Warn(c, "stopping: requests were still in flight after SHUTDOWN_TIMEOUT");
  }
  provider.CloseDatabase();
  basekit::logger::Info(c, "stopped");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main() {
  BoundMallocArenas();
  // A peer closing its socket must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Held back from every thread until the settings say what a stop means.
  const sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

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
  const std::chrono::nanoseconds grace = (*provider)->ConfigService().ShutdownTimeout();
  if (grace.count() <= 0) {
    // A stop ends the process at once: the one thread that takes the signals lets them act.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    (*app)->Wait();
    Fatal(errors::New("server stopped"));
  }
  StopGracefully(**provider, **app, stops, grace);
}

// A stand-in for the blog binary in the framework benchmarks: static files first, as the
// application registers them, then a route, on 127.0.0.1.
//
//   static_server DIR PORT [THREADS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/app.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR PORT [THREADS]\n", argv[0]);
    return 2;
  }
  http::App app({.app_name = "quillbook",
                 .threads = argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0u});
  app.Static("/", argv[1]);
  app.Get("/", [](http::Ctx& c) -> errors::Result<> {
    c.SendString("main page");
    return {};
  });
  auto served = app.Listen(std::string("127.0.0.1:") + argv[2]);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}

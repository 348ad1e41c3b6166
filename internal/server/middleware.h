// The CORS and recovery layers.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/services/config/config.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"

namespace server {

struct CORSConfig {
  bool allowAll = false;
  std::vector<std::string> origins;  // "scheme://host[:port]", lower case
  struct Wildcard {
    std::string prefix;  // "https://"
    std::string suffix;  // ".example.com[:port]"
  };
  std::vector<Wildcard> wildcards;
  std::string methods;  // comma-separated, no blanks
};

// Reads the allowed origins and methods: an empty origin setting or "*" alone allows every
// origin; otherwise each comma-separated entry is an origin or a wildcard origin
// ("https://*.example.com"). A malformed entry fails with the entry in the message.
errors::Result<CORSConfig> getCORSConfig(const config::Service& cfg);
errors::Result<CORSConfig> ParseCORS(std::string_view origins, std::string_view methods);

// Answers preflight requests and marks simple ones, after the CORS protocol.
http::Handler NewCORS(CORSConfig cfg);

// Runs the rest of the chain and turns an exception escaping it into an error for the error
// handler: a thrown errors::Error as it is, anything else by its text.
http::Handler NewRecover();

}  // namespace server

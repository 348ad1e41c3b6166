/*
 * Builds a config::Service from an env-format file and the environment. FromFile reads the file
 * into a map, overlays the environment, then walks Service::Fields(), where the type of the member
 * selects the Convert overload that parses its text. A setting of a new type therefore needs its
 * own overload here. Init only works out the path from the command line.
 */
#include "internal/services/config/config.h"

#include "platform/flags/flags.h"
#include "platform/weburl/weburl.h"

namespace config {

namespace {

errors::Result<> Convert(std::string_view text, std::string& out) {
  out = text;
  return {};
}
errors::Result<> Convert(std::string_view text, std::uint16_t& out) {
  auto v = envfile::ParseUint16(text);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
errors::Result<> Convert(std::string_view text, bool& out) {
  auto v = envfile::ParseBool(text);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
errors::Result<> Convert(std::string_view text, std::chrono::nanoseconds& out) {
  auto v = envfile::ParseDuration(text);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// An empty value is no value, as for the plain text keys.
errors::Result<> Convert(std::string_view text, SiteOrigin& out) {
  if (text.empty()) return {};
  auto v = weburl::ParseOrigin(text);
  if (!v) return std::unexpected(v.error());
  out.text = std::move(*v);
  return {};
}
errors::Result<> Convert(std::string_view text, ContactLink& out) {
  if (text.empty()) return {};
  auto v = weburl::ParseContact(text);
  if (!v) return std::unexpected(v.error());
  out.text = std::move(*v);
  return {};
}
errors::Result<> Convert(std::string_view text, netaddr::Set& out) {
  auto v = netaddr::ParseSet(text);
  // The entry itself stays out of the message, as every value does.
  if (!v) return std::unexpected(errors::New("an entry is no address or CIDR range"));
  out = std::move(*v);
  return {};
}

}  // namespace

errors::Result<Service> FromFile(const std::string& path, const envfile::Lookup& env) {
  auto values = envfile::Read(path, env);
  if (!values) return std::unexpected(values.error());
  for (auto& [key, value] : *values) {
    // Done before conversion, so environment values pass the same checks as the file's. A variable
    // set to empty cannot blank out a value from the file.
    if (auto v = env(key); v && !v->empty()) value = *v;
  }

  Service s;
  // The fold below cannot break out early; once this is set, the remaining fields do nothing.
  std::optional<errors::Error> failure;
  std::apply(
      [&](const auto&... field) {
        // Stops at the first failure, in field order.
        ((failure ? void() : [&] {
          // The search goes from field to map, so a key that matches no field is passed over here
          // without an error.
          const auto it = values->find(field.key);
          if (it == values->end()) return;
          if (auto r = Convert(it->second, s.*field.member); !r) {
            failure = errors::Wrap("invalid value of " + std::string(field.key), r.error());
          }
        }()),
         ...);
      },
      Service::Fields());
  if (failure) return std::unexpected(*failure);
  return s;
}

errors::Result<Service> Init() {
  const auto args = flags::CommandLine();
  flags::FlagSet set(args.empty() ? "quillbook" : args[0]);
  set.String("config", "", "Path to .env config file");
  // Skips the program name; with no arguments the offset stays 0, since subspan(1) of an empty
  // span is undefined.
  set.ParseOrExit(std::span(args).subspan(args.empty() ? 0 : 1));
  std::string path = set.Get("config");
  if (path.empty()) path = "./.env";
  return FromFile(path);
}

}  // namespace config

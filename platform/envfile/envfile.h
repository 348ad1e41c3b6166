// Reader of env-format settings files and conversion of their texts to typed values.
//
//   auto values = envfile::Read("./.env");          // key (upper case) -> text
//   auto port = envfile::ParseUint16((*values)["APP_PORT"]);
//
// File format: one "KEY=VALUE" (blanks allowed around "=") or "KEY: VALUE" per line, optionally
// after "export "; lines end with LF, CR LF or CR and are trimmed; blank lines and lines starting
// with "#" are skipped; a UTF-8 byte-order mark is ignored. Keys are letters, digits, "_" and ".",
// matched without regard to letter case. An unquoted value ends at "#" or the line's end and is
// trimmed. 'single quotes' are literal. "double quotes" may span lines and know \n and \r; a
// backslash before any other character but "$" is dropped. In unquoted and double-quoted values
// $NAME and ${NAME} (NAME of A-Z, 0-9, "_") expand to the environment variable, else to an earlier
// key of the file, else to nothing; "\$" is a literal dollar sign. References may add at most
// 1 MiB to a whole file: more is an error, not a file that doubles a value on every line until
// memory runs out. A later line wins.
//
// Errors name the line and, once it is known, the key, but never quote the line or its value:
// settings files hold passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace envfile {

// Key in upper case -> value.
using Values = std::map<std::string, std::string, std::less<>>;

// Looks up an environment variable; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> Getenv(const std::string& name);

// Parses the text of a settings file, expanding references through env.
errors::Result<Values> Parse(std::string_view text, const Lookup& env = Getenv);

// Reads and parses the file at path; a file that cannot be read gives the system's reason.
errors::Result<Values> Read(const std::string& path, const Lookup& env = Getenv);

// An unsigned integer literal in 0..65535: decimal, 0x/0o/0b prefixes, a leading 0 for octal,
// "_" between digits. The empty text is 0.
errors::Result<std::uint16_t> ParseUint16(std::string_view text);

// 1 t T true TRUE True / 0 f F false FALSE False; the empty text is false.
errors::Result<bool> ParseBool(std::string_view text);

// A signed sequence of decimal numbers with optional fractions and units ns, us (µs), ms, s, m,
// h, such as "1h30m", "-1.5s" or "300ms"; "0" alone is zero. The empty text fails.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace envfile

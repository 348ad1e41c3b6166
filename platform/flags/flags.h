// A command-line option parser for the process's few options.
//
//   flags::FlagSet set("quillbook");
//   set.String("config", "", "Path to .env config file");
//   const auto outcome = set.Parse(args);           // args without the program name
//   set.Get("config");                               // the parsed or default value
//
// Options are written "-name value", "-name=value", or the same with two dashes. Parsing stops at
// the first argument that is not an option, after a lone "--", or at a lone "-"; the rest is
// left in Rest(). "-h", "-help" and their two-dash forms ask for the usage text unless an
// option of that name is declared.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// How parsing ended. Error carries the complaint in Outcome::message.
enum class Status { Ok, Help, Error };

struct Outcome {
  Status status = Status::Ok;
  std::string message;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Declares a string option with its default value and help text.
  void String(std::string name, std::string defaultValue, std::string usage);

  Outcome Parse(std::span<const std::string> args);

  // The value of a declared option: the parsed one, else its default.
  [[nodiscard]] const std::string& Get(std::string_view name) const;

  // The arguments after the last option.
  [[nodiscard]] const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <name>:" and one entry per option, in name order.
  [[nodiscard]] std::string Usage() const;

  // Parses args; on a complaint writes it and the usage text to standard error and ends the
  // process with status 2, on a request for help writes the usage text and ends it with 0.
  void ParseOrExit(std::span<const std::string> args);

 private:
  struct Option {
    std::string usage;
    std::string defaultValue;
    std::string value;
  };

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> rest_;
};

// The process's arguments, program name first, as the kernel recorded them at start.
std::vector<std::string> CommandLine();

}  // namespace flags

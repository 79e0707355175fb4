// Command-line options in the usual single-dash form: "-name value", "-name=value", "--name value";
// switches take no value ("-name", or "-name=false"). Parsing stops at the first argument that is
// not an option, or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvek::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option; `out` receives the default now and the value given later.
  void String(const std::string& name, const std::string& default_value, const std::string& usage,
              std::string* out);
  // Registers a switch; `out` starts false.
  void Bool(const std::string& name, const std::string& usage, bool* out);

  enum class Outcome {
    kOk,
    kHelp,   // -h or -help was given: show Usage and end with status 0
    kError,  // error() says what was wrong: show it and Usage, end with status 2
  };
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // Arguments after the options.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <program>:" and every option, sorted by name, with its usage text and default.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string default_value;
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  bool Fail(std::string message);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace orvek::cli

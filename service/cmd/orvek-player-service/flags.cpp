#include "flags.h"

#include "base/quote.h"

namespace orvek::cli {

void FlagSet::String(const std::string& name, const std::string& default_value, const std::string& usage,
                     std::string* out) {
  *out = default_value;
  flags_[name] = Flag{.default_value = default_value, .usage = usage, .text = out};
}

void FlagSet::Bool(const std::string& name, const std::string& usage, bool* out) {
  *out = false;
  flags_[name] = Flag{.is_bool = true, .usage = usage, .flag = out};
}

bool FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + arg);
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      Fail("flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      if (!has_value) {
        *flag.flag = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        *flag.flag = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *flag.flag = false;
      } else {
        Fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        Fail("flag needs an argument: -" + name);
        return Outcome::kError;
      }
      value = args[++i];
    }
    *flag.text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_bool) out += " string";
    out += "\n    \t" + flag.usage;
    if (!flag.is_bool && !flag.default_value.empty())
      out += " (default " + base::Quote(flag.default_value) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace orvek::cli

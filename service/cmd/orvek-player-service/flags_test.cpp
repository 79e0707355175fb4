#include "flags.h"

#include <gtest/gtest.h>

namespace orvek::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string addr, data_dir, error;
  bool install = false, uninstall = false;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("svc");
  flags.String("addr", "127.0.0.1:4700", "localhost HTTP listen address", &p.addr);
  flags.String("data-dir", "", "data root", &p.data_dir);
  flags.Bool("install-service", "install", &p.install);
  flags.Bool("uninstall-service", "uninstall", &p.uninstall);
  p.outcome = flags.Parse(args);
  p.error = flags.error();
  p.rest = flags.rest();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool install;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:4700", false, {}},
      {{"-addr=127.0.0.1:9"}, "127.0.0.1:9", false, {}},
      {{"-addr", "127.0.0.1:9"}, "127.0.0.1:9", false, {}},
      {{"--addr", "127.0.0.1:9"}, "127.0.0.1:9", false, {}},
      {{"--addr=127.0.0.1:9"}, "127.0.0.1:9", false, {}},
      {{"-addr="}, "", false, {}},
      {{"-addr", "-x"}, "-x", false, {}},  // a text option takes the next argument as it is
      {{"-addr=a", "-addr=b"}, "b", false, {}},
      {{"-install-service"}, "127.0.0.1:4700", true, {}},
      {{"--install-service=true", "-install-service=0"}, "127.0.0.1:4700", false, {}},
      {{"-install-service", "extra", "-addr=x"}, "127.0.0.1:4700", true, {"extra", "-addr=x"}},
      {{"--", "-addr=x"}, "127.0.0.1:4700", false, {"-addr=x"}},
      {{"-", "x"}, "127.0.0.1:4700", false, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_EQ(p.outcome, O::kOk) << p.error;
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.install, c.install);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSetTest, HelpAndErrors) {
  using O = FlagSet::Outcome;
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-install-service=yes"}, R"(invalid boolean value "yes" for -install-service: parse error)"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : errors) {
    Parsed p = ParseArgs(args);
    EXPECT_EQ(p.outcome, O::kError) << want;
    EXPECT_EQ(p.error, want);
  }
  EXPECT_EQ(ParseArgs({"-h"}).outcome, O::kHelp);
  EXPECT_EQ(ParseArgs({"--help"}).outcome, O::kHelp);
  EXPECT_EQ(ParseArgs({"-addr=x", "-help", "-bogus"}).outcome, O::kHelp);
}

TEST(FlagSetTest, UsageListsEveryOptionWithItsDefault) {
  std::string addr, dir;
  bool b = false;
  FlagSet flags("orvek-player-service");
  flags.String("addr", "127.0.0.1:4700", "localhost HTTP listen address", &addr);
  flags.String("data-dir", "", "data root", &dir);
  flags.Bool("install-service", "write and enable the systemd unit", &b);
  EXPECT_EQ(flags.Usage(),
            "Usage of orvek-player-service:\n"
            "  -addr string\n    \tlocalhost HTTP listen address (default \"127.0.0.1:4700\")\n"
            "  -data-dir string\n    \tdata root\n"
            "  -install-service\n    \twrite and enable the systemd unit\n");
}

}  // namespace
}  // namespace orvek::cli

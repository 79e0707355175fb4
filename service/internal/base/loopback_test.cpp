#include "base/loopback.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(IsLoopbackHostTest, OnlyThisMachinesLoopbackNames) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::FFFF:127.1.2.3]", true},
      {"", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"localhost.example", false},
      {"127.0.0.1.nip.io", false},
      {"[::1", false},
      {"127.0.0.1:4700", false},  // a port is the caller's to take off
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace orvek::base

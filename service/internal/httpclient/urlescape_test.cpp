#include "httpclient/urlescape.h"

#include <gtest/gtest.h>

namespace orvek::httpclient {
namespace {

TEST(URLEscape, SegmentsAndQueryValues) {
  struct Case {
    std::string_view in, segment, query;
  };
  const Case cases[] = {
      {"3f2a-9c_b.~", "3f2a-9c_b.~", "3f2a-9c_b.~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"../x?y#z", "..%2Fx%3Fy%23z", "..%2Fx%3Fy%23z"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"...", "...", "..."},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"player:42", "player%3A42", "player%3A42"},
      {"100%", "100%25", "100%25"},
      {"ё", "%D1%91", "%D1%91"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePathSegment(c.in), c.segment);
    EXPECT_EQ(QueryEscape(c.in), c.query);
  }
}

}  // namespace
}  // namespace orvek::httpclient

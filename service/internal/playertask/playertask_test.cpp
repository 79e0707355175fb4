#include "playertask/playertask.h"

#include <gtest/gtest.h>

namespace orvek::playertask {
namespace {

TEST(Flushers, RegisteredByNameAndReplaced) {
  EXPECT_FALSE(IngestPackageFlusher("logs"));
  RegisterIngestPackageFlusher("logs", [] { return base::Result<bool>(false); });
  RegisterIngestPackageFlusher("meter.energy", [] { return base::Result<bool>(true); });
  RegisterIngestPackageFlusher("logs",
                               [] { return base::Result<bool>(std::unexpected(base::Error("boom"))); });
  auto logs = IngestPackageFlusher("logs");
  ASSERT_TRUE(logs);
  auto r = logs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(*IngestPackageFlusher("meter.energy")());
  EXPECT_FALSE(IngestPackageFlusher("audit.shows"));
}

}  // namespace
}  // namespace orvek::playertask

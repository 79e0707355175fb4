// The main of every test program: GoogleTest's own, but a run that failed nothing and skipped some
// of its tests ends with ORVEK_TEST_SKIPPED_STATUS, which CTest reports as a skipped test (orvek_test
// makes it the tests' SKIP_RETURN_CODE): a run that covered less than it seems does not read as
// passed. Any failure, also one found after the tests (a leak at exit), still ends the program with
// a status of its own, so a skip never hides it.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
    return ORVEK_TEST_SKIPPED_STATUS;
  return status;
}

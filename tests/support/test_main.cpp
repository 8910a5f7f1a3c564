#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>


// Detached threads outlive the tests that start them; ending through _Exit once the results are
// written keeps static destruction from racing them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

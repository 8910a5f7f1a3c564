#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

// Detached threads outlive the tests that start them; ending through _Exit once the results are
// written keeps static destruction from racing them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // _Exit would still send the libraries their process-detach notifications, and under wine
    // these may run while a detached thread is inside a library (seen as a crash after the
    // results were written). TerminateProcess ends every thread at once, with this status.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

// The tool runs its child processes with a Qt application on the main thread; so do these tests.
#include <gtest/gtest.h>

#include <QCoreApplication>

namespace {

class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "kavori_adb_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // never deleted: detached threads may outlive main
    }
};

const auto* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

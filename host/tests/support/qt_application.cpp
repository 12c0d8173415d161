// Every host test runs with one QApplication (on the offscreen platform that the test
// registration sets), made before the first test and destroyed after the last, in a runtime folder
// of the program's own.
#include <QApplication>

#include <gtest/gtest.h>

#include "test_runtime_folder.h"

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        pelmar::testing::TestRuntimeFolder::ensure();
        static int argc = 1;
        static char name[] = "pelmar_host_test";
        static char* argv[] = {name, nullptr};
        m_application = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        delete m_application;
        m_application = nullptr;
        pelmar::testing::TestRuntimeFolder::remove();
    }

  private:
    QApplication* m_application = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

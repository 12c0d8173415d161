// The one Qt application object of a test program. Including this header creates it before the first
// test runs; `ensureQtApplication` covers code that runs earlier. The program gets a runtime folder
// of its own, removed after the last test.
#pragma once

#include <gtest/gtest.h>

#include "test_runtime_folder.h"

#include <QCoreApplication>

namespace pelmar::testing {

inline void ensureQtApplication() {
    if (QCoreApplication::instance() == nullptr) {
        TestRuntimeFolder::ensure();
        static int argc = 1;
        static char name[] = "pelmar_app_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ensureQtApplication(); }
};

inline ::testing::Environment* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace pelmar::testing

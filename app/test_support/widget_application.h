// The Qt application object of a test program that shows widgets. Include this header before any
// other test support header: its environment then runs first and makes a QApplication, where the
// shared one would make a QCoreApplication. Tests run on the offscreen platform unless their runner
// chose another (tools/run-test puts cases named ...UnderXvfb on a real X display).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

namespace pelmar::testing {

inline void ensureWidgetApplication() {
    if (QCoreApplication::instance() == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "pelmar_widget_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

class WidgetApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ensureWidgetApplication(); }
};

inline ::testing::Environment* const widgetApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationEnvironment);

}  // namespace pelmar::testing

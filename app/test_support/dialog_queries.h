// What tests ask of the question dialogs a page opens: the open dialog of a name, and pressing one of
// its buttons.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include "test_support/wait_until.h"

namespace pelmar::testing {

// The visible dialog of that object name, waiting for it up to `timeoutMs`; null when none opened.
inline QDialog* openDialog(const QString& name, int timeoutMs = 5000) {
    QDialog* found = nullptr;
    waitUntil(
        [&] {
            for (QWidget* widget : QApplication::allWidgets()) {
                auto* candidate = qobject_cast<QDialog*>(widget);
                if (candidate && candidate->objectName() == name && candidate->isVisible()) {
                    found = candidate;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

// Presses a button of an open question dialog: "yes" or "dialogCancel".
inline void answer(const QString& dialogName, const QString& button) {
    QDialog* dialog = openDialog(dialogName);
    ASSERT_NE(dialog, nullptr) << dialogName.toStdString();
    auto* chosen = dialog->findChild<QPushButton*>(button);
    ASSERT_NE(chosen, nullptr) << button.toStdString();
    chosen->click();
}

}  // namespace pelmar::testing

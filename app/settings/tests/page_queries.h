// What the settings pages' tests ask of a page: the question dialogs it opens, the widgets it shows
// now, and the titles of its device rows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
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

// The widgets of that name on the page as it shows now (a rebuilt page's old rows linger hidden until
// they are deleted).
inline QList<QWidget*> shown(QWidget* page, const char* name) {
    QList<QWidget*> widgets;
    for (QWidget* widget : page->findChildren<QWidget*>(QString::fromLatin1(name))) {
        if (widget->isVisibleTo(page)) {
            widgets.append(widget);
        }
    }
    return widgets;
}

inline QPushButton* button(QWidget* page, const char* name) {
    for (QWidget* widget : shown(page, name)) {
        if (auto* found = qobject_cast<QPushButton*>(widget)) {
            return found;
        }
    }
    ADD_FAILURE() << "no button " << name;
    return nullptr;
}

inline QStringList rowTitles(QWidget* page) {
    QStringList titles;
    for (QWidget* row : shown(page, "deviceRow")) {
        titles.append(row->findChild<QLabel*>(QStringLiteral("rowTitle"))->text());
    }
    return titles;
}

}  // namespace pelmar::testing

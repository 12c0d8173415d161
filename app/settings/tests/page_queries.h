// What the settings pages' tests ask of a page: the question dialogs it opens (shared with other
// pages' tests), the widgets it shows now, and the titles of its device rows.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "test_support/dialog_queries.h"

namespace pelmar::testing {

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

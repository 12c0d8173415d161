// One row of an SQLite file as text, for tests that check what a program stored.
#pragma once

#include <sqlite3.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

namespace pelmar::testing {

// The first row that `sql` selects from the database file, opened read-only so that the program
// that owns it keeps writing; empty when there is none or the file cannot be read.
inline QStringList firstRowOf(const QString& databasePath, const QString& sql) {
    sqlite3* db = nullptr;
    QStringList values;
    const QByteArray path = QFile::encodeName(databasePath);
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                values.append(
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

}  // namespace pelmar::testing

#pragma once

#include "core/records/Event.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct sqlite3;

namespace wendar::test {

// A second, independent SQLite connection to an existing store file: the tests' view from outside, for
// reading what the store wrote and for injecting rows and triggers the store itself would never write.
class RawDatabase {
public:
    explicit RawDatabase(const QString& file);  // opens read-write, never creates
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // The store file of a data folder.
    static QString storeFile(const QString& dataFolder);

    void exec(const QString& sql);
    QList<QByteArray> column(const QString& sql);  // column 0 of every row
    QByteArray scalar(const QString& sql);         // column 0 of the first row, empty when none
    // Inserts events the way the store does, in one transaction (fast fixtures for large logs).
    void insertEvents(const QList<Event>& events);

private:
    sqlite3* m_db = nullptr;
};

}  // namespace wendar::test

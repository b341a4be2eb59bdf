/*
 * Opens a second SQLite connection to the store's file so tests can read and write rows outside
 * the store. exec runs raw statements, while column and scalar read the first column as bytes.
 * insertEvents writes many events in one transaction through a single prepared statement. Every
 * failure becomes a std::runtime_error carrying SQLite's message.
 */
#include "support/RawDatabase.h"

#include "util/Json.h"
#include "util/Text.h"

#include <QFile>

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace wendar::test {

RawDatabase::RawDatabase(const QString& file) {
    // Opening read-write without SQLITE_OPEN_CREATE makes a missing file fail instead of producing
    // an empty database. The handle is closed even on failure, since SQLite can allocate one
    // anyway.
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open the database from outside: " + file.toStdString());
    }
    // Waits up to 3000 ms on a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(m_db, 3000);
}

RawDatabase::~RawDatabase() { sqlite3_close(m_db); }

QString RawDatabase::storeFile(const QString& dataFolder) { return dataFolder + QStringLiteral("/state.sqlite"); }

void RawDatabase::exec(const QString& sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        // sqlite3_exec hands back its message in memory that must be released with sqlite3_free;
        // "?" stands in when there is none.
        const std::string message = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(message);
    }
}

QList<QByteArray> RawDatabase::column(const QString& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    QList<QByteArray> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.append(QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
}

QByteArray RawDatabase::scalar(const QString& sql) {
    const auto c = column(sql);
    return c.isEmpty() ? QByteArray() : c.first();
}

void RawDatabase::insertEvents(const QList<Event>& events) {
    exec(QStringLiteral("BEGIN"));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, "INSERT INTO events(id,at,body) VALUES(?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    for (const Event& e : events) {
        const QByteArray id = e.id.toUtf8();
        const QByteArray at = text::shortestDouble(e.at).toUtf8();
        const QByteArray body = json::encodeBytes(e);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because these arrays end with each loop
        // turn.
        sqlite3_bind_text(st, 1, id.constData(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, at.constData(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, body.constData(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
            const std::string message = sqlite3_errmsg(m_db);
            sqlite3_finalize(st);
            throw std::runtime_error(message);
        }
        // Resetting lets the one prepared statement take the next event's bindings.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(QStringLiteral("COMMIT"));
}

}  // namespace wendar::test

/*
 * Provides one shared headless Qt application, a failure report that aborts the run, and the
 * cursor readers of Input. Every reader advances the same position, m_at, so the order of calls
 * decides which bytes each choice gets.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace wendar::fuzz {

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    // Static because QCoreApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication app(argc, argv);
}

void failed(const char* property, const char* file, int line, const QString& detail) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, property, detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

std::uint8_t Input::byte() {
    if (empty()) return 0;
    return static_cast<std::uint8_t>(m_bytes.at(m_at++));
}

QByteArray Input::take(qsizetype size) {
    const QByteArray out = m_bytes.mid(m_at, size);
    // Advancing by the bytes actually taken keeps m_at at the end when the request runs past it.
    m_at += out.size();
    return out;
}

QByteArray Input::until(char separator) {
    const qsizetype end = m_bytes.indexOf(separator, m_at);
    if (end < 0) return rest();
    const QByteArray out = m_bytes.mid(m_at, end - m_at);
    // Skips the separator too: "ab\0cd" yields "ab" and leaves m_at at 3.
    m_at = end + 1;
    return out;
}

QByteArray Input::rest() {
    const QByteArray out = m_bytes.mid(m_at);
    m_at = m_bytes.size();
    return out;
}

}  // namespace wendar::fuzz

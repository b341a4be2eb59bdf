#pragma once

#include <QString>

#include <exception>
#include <string>

namespace wendar {

// The system's own failure: a Chinese message shown to the user exactly as it stands.
class WendarError : public std::exception {
public:
    explicit WendarError(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// A failure of the platform (file system, JSON, network, keychain, SQLite) carrying the platform's
// own description, passed through untranslated.
class PlatformError : public std::exception {
public:
    explicit PlatformError(QString description)
        : m_description(std::move(description)), m_utf8(m_description.toStdString()) {}
    const QString& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_description;
    std::string m_utf8;
};

// The text that logs and the console show for a failure: a WendarError's message, a PlatformError's
// description, otherwise what() as UTF-8.
QString describe(const std::exception& error);
QString describe(std::exception_ptr error);

// Throws PlatformError with strerror(errno) prefixed by what was attempted, e.g. "open /x: No such file".
[[noreturn]] void throwErrno(const QString& what, int errnum);

}  // namespace wendar

#pragma once

// What every fuzz target shares: the application object, the check that ends the run on a broken property,
// and a small reader that splits one fuzzed input into choices and texts.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace wendar::fuzz {

// The application object (made once; the replay driver's own main made it already).
void ensureApplication();

// Ends the process with the property and where it is stated: libFuzzer keeps the input as a crash, the
// replay driver reports the kept file it was running.
[[noreturn]] void failed(const char* property, const char* file, int line, const QString& detail);

// Takes a fuzzed input apart from the front: bytes that pick, lengths that bound, and the rest.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : m_bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)) {}

    bool empty() const { return m_at >= m_bytes.size(); }
    // One byte (0 when none is left).
    std::uint8_t byte();
    // A number in 0 ... limit - 1, from one byte.
    int pick(int limit) { return limit <= 0 ? 0 : byte() % limit; }
    // The next `size` bytes (fewer at the end).
    QByteArray take(qsizetype size);
    // Bytes up to the next `separator` (dropped) or the end.
    QByteArray until(char separator);
    // Everything left.
    QByteArray rest();

private:
    QByteArray m_bytes;
    qsizetype m_at = 0;
};

}  // namespace wendar::fuzz

#define FUZZ_REQUIRE(condition, detail)                                                   \
    do {                                                                                  \
        if (!(condition)) ::wendar::fuzz::failed(#condition, __FILE__, __LINE__, (detail)); \
    } while (0)

#pragma once

// What the redactor promises, stated for tests and fuzz targets: texts with secrets planted in every form
// the redactor hides, generated from a source of choices; a check of one output against its text; and a
// slow, plain rendering of the rules to compare any output with. Needs only the util library and Qt Core.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <random>

namespace wendar::test::redaction {

// Where a generated text's choices come from: a seeded generator in a property test, or the bytes of a
// fuzzer's input.
class Choices {
public:
    virtual ~Choices() = default;
    // A number in [0, n), n > 0.
    virtual std::size_t below(std::size_t n) = 0;
    bool oneIn(std::size_t n) { return below(n) == 0; }
};

class SeededChoices final : public Choices {
public:
    explicit SeededChoices(std::uint64_t seed) : m_random(seed) {}
    std::size_t below(std::size_t n) override;

private:
    std::mt19937_64 m_random;
};

// Each choice reads the next byte (two bytes for more than 256 options); an exhausted input answers 0.
class ByteChoices final : public Choices {
public:
    ByteChoices(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::size_t below(std::size_t n) override;

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct Case {
    QString text;
    QStringList secrets;    // passed to the redactor
    QStringList planted;    // each must be gone from the output
    QStringList keptLines;  // lines with nothing to hide: each must come back as a line of its own
    bool wholeTextKept = false;  // nothing to hide at all: the output is the text, cut to 1200 characters
};

// Lines with nothing to hide and lines that carry secrets, each secret in one of the forms the redactor
// hides (a known secret; a line naming a credential; a key-value pair; the Orv server's token; a bearer
// credential; a web address with a query or fragment), surrounded by what once let one through: the
// form's words repeated or in any letter case, blanks of every kind, a line feed wherever the form allows
// one, credential names, scheme words and other secrets in front of it, and known secrets that cut
// through all of it. The text stays short enough that its output is never cut.
Case plantedCase(Choices& choices);

// Text with nothing to hide: words, addresses without a query, the token prefix in upper case, blanks,
// line feeds, long enough that it is sometimes cut.
Case ordinaryCase(Choices& choices);

// Pieces of every rule thrown together without regard for the forms (names, signs, quotes, blanks, line
// feeds, scheme words, caseless look-alikes, lone surrogates), with some of its pieces as known secrets.
// For comparing the redactor with `reference`.
Case junkCase(Choices& choices);

// Empty when the output keeps the redactor's promise for the case, else what went wrong.
QString brokenPromise(const Case& c, const QString& output);

// The redactor's rules as written, applied the slow way: every rule's pattern matched from every position
// of the text, each match hidden; stretches that share a character become one replacement. The redactor
// must give the same output for every text.
QString reference(const QString& text, const QStringList& secrets);

}  // namespace wendar::test::redaction

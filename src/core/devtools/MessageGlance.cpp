/*
 * Decides, in one forward pass over the raw bytes, whether a DevTools message lies inside the JSON
 * subset the glance vouches for. Reader is a cursor over the bytes whose methods skip leading
 * whitespace, try one token or value and return false when the text leaves the subset. of() drives
 * it member by member over the top-level object, filling a MessageGlance as it goes. Any early
 * return yields a default glance, which is Kind::Unsure.
 */
#include "core/devtools/MessageGlance.h"

namespace wendar {

namespace {

constexpr int kMaxDepth = 64;
// Fifteen nines is 999,999,999,999,999, below 2^53 = 9,007,199,254,740,992, and far inside int64.
constexpr int kMaxDigits = 15;  // below 2^53: the parser keeps the same integer

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the subset of JSON the glance vouches for; every reader returns false as soon as the text
// leaves it (malformed, or merely outside the subset).
class Reader {
public:
    explicit Reader(const QByteArray& text) : m_p(text.constData()), m_end(text.constData() + text.size()) {}

    // Only the four whitespace characters JSON allows; the other readers call this first.
    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }
    bool eat(char c) {
        skipSpace();
        if (m_p == m_end || *m_p != c) return false;
        ++m_p;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return m_p == m_end;
    }
    qsizetype offset(const QByteArray& text) const { return m_p - text.constData(); }
    bool atObject() {
        skipSpace();
        return m_p < m_end && *m_p == '{';
    }
    bool atNumber() {
        skipSpace();
        return m_p < m_end && (*m_p == '-' || isDigit(*m_p));
    }

    // A string; `plain` tells whether it holds no escape, `text`/`size` where its characters are.
    bool string(bool* plain = nullptr, const char** text = nullptr, qsizetype* size = nullptr) {
        skipSpace();
        if (m_p == m_end || *m_p != '"') return false;
        const char* start = ++m_p;
        bool escaped = false;
        // Each byte must be printable ASCII 0x20 to 0x7e or a short escape; a control byte, DEL or
        // any UTF-8 byte fails, as does text ending before the closing quote.
        while (m_p < m_end) {
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                if (plain) *plain = !escaped;
                if (text) *text = start;
                if (size) *size = m_p - start;
                ++m_p;
                return true;
            }
            if (c == '\\') {
                // A backslash as the last byte leaves nothing to escape.
                if (++m_p == m_end) return false;
                switch (*m_p) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                default: return false;  // \u and anything else: the parser's business
                }
                escaped = true;
            } else if (c < 0x20 || c > 0x7e) {
                return false;
            }
            ++m_p;
        }
        return false;
    }

    // An integer without fraction, exponent or leading zeros, of at most kMaxDigits digits.
    bool integer(std::int64_t* value = nullptr) {
        skipSpace();
        const char* p = m_p;
        const bool negative = p < m_end && *p == '-';
        if (negative) ++p;
        const char* digits = p;
        if (p == m_end || !isDigit(*p)) return false;
        // A leading zero takes only that digit, so in "01" the next digit fails the check below;
        // "0" and "-0" pass with value 0.
        if (*p == '0')
            ++p;
        else
            while (p < m_end && isDigit(*p)) ++p;
        if (p - digits > kMaxDigits) return false;
        // The number must end here: a fraction or exponent is outside the subset, not a place to
        // stop early.
        if (p < m_end && (*p == '.' || *p == 'e' || *p == 'E' || isDigit(*p))) return false;
        if (value) {
            std::int64_t v = 0;
            // With at most 15 digits v stays below 10^15, so the sum cannot overflow.
            for (const char* d = digits; d < p; ++d) v = v * 10 + (*d - '0');
            *value = negative ? -v : v;
        }
        m_p = p;
        return true;
    }

    bool value(int depth) {
        skipSpace();
        if (m_p == m_end) return false;
        switch (*m_p) {
        case '{':
            // of() reads member values at depth 1 and each container passes depth + 1, so a
            // container at depth 63 is the 64th level counting the top-level object; one at 64 is
            // refused.
            if (depth >= kMaxDepth) return false;
            ++m_p;
            if (eat('}')) return true;
            for (;;) {
                // In {"a":1,} the loop continues after the comma and string() meets '}', so a
                // trailing comma is refused.
                if (!string() || !eat(':') || !value(depth + 1)) return false;
                if (eat(',')) continue;
                return eat('}');
            }
        case '[':
            if (depth >= kMaxDepth) return false;
            ++m_p;
            if (eat(']')) return true;
            for (;;) {
                if (!value(depth + 1)) return false;
                if (eat(',')) continue;
                return eat(']');
            }
        case '"': return string();
        case 't': return literal("true", 4);
        case 'f': return literal("false", 5);
        case 'n': return literal("null", 4);
        // Anything else, such as an unknown word, goes to integer(), which refuses it.
        default: return integer();
        }
    }

private:
    bool literal(const char* word, qsizetype size) {
        // Compares exact bytes only; a tail as in "truex" is refused by the caller's next
        // separator check.
        if (m_end - m_p < size) return false;
        for (qsizetype i = 0; i < size; ++i)
            if (m_p[i] != word[i]) return false;
        m_p += size;
        return true;
    }

    const char* m_p;
    const char* m_end;
};

}  // namespace

MessageGlance MessageGlance::of(const QByteArray& message) {
    Reader in(message);
    // Arrays, scalars and any text not starting with '{' are never vouched for.
    if (!in.eat('{')) return {};
    MessageGlance out;
    int ids = 0, errors = 0, results = 0;
    bool numbered = false;
    if (!in.eat('}')) {
        for (;;) {
            bool plain = false;
            const char* key = nullptr;
            qsizetype size = 0;
            // A key with escapes might spell "id": the parser reads it.
            if (!in.string(&plain, &key, &size) || !plain || !in.eat(':')) return {};
            const QByteArrayView name(key, size);
            if (name == "id") {
                // A repeated "id" makes the whole glance Unsure.
                if (++ids > 1) return {};
                // A string or other non-numeric id is still walked but leaves numbered false,
                // giving Object; a number outside the subset, such as 1.5, makes the glance
                // Unsure.
                if (in.atNumber()) {
                    if (!in.integer(&out.id)) return {};
                    numbered = true;
                } else if (!in.value(1)) {
                    return {};
                }
            } else if (name == "result") {
                if (++results > 1) return {};
                const bool object = in.atObject();
                // atObject() has already skipped whitespace, so start points at '{', and after
                // value() the cursor sits just past the matching '}': {"result":{}} gives start 10
                // and size 2. A non-object result leaves size 0.
                const qsizetype start = in.offset(message);
                if (!in.value(1)) return {};
                if (object) {
                    out.resultStart = start;
                    out.resultSize = in.offset(message) - start;
                }
            } else {
                // The && keeps other keys from counting; only a second "error" is refused.
                if (name == "error" && ++errors > 1) return {};
                if (!in.value(1)) return {};
            }
            if (in.eat(',')) continue;
            if (in.eat('}')) break;
            return {};
        }
    }
    // Any text after the closing brace other than whitespace makes it Unsure.
    if (!in.atEnd()) return {};
    // Kind and error are set only once the whole message has passed.
    out.kind = numbered ? Kind::Numbered : Kind::Object;
    out.error = errors > 0;
    return out;
}

}  // namespace wendar

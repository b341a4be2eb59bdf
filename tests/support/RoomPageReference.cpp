/*
 * Reads a room page's broadcast state by finding each script element, parsing its body and every
 * streamed push payload inside it as JSON, and walking the parsed values with Walker. Walker
 * descends into objects and arrays, and into strings that themselves hold JSON, whether
 * percent-encoded or behind a row prefix. It records in its live and offline flags whether any
 * object of the room carries status 2 or 4 beside a row id. referenceParse turns the two flags
 * into one observation: a definite state when exactly one is set, otherwise Unknown.
 */
#include "support/RoomPageReference.h"

#include "core/network/DouyinDetector.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringView>

#include <algorithm>
#include <iterator>
#include <optional>

namespace wendar::test {

namespace {

// Reason texts for the observation: the first when exactly one state was found, the second when
// none or both were.
const QString kDefinite = QStringLiteral("抖音当前房间明确状态");
const QString kUndecided = QStringLiteral("未取得当前房间的确定广播状态");

// Any character that is not a hexadecimal digit gives -1, which callers treat as "not hex".
int hexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lead bytes 80 to C1 and F5 upward are refused, and every continuation byte must be 10xxxxxx. For
// example E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
bool isValidUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs `extra` more bytes at indexes i+1 to i+extra, so i + extra must stay
        // below n.
        if (i + extra >= n) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = p[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Two-byte forms cannot be overlong because their lead byte starts at C2, so only three-
        // and four-byte forms and surrogates are checked here.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Strict percent-decoding: a "%" must be followed by two hexadecimal digits and the bytes must be UTF-8;
// otherwise there is no decoded text. A plus sign stays a plus sign.
std::optional<QString> percentDecoded(const QString& text) {
    // Text without "%" comes back as it is, skipping the UTF-8 round trip.
    if (!text.contains(QLatin1Char('%'))) return text;
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c != '%') {
            out.append(c);
            continue;
        }
        // A "%" or "%4" at the end has no room for two digits and gives no decoded text.
        if (i + 2 >= utf8.size()) return std::nullopt;
        const int hi = hexValue(static_cast<unsigned char>(utf8.at(i + 1)));
        const int lo = hexValue(static_cast<unsigned char>(utf8.at(i + 2)));
        // Non-hex digits such as "%zz" also give no decoded text, rather than keeping the percent
        // sign.
        if (hi < 0 || lo < 0) return std::nullopt;
        // Example: "%E6" appends the single byte 0xE6; a multi-byte character is rebuilt from
        // several escapes and checked as a whole below.
        out.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Escapes can produce bytes that are not UTF-8, such as a lone "%FF"; these give nothing
    // rather than replacement characters.
    if (!isValidUtf8(out)) return std::nullopt;
    return QString::fromUtf8(out);
}

// UTF-8 length above the limit, counted without converting.
bool utf8LongerThan(const QString& s, qint64 limit) {
    // Each UTF-16 unit encodes to at most 3 bytes, and a surrogate pair of two units to 4. So 100
    // units can never exceed a limit of 300, and the count is skipped.
    if (s.size() * 3 <= limit) return false;
    qint64 n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s.at(i).unicode();
        if (u < 0x80) n += 1;
        else if (u < 0x800) n += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < s.size() && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
            // A valid surrogate pair is one 4-byte code point; a lone surrogate falls to the
            // 3-byte case.
            n += 4;
            ++i;
        } else n += 3;
        // Stops as soon as the limit is passed, so a huge string is not counted to its end.
        if (n > limit) return true;
    }
    return false;
}

// One row prefix "^[0-9a-fA-F]+:(?=[\[{])" removed from the start, when present.
QStringView withoutRowPrefix(QStringView text) {
    // Example: "1a:[1]" stops i at 2, finds ":" then "[", and returns "[1]"; "1a:x" and ":[1]"
    // come back unchanged.
    qsizetype i = 0;
    while (i < text.size() && hexValue(text.at(i).unicode()) >= 0) ++i;
    // The colon must be followed by at least one character.
    if (i == 0 || i + 1 >= text.size() || text.at(i) != QLatin1Char(':')) return text;
    const QChar next = text.at(i + 1);
    if (next != QLatin1Char('[') && next != QLatin1Char('{')) return text;
    return text.mid(i + 1);
}

// A JSON document whose top level is an object or an array, parsed strictly.
std::optional<QJsonValue> parseDocument(QStringView text) {
    // Only an object or an array may stand at the top: skip the parser for anything else.
    qsizetype i = 0;
    while (i < text.size() && (text.at(i) == u' ' || text.at(i) == u'\t' || text.at(i) == u'\n' || text.at(i) == u'\r'))
        ++i;
    // Empty text, whitespace only, and scripts that start with code end here without making a
    // UTF-8 copy.
    if (i == text.size() || (text.at(i) != u'{' && text.at(i) != u'[')) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Any syntax error, including text left after the value, rejects the whole document.
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    if (doc.isObject()) return QJsonValue(doc.object());
    if (doc.isArray()) return QJsonValue(doc.array());
    return std::nullopt;
}

// Carries the room id and the two flags across every document of a page. Walks only ever set the
// flags and never clear them, so one Walker covers the whole page. `matching` tells whether the
// nearest enclosing "web_rid" or "webRid" named this room.
class Walker {
public:
    explicit Walker(QString room) : m_room(std::move(room)) {}

    void walk(const QJsonValue& value, bool matching, int depth) {
        // Beyond DouyinDetector::kDeepestLevel, a value and everything under it are ignored. Each
        // array item, each object member and each JSON document nested in a string counts one
        // level deeper.
        if (depth > DouyinDetector::kDeepestLevel) return;
        switch (value.type()) {
        case QJsonValue::Object: walkObject(value.toObject(), matching, depth); break;
        case QJsonValue::Array: {
            const QJsonArray array = value.toArray();
            for (const QJsonValue& item : array) walk(item, matching, depth + 1);
            break;
        }
        case QJsonValue::String: walkString(value.toString(), matching, depth); break;
        // Numbers, booleans and null carry nothing to walk on their own; a status is read by its
        // enclosing object.
        default: break;
        }
    }

    void walkDocument(QStringView text) {
        // Every top-level document starts with matching false, so the room is recognised only
        // beneath its own id.
        if (const auto doc = parseDocument(text)) walk(*doc, false, 0);
    }

    // Set when any object of this room shows status 2 (live) or 4 (offline); both may end up set.
    bool live = false;
    bool offline = false;

private:
    void walkObject(const QJsonObject& object, bool matching, int depth) {
        static const QString kWebRid = QStringLiteral("web_rid");
        static const QString kWebRidCamel = QStringLiteral("webRid");
        static const QString kStatus = QStringLiteral("status");
        static const QString kRowIds[] = {QStringLiteral("id_str"), QStringLiteral("roomId"),
                                          QStringLiteral("room_id")};
        static const QString kSkipped[] = {QStringLiteral("recommend_rooms"), QStringLiteral("recommendRoomList"),
                                           QStringLiteral("recommend"), QStringLiteral("related_rooms")};

        QJsonValue rid = object.value(kWebRid);
        if (!rid.isString()) rid = object.value(kWebRidCamel);
        // A room id overrides the inherited flag both ways: another room's id inside this room's
        // subtree turns matching off, and this room's id turns it on. "web_rid" wins over "webRid"
        // when both are strings.
        if (rid.isString()) matching = rid.toString() == m_room;

        if (matching) {
            const QJsonValue status = object.value(kStatus);
            const bool hasRowId = object.contains(kRowIds[0]) || object.contains(kRowIds[1]) ||
                                  object.contains(kRowIds[2]);
            // The status must be a JSON number and share its object with one of the row ids.
            // "status":"2", or a status with no "id_str", "roomId" or "room_id", counts for
            // nothing.
            if (status.isDouble() && hasRowId) {
                const double s = status.toDouble();
                // Other numbers, such as 0 or 3, set neither flag.
                if (s == 2) live = true;
                else if (s == 4) offline = true;
            }
        }
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QString key = it.key();
            // Members under these keys are skipped with everything beneath them, even when they
            // name this room.
            if (std::find(std::begin(kSkipped), std::end(kSkipped), key) != std::end(kSkipped)) continue;
            walk(it.value(), matching, depth + 1);
        }
    }

    void walkString(const QString& text, bool matching, int depth) {
        // Over-long strings are neither decoded nor parsed, whatever they hold.
        if (utf8LongerThan(text, DouyinDetector::kStringMaxBytes)) return;
        const std::optional<QString> decoded = percentDecoded(text);
        // When percent-decoding fails the raw text is used, so plain JSON holding a literal "%" is
        // still parsed.
        const QString& plain = decoded ? *decoded : text;
        // JSON found in a string is walked with the inherited flag, so state encoded under this
        // room's object still counts.
        if (const auto doc = parseDocument(withoutRowPrefix(plain))) walk(*doc, matching, depth + 1);
    }

    QString m_room;
};

// ICU's word characters: letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWordCharacter(char32_t cp) {
    // ZWNJ and ZWJ are format characters outside these categories, so they are taken first.
    if (cp == 0x200C || cp == 0x200D) return true;
    switch (QChar::category(cp)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_Letter:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Punctuation_Connector: return true;
    default: return false;
    }
}

// Case-insensitive comparison of `page` at `at` with a lower-case ASCII word; "ſ" (U+017F) folds to "s".
bool matchesFolded(QStringView page, qsizetype at, QLatin1StringView word) {
    // A word that would run past the page's end never matches.
    if (at + word.size() > page.size()) return false;
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = page.at(at + k).unicode();
        const char w = word.at(k).toLatin1();
        if (c == static_cast<char16_t>(w)) continue;
        if (w >= 'a' && w <= 'z' && c == static_cast<char16_t>(w - 'a' + 'A')) continue;
        if (w == 's' && c == 0x017F) continue;
        return false;
    }
    return true;
}

// The next "<script" followed by a non-word character or the end, from `from`; -1 when none.
qsizetype findScriptStart(QStringView page, qsizetype from) {
    static constexpr QLatin1StringView kScript("script");
    for (qsizetype i = page.indexOf(u'<', from); i >= 0; i = page.indexOf(u'<', i + 1)) {
        // A "<" not followed by "script", in any letter case, moves on to the next "<".
        if (!matchesFolded(page, i + 1, kScript)) continue;
        const qsizetype after = i + 1 + kScript.size();
        // "<script" at the very end counts as a start; the caller then finds no ">" and stops.
        if (after >= page.size()) return i;
        // A following character outside the BMP is judged by its full code point.
        char32_t cp = page.at(after).unicode();
        if (QChar::isHighSurrogate(cp) && after + 1 < page.size() && page.at(after + 1).isLowSurrogate())
            cp = QChar::surrogateToUcs4(page.at(after), page.at(after + 1));
        // So "<script>" and "<SCRIPT nonce=...>" are starts, while "<scripts>" and "<script_x" are
        // not.
        if (!isWordCharacter(cp)) return i;
    }
    return -1;
}

// The next case-insensitive "</script>" from `from`; -1 when none.
qsizetype findScriptEnd(QStringView page, qsizetype from) {
    static constexpr QLatin1StringView kClose("</script>");
    // Letters may differ in case, but nothing may stand between "script" and ">", so "</script >"
    // is not an end.
    for (qsizetype i = page.indexOf(u'<', from); i >= 0; i = page.indexOf(u'<', i + 1))
        if (matchesFolded(page, i, kClose)) return i;
    return -1;
}

// The index of the bracket that closes the value starting at `from`, or -1.
qsizetype findValueEnd(QStringView text, qsizetype from) {
    const char16_t* const data = text.utf16();
    const qsizetype size = text.size();
    qsizetype depth = 0;
    // Characters before the first bracket are passed over; depth counts opening "[" and "{" minus
    // closing ones without checking that they pair.
    for (qsizetype i = from; i < size; ++i) {
        switch (data[i]) {
        // Brackets inside strings are ignored: for [1,"a]"] the "]" in the string is skipped and
        // the last "]" is returned.
        case u'"':
            // Inside a string: a backslash escapes the next character, a quote ends it.
            for (++i; i < size && data[i] != u'"'; ++i)
                if (data[i] == u'\\') ++i;
            // An unterminated string means there is no end.
            if (i >= size) return -1;
            break;
        case u'[':
        case u'{': ++depth; break;
        case u']':
        case u'}':
            // Returns at the first bracket that brings depth back to zero, so text after the value
            // is never read.
            if (--depth == 0) return i;
            break;
        default: break;
        }
    }
    return -1;
}

void readScript(Walker& walker, QStringView script) {
    // A plain JSON script parses here as a whole; a push script starts with code and is rejected
    // by parseDocument at once.
    walker.walkDocument(script);
    static const QString kMarkers[] = {QStringLiteral("self.__pace_f.push("), QStringLiteral("self.__next_f.push(")};
    for (const QString& marker : kMarkers) {
        qsizetype from = 0;
        while (true) {
            const qsizetype at = script.indexOf(marker, from);
            if (at < 0) break;
            const qsizetype start = at + marker.size();
            // The argument runs from just after "(" to its closing bracket; the ")" is left out.
            const qsizetype end = findValueEnd(script, start);
            // An unclosed argument ends the search for this marker, so the rest of the script is
            // scanned once, not once per later marker.
            if (end < 0) break;
            walker.walkDocument(script.mid(start, end - start + 1));
            // Searching resumes after the value, so markers quoted inside a payload already read
            // are not read again.
            from = end + 1;
        }
    }
}

}  // namespace

BroadcastObservation referenceParse(const QString& page, const QString& room, double at) {
    Walker walker(room);
    const QStringView view(page);
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findScriptStart(view, from);
        if (start < 0) break;
        // 7 is the length of "<script", so the search for the tag's ">" starts after the name; a
        // ">" inside an attribute value also ends the tag here.
        const qsizetype open = view.indexOf(u'>', start + 7);
        if (open < 0) break;  // no later start can find a ">" either
        const qsizetype close = findScriptEnd(view, open + 1);
        if (close < 0) break;  // nor a "</script>"
        // The body is trimmed of surrounding whitespace before it is read.
        readScript(walker, view.mid(open + 1, close - open - 1).trimmed());
        // 9 is the length of "</script>", so the next search starts after the closing tag.
        from = close + 9;
    }
    // Example: a page reporting the room both live and offline sets both flags, and a page without
    // the room sets neither; both give Unknown.
    if (walker.live != walker.offline)
        return BroadcastObservation(walker.live ? BroadcastState::Live : BroadcastState::Offline, kDefinite, at);
    return BroadcastObservation(BroadcastState::Unknown, kUndecided, at);
}

}  // namespace wendar::test

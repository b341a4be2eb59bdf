#include "core/network/DouyinDetector.h"

#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "util/Text.h"

#include <QStringView>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendar {

const QString DouyinDetector::kUserAgent = QStringLiteral(
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/148.0.0.0 Safari/537.36");

namespace {

const QString kBadRoom = QStringLiteral("请填写抖音直播间数字房间号或完整直播链接");
const QString kDefinite = QStringLiteral("抖音当前房间明确状态");
const QString kUndecided = QStringLiteral("未取得当前房间的确定广播状态");
const QString kUnavailable = QStringLiteral("抖音状态检测暂不可用");

bool isRoomId(const QString& text) {
    static const QRegularExpression re =
        text::wholeText(QStringLiteral("\\d{5,25}"), QRegularExpression::UseUnicodePropertiesOption);
    return text::fullMatch(re, text);
}

int hexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        if (i + extra >= n) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = p[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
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
        if (i + 2 >= utf8.size()) return std::nullopt;
        const int hi = hexValue(static_cast<unsigned char>(utf8.at(i + 1)));
        const int lo = hexValue(static_cast<unsigned char>(utf8.at(i + 2)));
        if (hi < 0 || lo < 0) return std::nullopt;
        out.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return QString::fromUtf8(out);
}

// UTF-8 length above the limit, counted without converting.
bool utf8LongerThan(QStringView s, qint64 limit) {
    if (s.size() * 3 <= limit) return false;
    qint64 n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s.at(i).unicode();
        if (u < 0x80) n += 1;
        else if (u < 0x800) n += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < s.size() && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
            n += 4;
            ++i;
        } else n += 3;
        if (n > limit) return true;
    }
    return false;
}

// One row prefix "^[0-9a-fA-F]+:(?=[\[{])" removed from the start, when present.
QStringView withoutRowPrefix(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && hexValue(text.at(i).unicode()) >= 0) ++i;
    if (i == 0 || i + 1 >= text.size() || text.at(i) != QLatin1Char(':')) return text;
    const QChar next = text.at(i + 1);
    if (next != QLatin1Char('[') && next != QLatin1Char('{')) return text;
    return text.mid(i + 1);
}

// What the walk finds below a value, for both ways of reaching it: bits 0 and 1 are "live" and "offline"
// when the value is reached with matching off, bits 2 and 3 the same with matching on. An object that
// names a room decides matching for its own subtree, so its members are read before it is known.
using Found = unsigned;
constexpr Found kLive = 1;
constexpr Found kOffline = 2;

Found whenMatching(Found found, bool matching) { return (found >> (matching ? 2 : 0)) & 3; }

constexpr int kNestingLimit = 1024;

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isSurrogate(char16_t c) { return (c & 0xF800) == 0xD800; }

// A surrogate pair starts at `at` (the caller knows *at is a surrogate).
bool pairAt(const char16_t* at, const char16_t* end) {
    return QChar::isHighSurrogate(at[0]) && at + 1 < end && QChar::isLowSurrogate(at[1]);
}

// The keys the walk looks at.
enum class Key { Other, WebRid, WebRidCamel, Status, RowId, Skipped };

Key keyOf(QStringView key) {
    static constexpr std::pair<std::u16string_view, Key> kKeys[] = {
        {u"web_rid", Key::WebRid},          {u"webRid", Key::WebRidCamel},
        {u"status", Key::Status},           {u"id_str", Key::RowId},
        {u"roomId", Key::RowId},            {u"room_id", Key::RowId},
        {u"recommend_rooms", Key::Skipped}, {u"recommendRoomList", Key::Skipped},
        {u"recommend", Key::Skipped},       {u"related_rooms", Key::Skipped},
    };
    const std::u16string_view text(key.utf16(), static_cast<std::size_t>(key.size()));
    if (text.size() < 6 || text.size() > 17) return Key::Other;
    for (const auto& [name, kind] : kKeys)
        if (name == text) return kind;
    return Key::Other;
}

// The JSON documents of one page, parsed and walked in one pass.
//
// A text is read as QJsonDocument::fromJson reads its UTF-8 (QString::toUtf8 writes "?" for an unpaired
// surrogate), and only texts that fromJson accepts count: blanks are space, tab, line feed and carriage
// return; at most 1024 nested containers; an unknown escape stands for its own character (a backslash
// before a non-ASCII character is an error); control characters may stand in strings; a number is what
// the scan below takes (so "1.", ".5" and "-.5" are numbers) and must convert, as a whole, to a 64-bit
// integer or to a finite double without underflow; of members with equal keys only the last one exists.
// Everything that counts comes out as the walk over the parsed document would find it; members under a
// skipped key and values below the deepest level are only checked, not walked.
class PageReader {
public:
    explicit PageReader(const QString& room) : m_room(room) {}

    // Reads `text` when it is a document and adds what the walk finds in it, with matching off.
    void readDocument(QStringView text) { m_found |= whenMatching(document(text, 0, 0), false); }

    // The same for the document that starts `text`; gives the index of its closing bracket, or -1 when
    // no document starts the text.
    qsizetype readLeadingDocument(QStringView text) {
        qsizetype length = 0;
        const std::optional<Found> found = leadingDocument(text, 0, 0, length);
        if (!found) return -1;
        m_found |= whenMatching(*found, false);
        return length - 1;
    }

    bool live() const { return m_found & kLive; }
    bool offline() const { return m_found & kOffline; }

private:
    // One member of an object being read: its key as it stands in the text, and what its value holds.
    struct Member {
        const char16_t* key;
        qsizetype size;
        bool plainKey;  // no escape and no unpaired surrogate: the raw text is the key
        Found found;
    };

    // Room for decoded texts. It only grows, so one buffer serves every string of a level.
    class Buffer {
    public:
        char16_t* reserve(qsizetype size) {
            if (size > static_cast<qsizetype>(m_data.size()))
                m_data.resize(std::max<std::size_t>(static_cast<std::size_t>(size), 2 * m_data.size()));
            return m_data.data();
        }
        // The text from the start of the buffer to `end`.
        QStringView view(const char16_t* end) const { return QStringView(m_data.data(), end - m_data.data()); }

    private:
        std::vector<char16_t> m_data;
    };

    // Buffers for the texts of one level of documents-in-strings.
    struct Scratch {
        Buffer key;
        Buffer text;
    };

    // What the object that holds a value learns about it besides what the walk finds.
    struct Facts {
        bool wantsRoomName = false;  // whether a string is this room's id ("web_rid", "webRid")
        bool isString = false;
        bool isThisRoom = false;
        bool isNumber = false;
        Found status = 0;
    };

    class Document;

    Found document(QStringView text, int depth, std::size_t level);
    std::optional<Found> leadingDocument(QStringView text, int depth, std::size_t level, qsizetype& length);
    Found stringValue(QStringView text, bool percent, int depth, std::size_t level);
    Scratch& scratch(std::size_t level) {
        while (m_scratch.size() <= level) m_scratch.push_back(std::make_unique<Scratch>());
        return *m_scratch[level];
    }

    const QString& m_room;
    Found m_found = 0;
    std::vector<Member> m_members;
    std::vector<std::unique_ptr<Scratch>> m_scratch;
};

// One document: a recursive descent over its text that follows fromJson step by step.
class PageReader::Document {
public:
    Document(PageReader& reader, QStringView text, std::size_t level)
        : m_reader(reader), m_scratch(reader.scratch(level)), m_begin(text.utf16()), m_at(m_begin),
          m_end(m_begin + text.size()), m_level(level) {}

    // What the walk finds in the document at the start of the text (after blanks), read at `depth`;
    // nothing when no document starts the text. Stops after the document.
    std::optional<Found> read(int depth) {
        const char16_t open = token();
        Found found = 0;
        const bool walked = depth <= DouyinDetector::kDeepestLevel;
        if (open == u'{') {
            if (!object(depth, walked, found)) return std::nullopt;
        } else if (open == u'[') {
            if (!array(depth, walked, found)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        return found;
    }

    // The length of the text read.
    qsizetype length() const { return m_at - m_begin; }

private:
    void skipBlanks() {
        while (m_at != m_end && isBlank(*m_at)) ++m_at;
    }

    // The next structural character after blanks, taken; 0 for anything else (also taken) or the end.
    char16_t token() {
        skipBlanks();
        if (m_at == m_end) return 0;
        const char16_t c = *m_at++;
        switch (c) {
        case u'[':
        case u'{':
        case u':':
        case u',':
        case u']':
        case u'}':
        case u'"': return c;
        default: return 0;
        }
    }

    // A value at `depth`; `walked` when the walk reaches it. Adds what the walk finds in it to `found`.
    bool value(int depth, bool walked, Found& found, Facts& facts) {
        switch (*m_at++) {
        case u'{': return object(depth, walked, found);
        case u'[': return array(depth, walked, found);
        case u'"': return stringValue(depth, walked, found, facts);
        case u'n': return literal(u"ull");
        case u't': return literal(u"rue");
        case u'f': return literal(u"alse");
        case u',':
        case u'}':
        case u']': return false;
        default: --m_at; return number(facts);
        }
    }

    bool literal(std::u16string_view rest) {
        if (m_end - m_at <= static_cast<qsizetype>(rest.size())) return false;
        if (std::u16string_view(m_at, rest.size()) != rest) return false;
        m_at += rest.size();
        return true;
    }

    bool object(int depth, bool walked, Found& found) {
        if (++m_nesting > kNestingLimit) return false;
        std::vector<Member>& members = m_reader.m_members;
        const std::size_t first = members.size();
        enum class Name { None, Other, This };
        Name webRid = Name::None;
        Name webRidCamel = Name::None;
        Found status = 0;
        bool rowId = false;
        bool anyFound = false;
        const bool membersWalked = walked && depth < DouyinDetector::kDeepestLevel;

        char16_t next = token();
        while (next == u'"') {
            const char16_t* const keyStart = m_at;
            StringText key;
            if (!string(walked ? &key : nullptr, m_scratch.key)) return false;
            const qsizetype keySize = m_at - 1 - keyStart;
            if (token() != u':') return false;
            skipBlanks();
            if (m_at == m_end) return false;

            const Key kind = walked ? keyOf(key.value) : Key::Other;
            Facts facts;
            facts.wantsRoomName = kind == Key::WebRid || kind == Key::WebRidCamel;
            Found below = 0;
            if (!value(depth + 1, membersWalked && kind != Key::Skipped, below, facts)) return false;
            if (walked) {
                const Name name = !facts.isString ? Name::None : facts.isThisRoom ? Name::This : Name::Other;
                if (kind == Key::WebRid) webRid = name;
                if (kind == Key::WebRidCamel) webRidCamel = name;
                if (kind == Key::Status) status = facts.isNumber ? facts.status : 0;
                if (kind == Key::RowId) rowId = true;
                if (kind != Key::Skipped) members.push_back(Member{keyStart, keySize, key.raw, below});
                anyFound = anyFound || below != 0;
            }

            next = token();
            if (next != u',') break;
            next = token();
            if (next == u'}') return false;
        }
        if (next != u'}') return false;
        --m_nesting;
        if (!walked) return true;

        const Found below = anyFound ? lastOfEachKey(first) : 0;
        members.resize(first);
        // A string "web_rid" names the object's room, else a string "webRid".
        const Name name = webRid != Name::None ? webRid : webRidCamel;
        for (const bool matching : {false, true}) {
            const bool here = name == Name::None ? matching : name == Name::This;
            Found mine = whenMatching(below, here);
            if (here && rowId) mine |= status;
            found |= mine << (matching ? 2 : 0);
        }
        return true;
    }

    // What the walk finds below the members from `first` on, counting only the last member of each key.
    Found lastOfEachKey(std::size_t first) {
        const std::vector<Member>& members = m_reader.m_members;
        const std::size_t count = members.size() - first;
        Found found = 0;
        if (count <= 64) {
            for (std::size_t i = first; i < members.size(); ++i) {
                if (!members[i].found || (found | members[i].found) == found) continue;
                bool last = true;
                for (std::size_t j = i + 1; j < members.size() && last; ++j) last = !sameKey(members[i], members[j]);
                if (last) found |= members[i].found;
            }
            return found;
        }
        // Many members: one pass from the end over the keys seen so far.
        std::unordered_set<std::u16string> seen;
        seen.reserve(count);
        for (std::size_t i = members.size(); i-- > first;) {
            const bool last = seen.insert(keyText(members[i])).second;
            if (last) found |= members[i].found;
        }
        return found;
    }

    bool sameKey(const Member& a, const Member& b) const {
        if (a.plainKey && b.plainKey)
            return std::u16string_view(a.key, a.size) == std::u16string_view(b.key, b.size);
        return keyText(a) == keyText(b);
    }

    // A key as the parser holds it: its raw text read again as a string (the closing quote follows it).
    std::u16string keyText(const Member& member) const {
        Buffer text;
        Document again(m_reader, QStringView(member.key, member.size + 1), m_level);
        StringText key;
        again.string(&key, text);
        return std::u16string(key.value.utf16(), key.value.utf16() + key.value.size());
    }

    bool array(int depth, bool walked, Found& found) {
        if (++m_nesting > kNestingLimit) return false;
        skipBlanks();
        if (m_at == m_end) return false;
        const bool itemsWalked = walked && depth < DouyinDetector::kDeepestLevel;
        if (*m_at == u']') {
            ++m_at;
        } else {
            while (true) {
                skipBlanks();
                if (m_at == m_end) return false;
                Facts facts;
                if (!value(depth + 1, itemsWalked, found, facts)) return false;
                const char16_t next = token();
                if (next == u']') break;
                if (next != u',') return false;
            }
        }
        --m_nesting;
        return true;
    }

    bool stringValue(int depth, bool walked, Found& found, Facts& facts) {
        const bool wanted = facts.wantsRoomName;
        // A string at the deepest level is walked, but the document in it would lie below.
        const bool read = walked && depth < DouyinDetector::kDeepestLevel;
        StringText text;
        if (!string(wanted || read ? &text : nullptr, m_scratch.text)) return false;
        facts.isString = true;
        if (wanted) facts.isThisRoom = text.value == m_reader.m_room;
        if (read) found |= m_reader.stringValue(text.value, text.percent, depth, m_level);
        return true;
    }

    // The value of a string as the parser holds it.
    struct StringText {
        QStringView value;
        bool raw = true;       // the text between the quotes is the value: no escape, no unpaired surrogate
        bool percent = false;  // the value holds a "%"
    };

    // A string after its opening quote. With `text`, gives its value: the raw text when it can, else
    // decoded into `buffer`.
    bool string(StringText* text, Buffer& buffer) {
        return text ? string<true>(text, buffer) : string<false>(nullptr, buffer);
    }

    template <bool decode>
    bool string(StringText* text, Buffer& buffer) {
        const char16_t* const start = m_at;
        bool percent = false;
        // Plain text first; most strings have no escape.
        for (;; ++m_at) {
            if (m_at == m_end) return false;
            const char16_t c = *m_at;
            if (c > u'\\' && c < 0xD800) continue;
            if (c == u'"') {
                if constexpr (decode) *text = StringText{QStringView(start, m_at - start), true, percent};
                ++m_at;
                return true;
            }
            if (c == u'%') percent = true;
            if (c == u'\\') break;
            if (isSurrogate(c)) {
                if (!pairAt(m_at, m_end)) break;
                ++m_at;
            }
        }
        // Decoded from here on. The value is never longer than the text left, so the buffer takes it
        // without further checks.
        char16_t* out = nullptr;
        if constexpr (decode) out = std::copy(start, m_at, buffer.reserve(m_end - start));
        for (;;) {
            if (m_at == m_end) return false;
            char16_t c = *m_at;
            if (c > u'\\' && c < 0xD800) {
                ++m_at;
            } else if (c == u'"') {
                break;
            } else if (c == u'\\') {
                if (!escape(c)) return false;
            } else if (!isSurrogate(c)) {
                ++m_at;
            } else if (pairAt(m_at, m_end)) {
                if constexpr (decode) *out++ = c;
                c = *++m_at;
                ++m_at;
            } else {
                c = u'?';  // an unpaired surrogate is a "?" in UTF-8
                ++m_at;
            }
            if (c == u'%') percent = true;
            if constexpr (decode) *out++ = c;
        }
        if constexpr (decode) *text = StringText{buffer.view(out), false, percent};
        ++m_at;
        return true;
    }

    // An escape from its backslash: "\u" and four hexadecimal digits, one of "bfnrt", or any other ASCII
    // character standing for itself (an unpaired surrogate is a "?" in UTF-8, so it counts as one).
    bool escape(char16_t& decoded) {
        if (++m_at == m_end) return false;
        const char16_t c = *m_at++;
        switch (c) {
        case u'b': decoded = u'\b'; return true;
        case u'f': decoded = u'\f'; return true;
        case u'n': decoded = u'\n'; return true;
        case u'r': decoded = u'\r'; return true;
        case u't': decoded = u'\t'; return true;
        case u'u': {
            if (m_end - m_at < 4) return false;
            int code = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexValue(*m_at++);
                if (digit < 0) return false;
                code = code << 4 | digit;
            }
            decoded = static_cast<char16_t>(code);
            return true;
        }
        default:
            if (c < 0x80) {
                decoded = c;
                return true;
            }
            if (isSurrogate(c) && !pairAt(m_at - 1, m_end)) {
                decoded = u'?';
                return true;
            }
            return false;
        }
    }

    // A number as fromJson scans it: sign, "0" or digits, "." and digits, exponent; it must not end
    // the text, and the text scanned must convert.
    bool number(Facts& facts) {
        const char16_t* const start = m_at;
        bool integral = true;
        if (m_at != m_end && *m_at == u'-') ++m_at;
        if (m_at != m_end && *m_at == u'0') {
            ++m_at;
        } else {
            while (m_at != m_end && isDigit(*m_at)) ++m_at;
        }
        const char16_t* const whole = m_at;
        if (m_at != m_end && *m_at == u'.') {
            ++m_at;
            while (m_at != m_end && isDigit(*m_at)) {
                integral = integral && *m_at == u'0';
                ++m_at;
            }
        }
        if (m_at != m_end && (*m_at == u'e' || *m_at == u'E')) {
            integral = false;
            ++m_at;
            if (m_at != m_end && (*m_at == u'-' || *m_at == u'+')) ++m_at;
            while (m_at != m_end && isDigit(*m_at)) ++m_at;
        }
        if (m_at == m_end) return false;

        // Digits alone, few enough for a 64-bit integer.
        const qsizetype digits = whole - start - (*start == u'-' ? 1 : 0);
        if (m_at == whole && digits > 0 && digits <= 18) {
            facts.isNumber = true;
            if (whole - start == 1 && *start == u'2') facts.status = kLive;
            if (whole - start == 1 && *start == u'4') facts.status = kOffline;
            return true;
        }
        QByteArray text(m_at - start, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) text[i] = static_cast<char>(start[i]);
        bool ok = false;
        double value = 0;
        if (integral) value = static_cast<double>(text.toLongLong(&ok));
        if (!ok) value = text.toDouble(&ok);
        if (!ok) return false;
        facts.isNumber = true;
        if (value == 2) facts.status = kLive;
        if (value == 4) facts.status = kOffline;
        return true;
    }

    PageReader& m_reader;
    Scratch& m_scratch;
    const char16_t* const m_begin;
    const char16_t* m_at;
    const char16_t* const m_end;
    const std::size_t m_level;
    int m_nesting = 0;
};

// What the walk finds in `text` read as a document at `depth`; the document must start with "{" or "[".
Found PageReader::document(QStringView text, int depth, std::size_t level) {
    qsizetype length = 0;
    const std::optional<Found> found = leadingDocument(text, depth, level, length);
    if (!found) return 0;
    while (length < text.size() && isBlank(text.at(length).unicode())) ++length;
    return length == text.size() ? *found : 0;
}

// What the walk finds in the document that starts `text` (after blanks), read at `depth`, and the
// length of the text up to the document's end.
std::optional<Found> PageReader::leadingDocument(QStringView text, int depth, std::size_t level, qsizetype& length) {
    qsizetype i = 0;
    while (i < text.size() && isBlank(text.at(i).unicode())) ++i;
    if (i == text.size() || (text.at(i) != u'{' && text.at(i) != u'[')) return std::nullopt;
    const std::size_t members = m_members.size();
    Document document(*this, text, level);
    const std::optional<Found> found = document.read(depth);
    m_members.resize(members);  // a text that is not a document stops in the middle of an object
    if (found) length = document.length();
    return found;
}

// What the walk finds in a string value at `depth` of a document of `level`: the document it holds, once
// percent-decoded when it can be and without one row prefix.
Found PageReader::stringValue(QStringView text, bool percent, int depth, std::size_t level) {
    if (utf8LongerThan(text, DouyinDetector::kStringMaxBytes)) return 0;
    QString decoded;
    if (percent) {
        if (std::optional<QString> plain = percentDecoded(text.toString())) {
            decoded = std::move(*plain);
            text = decoded;
        }
    }
    return document(withoutRowPrefix(text), depth + 1, level + 1);
}

// ICU's word characters: letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWordCharacter(char32_t cp) {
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
        if (!matchesFolded(page, i + 1, kScript)) continue;
        const qsizetype after = i + 1 + kScript.size();
        if (after >= page.size()) return i;
        char32_t cp = page.at(after).unicode();
        if (QChar::isHighSurrogate(cp) && after + 1 < page.size() && page.at(after + 1).isLowSurrogate())
            cp = QChar::surrogateToUcs4(page.at(after), page.at(after + 1));
        if (!isWordCharacter(cp)) return i;
    }
    return -1;
}

// The next case-insensitive "</script>" from `from`; -1 when none.
qsizetype findScriptEnd(QStringView page, qsizetype from) {
    static constexpr QLatin1StringView kClose("</script>");
    for (qsizetype i = page.indexOf(u'<', from); i >= 0; i = page.indexOf(u'<', i + 1))
        if (matchesFolded(page, i, kClose)) return i;
    return -1;
}

// The index of the bracket that closes the value starting at `from`, or -1.
qsizetype findValueEnd(QStringView text, qsizetype from) {
    const char16_t* const data = text.utf16();
    const qsizetype size = text.size();
    qsizetype depth = 0;
    for (qsizetype i = from; i < size; ++i) {
        switch (data[i]) {
        case u'"':
            // Inside a string: a backslash escapes the next character, a quote ends it.
            for (++i; i < size && data[i] != u'"'; ++i)
                if (data[i] == u'\\') ++i;
            if (i >= size) return -1;
            break;
        case u'[':
        case u'{': ++depth; break;
        case u']':
        case u'}':
            if (--depth == 0) return i;
            break;
        default: break;
        }
    }
    return -1;
}

// The first `marker` in `text` from `from`, or -1. A marker ends with "(", which is rare in the JSON
// around it, so only the text before each "(" is compared with the marker.
qsizetype findMarker(QStringView text, QStringView marker, qsizetype from) {
    const qsizetype last = marker.size() - 1;
    for (qsizetype i = text.indexOf(u'(', from + last); i >= 0; i = text.indexOf(u'(', i + 1))
        if (text.sliced(i - last, marker.size()) == marker) return i - last;
    return -1;
}

void readScript(PageReader& reader, QStringView script) {
    reader.readDocument(script);
    static constexpr QStringView kMarkers[] = {u"self.__pace_f.push(", u"self.__next_f.push("};
    for (const QStringView marker : kMarkers) {
        qsizetype from = 0;
        while (true) {
            const qsizetype at = findMarker(script, marker, from);
            if (at < 0) break;
            // A payload that is a document ends at its closing bracket, where the bracket scan would stop
            // as well; a payload that is not one is read to nothing, and the scan tells where it ends.
            const qsizetype start = at + marker.size();
            qsizetype end = reader.readLeadingDocument(script.sliced(start));
            if (end >= 0) {
                end += start;
            } else {
                end = findValueEnd(script, start);
                if (end < 0) break;
            }
            from = end + 1;
        }
    }
}

BroadcastObservation unavailable(const Clock* clock) {
    return BroadcastObservation(BroadcastState::Unknown, kUnavailable, clock->now());
}

// The room id of a link to a room under `prefix` ("<scheme>://<authority>/"), judged on the link's raw
// text: the prefix's scheme and authority exactly (so no user, password or other port), no query or
// fragment, and the path, percent-decoded and without a trailing slash, the prefix's path followed by the
// id.
std::optional<QString> roomInLink(const QString& link, const QString& prefix) {
    const qsizetype authority = prefix.indexOf(QStringLiteral("://"));
    const qsizetype pathStart = authority < 0 ? -1 : prefix.indexOf(QLatin1Char('/'), authority + 3);
    if (authority <= 0 || pathStart < 0) return std::nullopt;
    const QString origin = prefix.left(pathStart);
    if (!link.startsWith(origin)) return std::nullopt;
    const QString rest = link.mid(origin.size());
    if (!rest.startsWith(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#')))
        return std::nullopt;
    std::optional<QString> path = percentDecoded(rest);
    if (!path) return std::nullopt;
    if (path->size() > 1 && path->endsWith(QLatin1Char('/'))) path->chop(1);
    const QString prefixPath = prefix.mid(pathStart);
    if (!path->startsWith(prefixPath)) return std::nullopt;
    const QString id = path->mid(prefixPath.size());
    if (!isRoomId(id)) return std::nullopt;
    return id;
}

}  // namespace

QString DouyinDetector::room(const QString& text) {
    const QString trimmed = text.trimmed();
    if (isRoomId(trimmed)) return trimmed;

    // A link on the live-room site's own pages; in a build whose room pages are elsewhere (the practice
    // world's), a link under that build's prefix as well.
    if (QUrl(trimmed, QUrl::StrictMode).isValid()) {
        const QString own = BuildSettings::productRoomPagePrefix();
        const QString built = BuildSettings::current().roomPagePrefix;
        if (std::optional<QString> id = roomInLink(trimmed, own)) return *id;
        if (built != own)
            if (std::optional<QString> id = roomInLink(trimmed, built)) return *id;
    }
    throw WendarError(kBadRoom);
}

QString DouyinDetector::pageAddress(const QString& roomId) { return BuildSettings::current().roomPagePrefix + roomId; }

QCoro::Task<BroadcastObservation> DouyinDetector::sample(QString room, std::shared_ptr<HTTP> http,
                                                         const Clock* clock) {
    QString id;
    try {
        id = DouyinDetector::room(room);
    } catch (const std::exception&) {
        co_return unavailable(clock);
    }
    const QUrl url(pageAddress(id), QUrl::StrictMode);
    if (!url.isValid()) co_return unavailable(clock);

    const HttpHeaders headers{{QStringLiteral("User-Agent"), kUserAgent},
                              {QStringLiteral("Accept"), QStringLiteral("text/html")},
                              {QStringLiteral("Accept-Encoding"), QStringLiteral("identity")}};
    QByteArray body;
    bool fetched = false;
    try {
        body = co_await http->data(url, QStringLiteral("GET"), std::nullopt, headers, kPageMaxBytes);
        fetched = true;
    } catch (...) {
        fetched = false;  // no page: the status is reported as unavailable
    }
    if (!fetched) co_return unavailable(clock);
    const QString page = QString::fromUtf8(body);
    co_return parse(page, id, clock->now());
}

BroadcastObservation DouyinDetector::parse(const QString& page, const QString& room, double at) {
    PageReader reader(room);
    const QStringView view(page);
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findScriptStart(view, from);
        if (start < 0) break;
        const qsizetype open = view.indexOf(u'>', start + 7);
        if (open < 0) break;  // no later start can find a ">" either
        const qsizetype close = findScriptEnd(view, open + 1);
        if (close < 0) break;  // nor a "</script>"
        readScript(reader, view.mid(open + 1, close - open - 1).trimmed());
        from = close + 9;
    }
    if (reader.live() != reader.offline())
        return BroadcastObservation(reader.live() ? BroadcastState::Live : BroadcastState::Offline, kDefinite, at);
    return BroadcastObservation(BroadcastState::Unknown, kUndecided, at);
}

}  // namespace wendar

// The one-pass room-page reader against the reference reader (support/RoomPageReference: whole documents
// parsed with QJsonDocument, then walked): both must give the same observation for generated pages, for
// mutilated ones, and for hand-made pages at the edges of the reading rules (nesting limit, repeated keys,
// numbers only the JSON parser's conversion decides, the longest string examined, the deepest level,
// unpaired surrogates). The generator is seeded, so a failure names a page that can be generated again.
#include "core/network/DouyinDetector.h"
#include "support/RoomPageReference.h"
#include "support/RoomPages.h"

#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

using namespace wendar;

namespace {

const QString kRoom = QStringLiteral("7391827364");

const char* const kKeys[] = {"web_rid", "webRid", "status",    "id_str",        "roomId", "room_id",
                             "recommend_rooms", "recommendRoomList", "recommend", "related_rooms", "a",
                             "state",   "room",   "data",      "x"};
// Values of "status": the ones that count, and near misses in every form the JSON grammar (and its
// lenient corners) allows.
const char* const kStatus[] = {"2",     "4",      "2.0",  "4.0",  "2e0",  "20e-1", "0.2e1", "2.",    "4.",
                               "-2",    "3",      "2.5",  "\"2\"", "1e400", "1e-400", "2.0000000000000001",
                               "4e0",   "04",     "+2",   ".2e1", "2E0",  "2e+0",  "0",     "null",  "true",
                               "-0",    "4.000",  "2.00001", "9223372036854775808", "00", "1.e5", "-.5", "2e",
                               "2.e0",  "1e-310", "4e-0", "2 ",   " 4",   "[2]",   "{\"v\":2}", "0x2"};

QString hex4(int v) { return QString::asprintf("%04x", v); }

QString inScript(const QString& body) { return "<script>" + body + "</script>"; }

// Room pages built from random choices, in the shapes the site uses and around them.
class PageGenerator {
public:
    explicit PageGenerator(std::uint64_t seed) : m_rng(seed) {}

    QString page() {
        QString p = QStringLiteral("<html><head>");
        for (int i = 1 + rnd(5); i > 0; --i) {
            switch (rnd(8)) {
            case 0: p += QStringLiteral("<div>text & 主播 %1 < > </div>").arg(i); break;
            case 1: p += script(value(0)); break;
            case 2: p += script(deep(25 + rnd(14))); break;
            case 3: {
                QString body;
                for (int n = rnd(3); n >= 0; --n) {
                    const QString payload = "[1," + quoted(nestedText(1)) + "]";
                    body += push(chance(90) ? payload : payload.left(rnd(static_cast<int>(payload.size()) + 1)));
                    if (chance(50)) body += u';';
                }
                p += script(body);
                break;
            }
            case 4: p += script("var x = " + value(0) + ";"); break;
            case 5: p += script(roomObject(0)); break;
            case 6: p += script(push(value(0))); break;
            default: p += script("[" + quoted(nestedText(1)) + "]");
            }
        }
        p += QStringLiteral("</head></html>");
        return chance(30) ? mutated(p) : p;
    }

private:
    int rnd(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return rnd(100) < percent; }
    template <std::size_t N> const char* pick(const char* const (&list)[N]) { return list[rnd(N)]; }

    // A JSON string literal of `text`, escaped at random, now and then with an unpaired surrogate or an
    // escaped non-ASCII character (which the parser refuses).
    QString quoted(const QString& text) {
        QString out = QStringLiteral("\"");
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u == '"' || u == '\\') {
                out += u'\\';
                out += c;
            } else if ((u < 0x20 && chance(70)) || chance(3)) {
                out += "\\u" + (chance(50) ? hex4(u) : hex4(u).toUpper());
            } else if (u < 0x80 && u >= 0x20 && chance(2) && !QStringLiteral("bfnrtu").contains(c)) {
                out += u'\\';
                out += c;
            } else if (u == '/' && chance(30)) {
                out += QStringLiteral("\\/");
            } else {
                out += c;
            }
        }
        const auto insert = [&](const QString& odd) { out.insert(1 + rnd(static_cast<int>(out.size())), odd); };
        if (chance(2)) insert(QStringLiteral("\\ud800"));
        if (chance(2)) insert(QStringLiteral("\\udc00"));
        if (chance(1)) insert(QString(QChar(0xD800)));
        if (chance(1)) insert(QStringLiteral("\\é"));
        return out + u'"';
    }

    QString blank() {
        static const char16_t* const kBlanks[] = {u"", u"", u"", u" ", u"\n", u"\t", u"\r\n ", u"\v", u"\u00a0"};
        return QString::fromUtf16(kBlanks[rnd(chance(97) ? 7 : 9)]);
    }

    QString roomName() {
        switch (rnd(10)) {
        case 0: return QStringLiteral("1111122222");
        case 1: return kRoom + u' ';
        case 2: return QStringLiteral("7391827365");
        default: return kRoom;
        }
    }

    QString key(const char* name) {
        const QString s = QString::fromLatin1(name);
        if (!chance(5)) return quoted(s);
        const int i = rnd(static_cast<int>(s.size()));  // one character escaped
        return "\"" + s.left(i) + "\\u" + hex4(s.at(i).unicode()) + s.mid(i + 1) + "\"";
    }

    // A text holding JSON, encoded in one of the ways the site does, or nearly.
    QString nestedText(int depth) {
        QString inner = value(depth + 1);
        if (chance(30))
            inner = "{" + key("web_rid") + ":" + quoted(roomName()) + "," + key("id_str") + ":\"1\"," + key("status") +
                    ":" + pick(kStatus) + "}";
        switch (rnd(6)) {
        case 0: return inner;
        case 1: return QString::fromLatin1(QUrl::toPercentEncoding(inner));
        case 2: {  // partly encoded, sometimes with a broken escape
            QString out;
            for (const QChar c : inner)
                out += chance(30) ? QString::fromLatin1(QUrl::toPercentEncoding(c)) : QString(c);
            if (chance(10)) out += u'%';
            if (chance(5)) out += QStringLiteral("%zz");
            if (chance(5)) out += QStringLiteral("%FF");
            return out;
        }
        case 3: return QString::number(rnd(300), 16) + ":" + inner;
        case 4: return (chance(50) ? "1a:" : ":") + QString(chance(50) ? " " : "") + inner;
        default: return blank() + inner + blank();
        }
    }

    QString roomObject(int depth) {
        QStringList members;
        if (chance(85))
            members << key(chance(70) ? "web_rid" : "webRid") + ":" + (chance(90) ? quoted(roomName()) : kRoom);
        if (chance(20)) members << key(chance(50) ? "web_rid" : "webRid") + ":" + quoted(roomName());
        if (chance(85)) members << key(kKeys[3 + rnd(3)]) + ":" + (chance(50) ? "\"99\"" : "null");
        if (chance(90)) members << key("status") + ":" + pick(kStatus);
        if (chance(15)) members << key("status") + ":" + pick(kStatus);
        if (chance(30)) members << key("room") + ":" + roomObject(depth + 1);
        if (chance(20)) members << key(pick(kKeys)) + ":" + value(depth + 1);
        std::shuffle(members.begin(), members.end(), m_rng);
        return "{" + blank() + members.join(blank() + "," + blank()) + blank() + "}";
    }

    QString value(int depth) {
        if (depth > 40) return QStringLiteral("1");
        switch (rnd(depth > 8 ? 6 : 12)) {
        case 0: return QString::fromLatin1(pick(kStatus));
        case 1: return quoted(chance(50) ? QStringLiteral("text %1").arg(rnd(100)) : QStringLiteral("观众%1").arg(rnd(9)));
        case 2: return chance(50) ? QStringLiteral("true") : QStringLiteral("null");
        case 3:
        case 4: return quoted(nestedText(depth));
        case 5: return roomObject(depth);
        case 6:
        case 7: {
            QStringList items;
            for (int n = rnd(4); n >= 0; --n) items << value(depth + 1);
            return "[" + blank() + items.join("," + blank()) + blank() + "]";
        }
        default: {
            QStringList members;
            for (int n = rnd(4); n >= 0; --n) members << key(pick(kKeys)) + blank() + ":" + blank() + value(depth + 1);
            return "{" + members.join(u',') + "}";
        }
        }
    }

    // A room object `levels` deep in arrays, objects, strings and other rooms' objects.
    QString deep(int levels) {
        QString v = roomObject(0);
        for (int i = 0; i < levels; ++i) {
            switch (rnd(4)) {
            case 0: v = "[" + v + "]"; break;
            case 1: v = "{\"a\":" + v + "}"; break;
            case 2:
                v = "[" + quoted(v) + "]";  // a string is a level and its document another
                ++i;
                break;
            default: v = "{" + key("web_rid") + ":" + quoted(roomName()) + ",\"b\":" + v + "}";
            }
        }
        return v;
    }

    QString script(const QString& body) {
        static const char* const kOpen[] = {"<script>", "<script type=\"application/json\">", "<SCRIPT id=x>",
                                            "<script\n>", "<ſcript>", "<scriptx>", "<script_>", "<script->",
                                            "<script", "<script >"};
        static const char* const kClose[] = {"</script>", "</SCRIPT>", "</ſcript>", "</script >", "</scrip>", ""};
        const char* open = chance(85) ? kOpen[rnd(2)] : pick(kOpen);
        const char* close = chance(90) ? kClose[0] : pick(kClose);
        return QString::fromUtf8(open) + blank() + body + blank() + QString::fromUtf8(close);
    }

    QString push(const QString& payload) {
        static const char* const kMarkers[] = {"self.__pace_f.push(", "self.__next_f.push(", "SELF.__pace_f.push(",
                                               "self.__pace_f.push"};
        return QString::fromLatin1(chance(90) ? kMarkers[rnd(2)] : pick(kMarkers)) + payload +
               (chance(80) ? ")" : "");
    }

    // A few cuts, insertions of syntax characters and copies of other parts of the page.
    QString mutated(QString p) {
        static const char16_t kChars[] = {u'"', u'\\', u'{', u'}', u'[', u']', u':', u',', u'%', 0xD800, 0xDC00,
                                          u' ', u'<',  u'>', u'2', u'4', u'e', u'.', u'-', u'u', 0xFEFF, 0};
        for (int e = rnd(3) + 1; e > 0 && !p.isEmpty(); --e) {
            const int at = rnd(static_cast<int>(p.size()));
            switch (rnd(4)) {
            case 0: p.remove(at, 1 + rnd(3)); break;
            case 1: p.insert(at, QChar(kChars[rnd(std::size(kChars))])); break;
            case 2: p.insert(at, p.mid(rnd(static_cast<int>(p.size())), rnd(40))); break;
            default: p.truncate(at);
            }
        }
        return p;
    }

    std::mt19937_64 m_rng;
};

// Hand-made pages at the edges of the reading rules.
QStringList edgePages() {
    QStringList pages;
    const QString live = QStringLiteral("{\"web_rid\":\"7391827364\",\"id_str\":\"1\",\"status\":2}");
    const QString offline = QStringLiteral("{\"web_rid\":\"7391827364\",\"id_str\":\"1\",\"status\":4}");
    const auto quoted = [](QString text) {
        text.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
        return "\"" + text + "\"";
    };

    // Nesting around the parser's limit of 1024 containers, beside the room's state; also inside a string,
    // where only the nested document fails.
    for (const int n : {1023, 1024, 1025}) {
        const QString arrays = QString(n - 1, u'[') + QString(n - 1, u']');
        QString objects;
        for (int i = 1; i < n; ++i) objects += QStringLiteral("{\"a\":");
        objects += "1" + QString(n - 1, u'}');
        pages << inScript("[" + live + "," + arrays + "]") << inScript("{\"x\":" + live + ",\"y\":" + objects + "}")
              << inScript("[" + quoted("[" + live + "," + arrays + "]") + "," + offline + "]");
    }
    // Repeated keys, spelled plainly or escaped (only the last member of a key exists), in small and
    // large objects.
    for (const int members : {3, 64, 65, 200}) {
        for (int where = 0; where < 3; ++where) {
            QStringList list;
            for (int i = 0; i < members; ++i) {
                QString v = QString::number(i);
                if (where == 0 && i == 0) v = live;
                if (where == 1 && i == members - 1) v = live;
                if (where == 2 && i == members / 2) v = offline;
                const QString k = i % 3 == 0 ? QStringLiteral("\"k\"") : i % 3 == 1 ? QStringLiteral("\"\\u006b\"")
                                                                                   : QStringLiteral("\"k%1\"").arg(i);
                list << k + ":" + v;
            }
            const QString members = list.join(u',');
            pages << inScript("{" + members + "}") << inScript("{\"web_rid\":\"7391827364\"," + members + "}");
        }
    }
    // A string just within and just over the longest examined (4194304 UTF-8 bytes; a Chinese character
    // counts three).
    for (const qsizetype pad : {4194304 - live.size() - 2, 4194304 - live.size()})
        pages << inScript("[" + quoted(live + QString(pad, u' ')) + "]");
    for (const qsizetype extra : {0, 1})
        pages << inScript("[\"" + live + QString((4194304 - live.size()) / 3 + extra, QChar(0x4E2D)) + "\"]");
    // Numbers that only the parser's own conversion decides.
    for (const char* n : {"2", "2.0", "2e0", "1e400", "1e-400", "4.9e-324", "2.5e-324", "1e-320", "1.8e308",
                          "123456789012345678901234567890", "-9223372036854775808", "-9223372036854775809",
                          "2.00000000000000000000000000000000001", "0.2e1", "20e-1", "2e+00000000000000000000", "2.",
                          ".2e1", "-.5", "1.e400", "0e400", "00", "2e", "2e+", "-", "1.5.5"}) {
        pages << inScript("{\"web_rid\":\"7391827364\",\"id_str\":\"1\",\"status\":" + QString::fromLatin1(n) + "}")
              << inScript("[" + live + "," + QString::fromLatin1(n) + "]");
    }
    // Levels 30 to 37, through arrays and through strings.
    for (int levels = 30; levels <= 37; ++levels) {
        QString v = QStringLiteral("{\"id_str\":\"1\",\"status\":2}");
        for (int i = 1; i < levels; ++i) v = "[" + v + "]";
        pages << inScript("{\"web_rid\":\"7391827364\",\"a\":" + v + "}");
        QString t = offline;
        for (int i = 1; i < levels; i += 2) t = "[" + quoted(t) + "]";
        pages << inScript(t);
    }
    // Unpaired surrogates and broken characters in every place.
    for (const QString& odd : {QString(QChar(0xD800)), QString(QChar(0xDC00)), QStringLiteral("\\") + QChar(0xD800),
                               QStringLiteral("\\") + QChar(0xD83D) + QChar(0xDE00),
                               QString(QChar(0xD83D)) + QChar(0xDE00),
                               QStringLiteral("\\ud800"), QStringLiteral("%ED%A0%80"), QStringLiteral("%F0%9F%98%80"),
                               QStringLiteral("%") + QChar(0xD800) + QStringLiteral("0")}) {
        pages << inScript("{\"web_rid\":\"7391827364" + odd + "\",\"id_str\":\"1\",\"status\":2}")
              << inScript("[\"" + odd + "\"," + live + "]") << inScript("[" + live + "]" + odd)
              << inScript("[\"%7B%22web_rid%22:%227391827364%22,%22id_str%22:1,%22status%22:2,%22x%22:%22" + odd +
                          "%22%7D\"]");
    }
    // The fixtures, and the pages built against a backtracking reader.
    for (const int status : {0, 2, 4}) pages << test::roompages::ordinary(kRoom, status, 200000);
    pages << test::roompages::live(kRoom) << test::roompages::offline(kRoom) << test::roompages::noState(kRoom)
          << test::roompages::onlyRecommended(kRoom) << test::roompages::conflicting(kRoom)
          << test::roompages::malformedStatus(kRoom) << test::roompages::unclosedScripts(1 << 16)
          << test::roompages::unclosedPushes(1 << 16);
    return pages;
}

// Expects both readers to observe the same; gives the reference's state.
BroadcastState expectSameReading(const QString& page, const QString& where) {
    const BroadcastObservation reference = test::referenceParse(page, kRoom, 1.0);
    const BroadcastObservation read = DouyinDetector::parse(page, kRoom, 1.0);
    EXPECT_EQ(read.state, reference.state) << where.toStdString() << ": " << page.left(400).toStdString();
    EXPECT_EQ(read.reason, reference.reason) << where.toStdString();
    return reference.state;
}

}  // namespace

TEST(DouyinDetector, ReadsGeneratedPagesAsTheReferenceDoes) {
    constexpr int kPages = 1000;
    PageGenerator generator(20261215);
    int live = 0;
    int offline = 0;
    for (int i = 0; i < kPages; ++i) {
        const QString page = generator.page();
        const BroadcastState state = expectSameReading(page, QStringLiteral("generated page %1").arg(i));
        live += state == BroadcastState::Live;
        offline += state == BroadcastState::Offline;
        if (HasFailure()) break;
    }
    // The pages must decide often enough for the comparison to mean something.
    EXPECT_GT(live, kPages / 20);
    EXPECT_GT(offline, kPages / 40);
}

TEST(DouyinDetector, ReadsEdgePagesAsTheReferenceDoes) {
    const QStringList pages = edgePages();
    for (qsizetype i = 0; i < pages.size() && !HasFailure(); ++i)
        expectSameReading(pages.at(i), QStringLiteral("edge page %1").arg(i));
}

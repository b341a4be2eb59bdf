// The room-page reader (core/network/DouyinDetector: parse and room) on pages and room references.
//
// The input is a room reference and either a raw page or a page built around one room object: the room's
// JSON (its "web_rid" or "webRid", an id key and a numeric "status") wrapped in a few levels of arrays,
// objects and JSON-in-text (plain, percent-encoded or with a row prefix), inside one script element, amid
// text from the input with every "<" taken out (so no other script element exists).
//
// Properties checked:
// - room(): a reference is refused with exactly "请填写抖音直播间数字房间号或完整直播链接", or gives 5 to 25
//   decimal digits, and a room id is its own reference (room(room(x)) == room(x));
// - parse() never fails, answers one of the two reasons, and the observation carries the time given;
// - a built page gives the planted state: "live" for status 2, "offline" for 4, "unknown" for any other
//   status, for an object under a skipped key ("recommend_rooms", ...) or for another room's object.
#include "FuzzSupport.h"

#include "core/network/DouyinDetector.h"
#include "util/Errors.h"
#include "util/Json.h"

#include <QJsonArray>
#include <QUrl>

using namespace wendar;

namespace {

const QString kBadRoom = QStringLiteral("请填写抖音直播间数字房间号或完整直播链接");
const QString kClear = QStringLiteral("抖音当前房间明确状态");
const QString kUnclear = QStringLiteral("未取得当前房间的确定广播状态");
const char* const kSkipped[] = {"recommend_rooms", "recommendRoomList", "recommend", "related_rooms"};
const char* const kIdKeys[] = {"id_str", "roomId", "room_id"};

bool roomId(const QString& text) {
    const QList<uint> points = text.toUcs4();
    if (points.size() < 5 || points.size() > 25) return false;
    for (const uint c : points)
        if (QChar::category(c) != QChar::Number_DecimalDigit) return false;
    return true;
}

void checkRoom(const QString& reference) {
    QString id;
    try {
        id = DouyinDetector::room(reference);
    } catch (const WendarError& e) {
        FUZZ_REQUIRE(e.message() == kBadRoom, e.message());
        return;
    }
    FUZZ_REQUIRE(roomId(id), id);
    FUZZ_REQUIRE(DouyinDetector::room(id) == id, id);
}

// Wraps `value` in one more level; false when that level is a skipped key.
QJsonValue wrap(fuzz::Input& in, const QJsonValue& value, bool& skipped, int& levels) {
    switch (in.pick(6)) {
    case 0: ++levels; return QJsonArray{in.pick(2) ? QJsonValue(1) : QJsonValue(QStringLiteral("x")), value};
    case 1: {
        const int k = in.pick(8);
        const QString key = k < 4 ? QString::fromLatin1(kSkipped[k]) : QStringLiteral("props%1").arg(k);
        if (k < 4) skipped = true;
        ++levels;
        return QJsonObject{{key, value}};
    }
    case 2: ++levels; return QJsonObject{{QStringLiteral("state"), value}, {QStringLiteral("n"), 7}};
    case 3: {  // JSON inside a text, walked as a document of its own
        const QByteArray text = json::writeFragment(value);
        if (!value.isObject() && !value.isArray()) return value;
        ++levels;
        // A text is percent-decoded before it is read as JSON: JSON holding percent-encoded texts goes in
        // encoded once more, or the decoding would break the texts inside it.
        if (text.contains('%')) return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(text)));
        switch (in.pick(3)) {
        case 0: return QString::fromUtf8(text);
        case 1: return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(text)));
        default: return QStringLiteral("1a:") + QString::fromUtf8(text);
        }
    }
    default: ++levels; return QJsonArray{value};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const QString reference = QString::fromUtf8(in.until('\n'));
    checkRoom(reference);

    const QString room = QStringLiteral("7391827364");
    const double at = 1700000000.0 + in.byte();
    if (in.pick(2) == 0) {
        const BroadcastObservation seen = DouyinDetector::parse(QString::fromUtf8(in.rest()), room, at);
        FUZZ_REQUIRE(seen.at == at && (seen.reason == kClear || seen.reason == kUnclear), seen.reason);
        FUZZ_REQUIRE((seen.state == BroadcastState::Unknown) == (seen.reason == kUnclear), seen.reason);
        return 0;
    }

    const int status = in.pick(6);
    const bool ours = in.pick(8) != 0;
    QJsonObject object{{in.pick(2) ? QStringLiteral("web_rid") : QStringLiteral("webRid"), ours ? room : QStringLiteral("1111122222")},
                       {QString::fromLatin1(kIdKeys[in.pick(3)]), QStringLiteral("99")},
                       {QStringLiteral("status"), status}};
    QJsonValue value = object;
    bool skipped = false;
    int levels = 0;
    for (int n = in.pick(12); n > 0; --n) value = wrap(in, value, skipped, levels);
    if (!value.isObject() && !value.isArray()) value = QJsonArray{value};
    QString around = QString::fromUtf8(in.rest());
    around.replace(u'<', u'(');
    const qsizetype cut = around.size() / 2;
    const QString page = around.left(cut) + QStringLiteral("<script type=\"application/json\">") +
                         QString::fromUtf8(json::writeFragment(value)) + QStringLiteral("</script>") + around.mid(cut);

    const BroadcastObservation seen = DouyinDetector::parse(page, room, at);
    BroadcastState expected = BroadcastState::Unknown;
    if (ours && !skipped && status == 2) expected = BroadcastState::Live;
    if (ours && !skipped && status == 4) expected = BroadcastState::Offline;
    FUZZ_REQUIRE(seen.state == expected, QStringLiteral("%1 levels: %2").arg(levels).arg(page.left(2000)));
    return 0;
}

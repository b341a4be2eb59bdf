/*
 * Builds room pages in the shapes that referenceParse reads, and serves them over HTTP for tests.
 * Each generator joins a head holding non-JSON scripts, a body of JSON scripts or push payloads
 * made from roomInfo objects, and a tail, naming other rooms through otherRoom. RoomStandIn keeps
 * a map from room id to a canned answer, shared by the server's handler and the setters under one
 * mutex. While it lives with the prefix enabled, the build's room-page prefix points at its own
 * server.
 */
#include "support/RoomPages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace wendar::test {

namespace roompages {

namespace {

// Arrays serialize as arrays and every other value as an object, in compact form without
// whitespace.
QString compact(const QJsonValue& v) {
    const QJsonDocument doc = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// Example: room "123456" with n = 1 gives "123" + "9" + "000001" = "1239000001"; for a six-digit
// room the result has ten characters and so never equals it.
QString otherRoom(const QString& room, int n) { return room.left(3) + QStringLiteral("9%1").arg(n, 6, 10, QLatin1Char('0')); }

// The status sits in the nested "room" object beside "id_str", while "web_rid" is on the outer
// object, so a reader must carry the room match down one level. Status 0 leaves the key out.
// Example: room "123456" gets id_str "73123456".
QJsonObject roomInfo(const QString& room, int status) {
    QJsonObject inner{{"id_str", QStringLiteral("73%1").arg(room.right(6))},
                      {"title", QStringLiteral("直播间 %1").arg(room)},
                      {"user_count_str", "1.2万"}};
    if (status != 0) inner.insert("status", status);
    return QJsonObject{{"web_rid", room},
                       {"room", inner},
                       {"anchor", QJsonObject{{"nickname", QStringLiteral("主播")}, {"sec_uid", "MS4wLjABAAAA"}}}};
}

// The head already holds two scripts that are not JSON: an empty one with a src, and one whose
// code contains "<" and ">". So every page makes the reader scan past them.
QString head(const QString& title) {
    return QStringLiteral(
               "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>%1</title>\n"
               "<link rel=\"stylesheet\" href=\"https://cdn.example/room.css\">\n"
               "<script src=\"https://cdn.example/vendor.js\" defer></script>\n"
               "<script nonce=\"n1\">window.__PERF__={start:Date.now()};if(a<b&&c>d){x()}</script>\n"
               "</head><body><div id=\"root\">")
        .arg(title);
}

QString tail() { return QStringLiteral("</div></body></html>\n"); }

QString script(const QString& body, const QString& attributes = {}) {
    // `attributes` must start with a space, as every caller passes them.
    return QStringLiteral("<script%1>%2</script>\n").arg(attributes, body);
}

// A streamed payload: self.__pace_f.push([1,"<row>:<json>\n"]).
QString push(const QString& row, const QJsonValue& value, const char* marker = "self.__pace_f.push(") {
    // The row prefix and inner JSON become one JSON string, so a reader must unescape it, strip
    // the prefix and parse again. Example: row "1a" with {"x":1} gives
    // self.__pace_f.push([1,"1a:{\"x\":1}\n"]).
    const QJsonArray arg{1, row + QLatin1Char(':') + compact(value) + QLatin1Char('\n')};
    return script(QString::fromLatin1(marker) + compact(arg) + QLatin1Char(')'));
}

}  // namespace

QString live(const QString& room) {
    const QJsonObject state{{"roomStore", QJsonObject{{"roomInfo", roomInfo(room, 2)}}}};
    // The room's state is percent-encoded whole, so it appears only as a string that must be
    // decoded and parsed.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(compact(state)));
    // "recommend_rooms" holds another room, live, under a skipped key, and "nearby" another room,
    // offline, under its own web_rid; neither may decide the result.
    const QJsonObject data{
        {"app", QJsonObject{{"initialState", encoded}, {"location", "/" + room}}},
        {"recommend_rooms", QJsonArray{roomInfo(otherRoom(room, 1), 2)}},
        {"nearby", QJsonArray{roomInfo(otherRoom(room, 2), 4)}},
    };
    return head(QStringLiteral("直播中")) +
           script(compact(data), QStringLiteral(" id=\"RENDER_DATA\" type=\"application/json\"")) + tail();
}

QString offline(const QString& room) {
    const QJsonArray tree{"$", "div", QJsonValue::Null,
                          QJsonObject{{"state", QJsonObject{{"roomStore", QJsonObject{{"roomInfo", roomInfo(room, 4)}}}}}}};
    // The first push has the argument [0], which parses but holds nothing. "1b" hides a live room
    // under the skipped "recommendRoomList", and "1c" uses the second marker to carry another
    // room's live state.
    return head(QStringLiteral("已下播")) + script(QStringLiteral("self.__pace_f.push([0])")) + push("1a", tree) +
           push("1b", QJsonObject{{"recommendRoomList", QJsonArray{roomInfo(otherRoom(room, 3), 2)}}}) +
           push("1c", QJsonObject{{"related", roomInfo(otherRoom(room, 4), 2)}}, "self.__next_f.push(") + tail();
}

QString noState(const QString& room) {
    // Status 0 leaves the room without a status, so only the other, live room carries one.
    const QJsonObject data{{"current", roomInfo(room, 0)}, {"neighbour", roomInfo(otherRoom(room, 5), 2)}};
    return head(QStringLiteral("直播间")) + script(compact(data), QStringLiteral(" type=\"application/json\"")) + tail();
}

QString onlyRecommended(const QString& room) {
    // Every copy of this room sits under a skipped key. "feed" names another room, so its item
    // with id_str and status 2 does not count for this room, although the item has no web_rid of
    // its own.
    const QJsonObject data{
        {"recommend_rooms", QJsonArray{roomInfo(room, 2)}},
        {"related_rooms", QJsonArray{roomInfo(room, 2)}},
        {"recommend", roomInfo(room, 2)},
        {"feed", QJsonObject{{"web_rid", otherRoom(room, 6)},
                             {"items", QJsonArray{QJsonObject{{"id_str", "1"}, {"status", 2}}}}}},
    };
    return head(QStringLiteral("推荐")) + script(compact(data)) +
           push("2", QJsonObject{{"recommendRoomList", QJsonArray{roomInfo(room, 2)}}}) + tail();
}

QString conflicting(const QString& room) {
    // Live in a plain script and offline in a push payload, so both flags get set.
    return head(QStringLiteral("直播间")) + script(compact(roomInfo(room, 2))) + push("3", roomInfo(room, 4)) + tail();
}

QString malformedStatus(const QString& room) {
    // A status given as the text "2" is not a number.
    const QJsonObject textStatus{{"web_rid", room}, {"room", QJsonObject{{"id_str", "1"}, {"status", "2"}}}};
    // A numeric status beside "web_rid" but with no row id.
    const QJsonObject noRowId{{"web_rid", room}, {"status", 2}, {"title", "x"}};
    return head(QStringLiteral("直播间")) + script(compact(textStatus)) + script(compact(noRowId)) + tail();
}

QString ordinary(const QString& room, int status, qsizetype bytes) {
    QString page = head(QStringLiteral("直播间"));
    // Size is counted in UTF-8 bytes and updated piece by piece, rather than re-encoding the whole
    // page each time.
    QByteArray probe = page.toUtf8();
    qsizetype size = probe.size();
    auto add = [&](const QString& piece) {
        page += piece;
        size += piece.toUtf8().size();
    };
    // The room's state appears once, in the first push payload with row "0".
    add(push("0", QJsonObject{{"state", QJsonObject{{"roomStore", QJsonObject{{"roomInfo", roomInfo(room, status)}}}}}}));
    // The loop stops once at least `bytes` bytes are present, so the page may pass `bytes` by one
    // round of pieces plus the tail.
    for (int n = 0; size < bytes; ++n) {
        QJsonArray comments;
        for (int k = 0; k < 4; ++k)
            comments.append(QJsonObject{{"id", QStringLiteral("c%1-%2").arg(n).arg(k)},
                                        {"user", QJsonObject{{"nickname", QStringLiteral("观众%1").arg(n * 4 + k)},
                                                             {"level", (n + k) % 40}}},
                                        {"content", QStringLiteral("主播好 %1 [比心]").arg(n)},
                                        {"ts", 1750000000 + n}});
        // Row ids are hexadecimal: n = 0 gives "10", n = 10 gives "1a".
        add(push(QString::number(n + 16, 16), QJsonObject{{"comments", comments}}));
        // Every third round adds another room, live, under "recommend_rooms"; every fifth adds a
        // JSON script holding a percent-encoded string with no room; every seventh adds plain code
        // containing "<".
        if (n % 3 == 0)
            add(push(QString::number(n + 17, 16),
                     QJsonObject{{"recommend_rooms", QJsonArray{roomInfo(otherRoom(room, n % 97), 2)}}}));
        if (n % 5 == 0) {
            const QString encoded = QString::fromLatin1(
                QUrl::toPercentEncoding(compact(QJsonObject{{"banner", QStringLiteral("活动 %1").arg(n)}})));
            add(script(compact(QJsonObject{{"config", encoded}}), QStringLiteral(" type=\"application/json\"")));
        }
        add(QStringLiteral("<div class=\"msg\"><span class=\"name\">观众%1</span><p>弹幕内容 %1 &gt; 好看</p></div>\n")
                .arg(n));
        if (n % 7 == 0) add(script(QStringLiteral("(function(){var s=0;for(var i=0;i<%1;i++){s+=i}})();").arg(n)));
    }
    add(tail());
    return page;
}

QString unclosedScripts(qsizetype bytes) {
    QString page;
    // "<script>" is eight ASCII characters, so QString size equals UTF-8 bytes, and the page may
    // pass `bytes` by up to seven.
    page.reserve(bytes);
    while (page.size() < bytes) page += QStringLiteral("<script>");
    return page;
}

QString unclosedPushes(qsizetype bytes) {
    QString page = QStringLiteral("<script>");
    // Each marker opens two arrays and an object that never close; appending stops 9 characters
    // early to leave room for the closing tag.
    page.reserve(bytes + 16);
    while (page.size() < bytes - 9) page += QStringLiteral("self.__pace_f.push([{\"a\":[");
    page += QStringLiteral("</script>");
    return page;
}

}  // namespace roompages

// The initializer list follows declaration order, so m_previous copies the settings before the
// override below replaces them.
RoomStandIn::RoomStandIn(bool usePrefix, int port)
    : m_previous(BuildSettings::current()), m_usePrefix(usePrefix), m_server(true, port) {
    m_server.onAny([this](const httplib::Request& req, httplib::Response& res) {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            // "/123456" maps to the key "123456"; "/" and an empty path map to an empty key.
            const auto it = m_rooms.find(req.path.size() > 1 ? req.path.substr(1) : std::string());
            // Only GET requests for a known room get an answer; anything else is a bare 404.
            if (it == m_rooms.end() || req.method != "GET") {
                res.status = 404;
                return;
            }
            // The answer is copied so that the response is built after the lock is released.
            answer = it->second;
        }
        // A redirect wins over status and body.
        if (!answer.location.empty()) {
            res.set_redirect(answer.location, answer.status);
            return;
        }
        res.status = answer.status;
        // An empty body leaves the response without content, which is what setStatus produces.
        if (!answer.body.empty()) res.set_content(answer.body, "text/html; charset=utf-8");
    });
    if (m_usePrefix) {
        BuildSettings s = m_previous;
        s.roomPagePrefix = prefix();
        BuildSettings::override(s);
    }
}

RoomStandIn::~RoomStandIn() {
    m_server.stop();
    // The settings captured at construction are put back only when the constructor replaced them.
    if (m_usePrefix) BuildSettings::override(m_previous);
}

void RoomStandIn::setPage(const QString& room, const QString& html) { setPageBytes(room, html.toUtf8()); }

void RoomStandIn::setPageBytes(const QString& room, const QByteArray& body) {
    std::lock_guard lock(m_mutex);
    // Each setter replaces any earlier answer for the room; the body is kept as raw bytes.
    m_rooms[room.toStdString()] = Answer{200, body.toStdString(), {}};
}

void RoomStandIn::setStatus(const QString& room, int status) {
    std::lock_guard lock(m_mutex);
    m_rooms[room.toStdString()] = Answer{status, {}, {}};
}

void RoomStandIn::setRedirect(const QString& room, const QString& location) {
    std::lock_guard lock(m_mutex);
    // Redirect answers always use status 302.
    m_rooms[room.toStdString()] = Answer{302, {}, location.toStdString()};
}

void RoomStandIn::remove(const QString& room) {
    std::lock_guard lock(m_mutex);
    m_rooms.erase(room.toStdString());
}

}  // namespace wendar::test

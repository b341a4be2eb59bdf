// Live-room detection: room references, the state each room-page fixture yields, the edge cases of the
// page reading rules (markers, row prefixes, percent-encoding, skipped subtrees, depth), and sampling
// through the loopback room stand-in with every way the fetch can fail.
#include "core/network/DouyinDetector.h"
#include "util/BuildSettings.h"
#include "util/Errors.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// The room every page is judged for, and the three reasons an observation carries. The definite
// reason goes with Live or Offline, the undecided reason with an Unknown read from a page, and the
// unavailable reason with a fetch that failed.
const QString kRoom = QStringLiteral("123456789");
const QString kDefinite = QStringLiteral("抖音当前房间明确状态");
const QString kUndecided = QStringLiteral("未取得当前房间的确定广播状态");
const QString kUnavailable = QStringLiteral("抖音状态检测暂不可用");

// Returns the described exception that room() throws, or an empty string when room() accepts the
// text.
QString roomError(const QString& text) {
    try {
        DouyinDetector::room(text);
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

// Gives the compact JSON text of an array or an object; every value passed here is one of the two.
QString json(const QJsonValue& v) {
    return QString::fromUtf8(v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                         : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

// Puts the body in one script element, the only place the detector reads JSON from (see "json
// outside scripts").
QString inScript(const QString& body) { return "<html><script>" + body + "</script></html>"; }

// {"web_rid": room, "room": {"id_str": "1", "status": status}}
QJsonObject roomObject(const QString& room, const QJsonValue& status) {
    // id_str gives the object a row id; without one, the status is not counted (see "no row id").
    return QJsonObject{{"web_rid", room}, {"room", QJsonObject{{"id_str", "1"}, {"status", status}}}};
}

// The status object `levels` levels below the document (the document is level 0).
QString nested(int levels) {
    // Worked example: nested(1) runs no wrap and puts the status object under "a" at level 1;
    // nested(34) wraps it 33 times in {"a": ...}, so it sits at level 34.
    QJsonValue v = QJsonObject{{"id_str", "1"}, {"status", 2}};
    for (int i = 1; i < levels; ++i) v = QJsonObject{{"a", v}};
    return json(QJsonObject{{"web_rid", kRoom}, {"a", v}});
}

// Reads a page for kRoom and keeps only the state; the callers do not check the time passed.
BroadcastState stateOf(const QString& page) { return DouyinDetector::parse(page, kRoom, 1.0).state; }

}  // namespace

// Room references against the build's room-page prefix: the live-room site's own (links on its host only,
// by the rule; a practice world's links refused) and a practice world's on the loopback (its links taken,
// as exactly as the site's own: no other port, host or scheme; the site's own links still taken). "SITE"
// stands for the site's own host, "PRACTICE" for the practice world's scheme, host and port.
TEST(DouyinDetector, NormalisesRoomReferences) {
    // The site's own prefix must be exactly https, its host and one slash, so that replacing SITE
    // yields links the rule can accept.
    const QString own = BuildSettings::productRoomPagePrefix();
    const QString site = QUrl(own).host();
    ASSERT_EQ(own, QStringLiteral("https://") + site + QStringLiteral("/"));
    const QString practice = QStringLiteral("http://127.0.0.1:24872");
    enum Prefix { Own, Practice };
    struct Case {
        Prefix prefix;
        QString text;
        QString room;  // empty: refused
    };
    // Bare numbers take 5 to 25 decimal digits once outer blanks are trimmed: "1234" and 26 digits
    // are refused, and so is a line break inside the number. A link must match the prefix exactly.
    // Percent-escapes in the path are decoded and one trailing slash is allowed. A query,
    // fragment, explicit port, user part, other scheme, upper-case scheme, extra path segment or
    // double slash is refused. Under the practice prefix, the site's own https links still pass.
    const Case cases[] = {
        {Own, " 12345 \n", "12345"},
        {Own, "1234567890123456789012345", "1234567890123456789012345"},
        {Own, "１２３４５", "１２３４５"},  // full-width digits are decimal digits too
        {Own, "https://SITE/123456789", "123456789"},
        {Own, "https://SITE/123456789/", "123456789"},
        {Own, "\thttps://SITE/%31%32%33%34%35 ", "12345"},
        {Own, "1234", ""},
        {Own, "12345678901234567890123456", ""},
        {Own, "", ""},
        {Own, "   ", ""},
        {Own, "12345\n6", ""},
        {Own, "12a45", ""},
        {Own, "https://SITE/123456789?from=share", ""},
        {Own, "https://SITE/123456789#x", ""},
        {Own, "https://SITE:443/123456789", ""},
        {Own, "https://u@SITE/123456789", ""},
        {Own, "https://u:p@SITE/123456789", ""},
        {Own, "http://SITE/123456789", ""},
        {Own, "HTTPS://SITE/123456789", ""},
        {Own, "https://other.example/123456789", ""},
        {Own, "https://SITE.evil/123456789", ""},
        {Own, "https://SITE/room/123456789", ""},
        {Own, "https://SITE/123456789//", ""},
        {Own, "https://SITE/", ""},
        {Own, "https://SITE", ""},
        {Own, "https://SITE/%zz345", ""},
        {Own, "PRACTICE/7788990011", ""},
        {Own, "PRACTICE/7788990011/", ""},
        {Practice, "PRACTICE/7788990011", "7788990011"},
        {Practice, " PRACTICE/7788990011/\n", "7788990011"},
        {Practice, "PRACTICE/%37%37%38%38%39", "77889"},
        {Practice, "https://SITE/123456789", "123456789"},
        {Practice, "7788990011", "7788990011"},
        {Practice, "http://127.0.0.1:24873/7788990011", ""},
        {Practice, "http://127.0.0.1:248720/7788990011", ""},
        {Practice, "http://127.0.0.1/7788990011", ""},
        {Practice, "http://localhost:24872/7788990011", ""},
        {Practice, "http://127.0.0.2:24872/7788990011", ""},
        {Practice, "https://127.0.0.1:24872/7788990011", ""},
        {Practice, "http://u@127.0.0.1:24872/7788990011", ""},
        {Practice, "PRACTICE/7788990011?x=1", ""},
        {Practice, "PRACTICE/7788990011#x", ""},
        {Practice, "PRACTICE/room/7788990011", ""},
        {Practice, "PRACTICE/1234", ""},
        {Practice, "PRACTICE/", ""},
        {Practice, "PRACTICE", ""},
        {Practice, "http://SITE/123456789", ""},
    };
    // Each case overrides the build's room-page prefix. The saved settings are put back after the
    // loop, and a failed EXPECT does not stop the loop, so later tests see the build's own prefix.
    const BuildSettings previous = BuildSettings::current();
    for (const auto& c : cases) {
        BuildSettings settings = previous;
        settings.roomPagePrefix = c.prefix == Own ? own : practice + QStringLiteral("/");
        BuildSettings::override(settings);
        QString text = c.text;
        // SITE and PRACTICE are placeholders filled in here, so the table needs no real host
        // written into it.
        text.replace(QStringLiteral("SITE"), site).replace(QStringLiteral("PRACTICE"), practice);
        const std::string shown = text.toStdString() + (c.prefix == Own ? " (the site's own pages)" : " (practice pages)");
        // An empty expected room means the text must be refused, which is checked by the error
        // text.
        if (c.room.isEmpty()) {
            EXPECT_EQ(roomError(text), QStringLiteral("请填写抖音直播间数字房间号或完整直播链接")) << shown;
        } else {
            EXPECT_EQ(DouyinDetector::room(text), c.room) << shown;
        }
    }
    BuildSettings::override(previous);
}

TEST(DouyinDetector, GivesEachFixtureItsState) {
    struct Case {
        const char* name;
        QString page;
        BroadcastState state;
    };
    // Status 2 reads as Live and status 4 as Offline. A live page for another room, an empty page,
    // and pages whose scripts or pushes never close all read as Unknown.
    const Case cases[] = {
        {"live", test::roompages::live(kRoom), BroadcastState::Live},
        {"offline", test::roompages::offline(kRoom), BroadcastState::Offline},
        {"ordinary live", test::roompages::ordinary(kRoom, 2, 200000), BroadcastState::Live},
        {"ordinary offline", test::roompages::ordinary(kRoom, 4, 200000), BroadcastState::Offline},
        {"no state", test::roompages::noState(kRoom), BroadcastState::Unknown},
        {"only recommended", test::roompages::onlyRecommended(kRoom), BroadcastState::Unknown},
        {"conflicting", test::roompages::conflicting(kRoom), BroadcastState::Unknown},
        {"malformed status", test::roompages::malformedStatus(kRoom), BroadcastState::Unknown},
        {"another room's live page", test::roompages::live("987654321"), BroadcastState::Unknown},
        {"empty", "", BroadcastState::Unknown},
        {"unclosed scripts", test::roompages::unclosedScripts(100000), BroadcastState::Unknown},
        {"unclosed pushes", test::roompages::unclosedPushes(100000), BroadcastState::Unknown},
    };
    for (const auto& c : cases) {
        // The observation time passes through unchanged, and the reason follows the state alone:
        // undecided for Unknown, definite otherwise.
        const BroadcastObservation o = DouyinDetector::parse(c.page, kRoom, 1750000123.5);
        EXPECT_EQ(o.state, c.state) << c.name;
        EXPECT_EQ(o.reason, c.state == BroadcastState::Unknown ? kUndecided : kDefinite) << c.name;
        EXPECT_EQ(o.at, 1750000123.5) << c.name;
    }
}

TEST(DouyinDetector, ReadsScriptsAndPayloadsByTheRules) {
    const QString live = json(roomObject(kRoom, 2));
    const QString offline = json(roomObject(kRoom, 4));
    // Wraps the live document's text behind a row prefix as the second element of [1,
    // "<prefix>{...}"], the shape a push payload carries.
    const auto liveIn = [&](const QString& prefix) { return json(QJsonArray{1, prefix + live}); };
    struct Case {
        const char* name;
        QString page;
        BroadcastState state;
    };
    // Script tags match in any letter case, with the long s folding to s. The tag name ends at "-"
    // but not at a letter or "_". The first closing tag ends the element, and an unclosed tag, or
    // one without ">", gives nothing. Push markers are case-sensitive. A row prefix is one or more
    // hex digits and a colon, at the very start of the string and directly before the JSON.
    // Brackets or quotes inside strings do not unbalance a payload, and an unclosed payload spoils
    // only its own marker.
    const Case cases[] = {
        // Script elements.
        {"plain json script", inScript(live), BroadcastState::Live},
        {"attributes and case", "<SCRIPT type=\"application/json\" id=x>\n " + live + "\n</ScRiPt>", BroadcastState::Live},
        {"long s folds to s", "<ſcript>" + live + "</ſcript>", BroadcastState::Live},
        {"scriptx is not a script", "<scriptx>" + live + "</script>", BroadcastState::Unknown},
        {"script_ is not a script", "<script_>" + live + "</script>", BroadcastState::Unknown},
        {"script- is a script", "<script->" + live + "</script>", BroadcastState::Live},
        {"first close ends the script", "<script>" + live + "</script>" + offline + "</script>", BroadcastState::Live},
        {"open script without close", "<script>" + live, BroadcastState::Unknown},
        {"open script without >", "<script " + live + "</script>", BroadcastState::Unknown},
        {"json outside scripts", live, BroadcastState::Unknown},
        {"second script read", inScript("var a = 1;") + inScript(offline), BroadcastState::Offline},
        {"top level must be a document", inScript("\"" + live + "\""), BroadcastState::Unknown},
        // Push payloads.
        {"push with row prefix", inScript("self.__pace_f.push(" + liveIn("1a:") + ")"), BroadcastState::Live},
        {"next push", inScript("self.__next_f.push(" + liveIn("ff:") + ")"), BroadcastState::Live},
        {"prefix before a bracket only", inScript("self.__pace_f.push(" + json(QJsonArray{1, "1a: " + live}) + ")"),
         BroadcastState::Unknown},
        {"prefix only at the start", inScript("self.__pace_f.push(" + json(QJsonArray{1, "x1a:" + live}) + ")"),
         BroadcastState::Unknown},
        {"empty prefix", inScript("self.__pace_f.push(" + liveIn(":") + ")"), BroadcastState::Unknown},
        {"non-hex prefix", inScript("self.__pace_f.push(" + liveIn("1g:") + ")"), BroadcastState::Unknown},
        {"brackets and quotes in strings",
         inScript("self.__pace_f.push([\"]}\\\"[{\"," + json(QJsonArray{liveIn("1:")}) + "])"), BroadcastState::Live},
        {"several pushes", inScript("self.__pace_f.push([0]);self.__pace_f.push(" + liveIn("2:") + ")"),
         BroadcastState::Live},
        {"unclosed payload ends only its marker",
         inScript("self.__next_f.push(" + liveIn("3:") + ");self.__pace_f.push([1,{\"a\":"), BroadcastState::Live},
        {"marker at the very end", inScript(json(QJsonArray{}) + "self.__pace_f.push("), BroadcastState::Unknown},
        {"marker text is case-sensitive", inScript("SELF.__pace_f.push(" + liveIn("1:") + ")"), BroadcastState::Unknown},
        {"closing before opening", inScript("self.__pace_f.push(]" + live + "])"), BroadcastState::Unknown},
        // Strings.
        {"percent-encoded string",
         inScript(json(QJsonObject{{"d", QString::fromLatin1(QUrl::toPercentEncoding(live))}})), BroadcastState::Live},
        // A lenient decoder would turn the "%22" into a quote and break the JSON.
        {"lone percent parsed unchanged",
         inScript(json(QJsonObject{{"d", json(QJsonObject{{"web_rid", kRoom}, {"room", QJsonObject{{"id_str", "1"}, {"status", 2}, {"t", "%22 100%"}}}})}})),
         BroadcastState::Live},
        {"percent-decoded status 4",
         inScript(json(QJsonObject{{"d", "%7B%22web_rid%22%3A%22" + kRoom + "%22%2C%22id_str%22%3A%221%22%2C%22status%22%3A4%7D"}})),
         BroadcastState::Offline},
        // "+4" is not JSON; read as a blank, it would be.
        {"plus stays a plus",
         inScript(json(QJsonObject{{"d", "%7B%22web_rid%22%3A%22" + kRoom + "%22%2C%22id_str%22%3A%221%22%2C%22status%22%3A+4%7D"}})),
         BroadcastState::Unknown},
        {"invalid UTF-8 after decoding kept as is",
         inScript(json(QJsonObject{{"d", "%FF" + live}})), BroadcastState::Unknown},
        // The walk.
        {"status as text", inScript(json(roomObject(kRoom, "2"))), BroadcastState::Unknown},
        {"status as fraction", inScript(json(roomObject(kRoom, 2.5))), BroadcastState::Unknown},
        {"status 2.0", inScript(json(roomObject(kRoom, 2.0))), BroadcastState::Live},
        {"other status", inScript(json(roomObject(kRoom, 3))), BroadcastState::Unknown},
        {"no row id", inScript(json(QJsonObject{{"web_rid", kRoom}, {"room", QJsonObject{{"status", 2}}}})),
         BroadcastState::Unknown},
        {"roomId counts", inScript(json(QJsonObject{{"web_rid", kRoom}, {"roomId", 5}, {"status", 2}})), BroadcastState::Live},
        {"room_id null counts", inScript(json(QJsonObject{{"web_rid", kRoom}, {"room_id", QJsonValue::Null}, {"status", 4}})),
         BroadcastState::Offline},
        {"webRid names the room", inScript(json(QJsonObject{{"webRid", kRoom}, {"id_str", "1"}, {"status", 2}})),
         BroadcastState::Live},
        {"numeric web_rid falls through to webRid",
         inScript(json(QJsonObject{{"web_rid", 123456789}, {"webRid", kRoom}, {"id_str", "1"}, {"status", 2}})),
         BroadcastState::Live},
        {"another room switches matching off",
         inScript(json(QJsonObject{{"web_rid", kRoom}, {"child", roomObject("555555", 2)}})), BroadcastState::Unknown},
        {"this room switches matching on",
         inScript(json(QJsonObject{{"web_rid", "555555"}, {"child", roomObject(kRoom, 4)}})), BroadcastState::Offline},
        {"web_rid compared exactly", inScript(json(roomObject(kRoom + " ", 2))), BroadcastState::Unknown},
        {"skipped keys", inScript(json(QJsonObject{{"web_rid", kRoom}, {"recommend_rooms", roomObject(kRoom, 2)},
                                                   {"recommendRoomList", roomObject(kRoom, 2)},
                                                   {"recommend", roomObject(kRoom, 2)},
                                                   {"related_rooms", roomObject(kRoom, 2)}})),
         BroadcastState::Unknown},
        {"both states", inScript(live) + inScript(offline), BroadcastState::Unknown},
        {"level 34 is read", inScript(nested(34)), BroadcastState::Live},
        {"level 35 is not", inScript(nested(35)), BroadcastState::Unknown},
    };
    // A string whose escapes are not all valid, or that decodes to bytes that are not UTF-8, is
    // read as it stands, and "+" stays a plus. The walk counts a status only when it is the whole
    // number 2 or 4 (2.0 counts) and sits beside a row id: id_str, roomId, or room_id even when
    // null. It must also fall under a string web_rid or webRid equal to the room exactly. Another
    // room's id turns matching off below it, and this room's id turns it back on. Recommendation
    // keys are skipped, both states together give Unknown, and level 35 is past the depth limit.
    for (const auto& c : cases) EXPECT_EQ(stateOf(c.page), c.state) << c.name;
}

TEST(DouyinDetector, CountsDepthThroughNestedStrings) {
    // A string is one level below its container and the document parsed from it one level below the
    // string: {"web_rid", "x": S} puts S at level 1 and its document at level 2; each wrap of the text in
    // a one-element array holding it as a string adds two levels.
    QString text = json(QJsonObject{{"id_str", "1"}, {"status", 2}});
    // Sixteen wraps put the status object at level 2 + 2×16 = 34. Holding the outermost text in an
    // array adds one more level, which makes 35.
    for (int w = 0; w < 16; ++w) text = json(QJsonArray{text});
    const QString atLevel34 = inScript(json(QJsonObject{{"web_rid", kRoom}, {"x", text}}));
    const QString atLevel35 = inScript(json(QJsonObject{{"web_rid", kRoom}, {"x", QJsonArray{text}}}));
    EXPECT_EQ(stateOf(atLevel34), BroadcastState::Live);
    EXPECT_EQ(stateOf(atLevel35), BroadcastState::Unknown);
}

TEST(DouyinDetector, SamplesThroughTheRoomStandIn) {
    test::RoomStandIn rooms;
    test::HttpStandIn elsewhere;
    // The clock starts at 1750000000 and moves one second per case, so each observation's time,
    // compared with clock.now(), is distinct.
    test::VirtualClock clock(1750000000.0);
    // Short idle and whole-exchange time-outs end the hanging page well inside the 20 s run limit.
    auto http = std::make_shared<HTTP>(HttpTimeouts{500ms, 1000ms});
    rooms.setPage("11111", test::roompages::live("11111"));
    rooms.setPage("22222", test::roompages::offline("22222"));
    rooms.setPage("33333", test::roompages::noState("33333"));
    // A status of 500 and a redirect to another server must both read as unavailable.
    rooms.setStatus("44444", 500);
    rooms.setRedirect("55555", elsewhere.url("/55555"));
    // One byte over the page cap must fail as unavailable rather than be read.
    rooms.setPageBytes("66666", QByteArray(DouyinDetector::kPageMaxBytes + 1, 'x'));
    rooms.setPageBytes("77777", "<script>" + json(roomObject("77777", 2)).toUtf8() + "</script>\xff\xfe");
    // The handler stalls the server, so this fetch ends only by a time-out.
    rooms.server().on("GET", "/88888", [&](const httplib::Request&, httplib::Response& res) {
        rooms.server().hang();
        res.status = 200;
    });

    struct Case {
        QString room;
        BroadcastState state;
        QString reason;
    };
    // Outer blanks are trimmed before the fetch. 99999 has no page, and "not a room" is refused
    // before any request (see the count below); both read as unavailable.
    const Case cases[] = {
        {"11111", BroadcastState::Live, kDefinite},
        {" 22222\n", BroadcastState::Offline, kDefinite},
        {"33333", BroadcastState::Unknown, kUndecided},
        {"44444", BroadcastState::Unknown, kUnavailable},
        {"55555", BroadcastState::Unknown, kUnavailable},
        {"66666", BroadcastState::Unknown, kUnavailable},
        {"77777", BroadcastState::Live, kDefinite},   // invalid UTF-8 after the script is replaced, not fatal
        {"88888", BroadcastState::Unknown, kUnavailable},
        {"99999", BroadcastState::Unknown, kUnavailable},  // 404
        {"not a room", BroadcastState::Unknown, kUnavailable},
    };
    for (const auto& c : cases) {
        clock.advance(1);
        const BroadcastObservation o = test::runSync(DouyinDetector::sample(c.room, http, &clock), 20s);
        EXPECT_EQ(o.state, c.state) << c.room.toStdString();
        EXPECT_EQ(o.reason, c.reason) << c.room.toStdString();
        EXPECT_EQ(o.at, clock.now()) << c.room.toStdString();
    }
    EXPECT_EQ(elsewhere.total(), 0u) << "a redirect was followed";
    EXPECT_EQ(rooms.server().count("/not a room"), 0u);

    // The first request for a room page is a GET with a fixed browser-like User-Agent equal to
    // kUserAgent. It asks for HTML without compression and carries no cookie and no body.
    const auto req = rooms.server().requests("/11111").at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/11111");
    EXPECT_EQ(req.header("User-Agent"), DouyinDetector::kUserAgent.toStdString());
    EXPECT_EQ(req.header("User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/148.0.0.0 Safari/537.36");
    EXPECT_EQ(req.header("Accept"), "text/html");
    EXPECT_EQ(req.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(req.hasHeader("Cookie"));
    EXPECT_TRUE(req.body.empty());
}

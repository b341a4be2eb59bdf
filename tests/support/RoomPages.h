#pragma once

// Live-room pages shaped like the live-room site's, generated for any room id, and a loopback server that
// serves them under the room-page prefix.
//
// The site carries a room's state as JSON inside script elements: either a plain JSON script whose
// strings may hold percent-encoded JSON, or streamed "self.__pace_f.push([1,"1a:[...]"])" payloads whose
// strings hold a row prefix ("1a:") before JSON. The room is the object whose "web_rid" is the room id; its
// "room" child carries "id_str" and "status" (2 live, 4 offline). Other rooms appear under their own
// "web_rid" and in "recommend_rooms", which never count.
//
//   test::RoomStandIn rooms;             // serves pages and points the room-page prefix at itself
//   rooms.setPage("123456", test::roompages::live("123456"));
//   rooms.setStatus("654321", 500);
//   ... DouyinDetector::sample("123456", http, &clock) ...

#include "support/HttpStandIn.h"

#include "util/BuildSettings.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <mutex>

namespace wendar::test {

namespace roompages {

// State in a plain JSON script, the room's data percent-encoded inside a string; another room is live in
// "recommend_rooms" and a third is offline under its own "web_rid".
QString live(const QString& room);
// State in a streamed push payload with a row prefix; other rooms are live nearby.
QString offline(const QString& room);
// The room is named but carries no status; another room is live.
QString noState(const QString& room);
// The room is live only inside "recommend_rooms" (skipped) and in another room's subtree.
QString onlyRecommended(const QString& room);
// The room is reported both live and offline.
QString conflicting(const QString& room);
// The room's status 2 is text ("2") or lacks every row id: neither counts.
QString malformedStatus(const QString& room);
// An ordinary room page of at least `bytes` UTF-8 bytes: head, plain scripts, many push payloads with
// comments and recommendations, markup, and the room's state (2 or 4) once.
QString ordinary(const QString& room, int status, qsizetype bytes);
// Adversarial: `bytes` of "<script>" with no closing tag anywhere (a backtracking script pattern retries
// from every start and scans to the end each time).
QString unclosedScripts(qsizetype bytes);
// Adversarial: one closed script of push markers whose payloads never close (a scan restarted at every
// marker would cover the rest of the script each time).
QString unclosedPushes(qsizetype bytes);

}  // namespace roompages

// Serves "/<room id>" pages on the loopback. By default it points the build's room-page prefix at itself
// ("http://127.0.0.1:<port>/") and restores the previous settings when it ends. Unknown rooms answer 404.
// Connections are kept alive between requests, as the site's servers keep them.
// `port` 0 takes any free loopback port.
class RoomStandIn {
public:
    explicit RoomStandIn(bool usePrefix = true, int port = 0);
    ~RoomStandIn();
    RoomStandIn(const RoomStandIn&) = delete;
    RoomStandIn& operator=(const RoomStandIn&) = delete;

    QString prefix() const { return m_server.base() + QLatin1Char('/'); }
    HttpStandIn& server() { return m_server; }

    void setPage(const QString& room, const QString& html);           // 200, text/html; charset=utf-8
    void setPageBytes(const QString& room, const QByteArray& body);   // raw bytes
    void setStatus(const QString& room, int status);                  // empty answer with this status
    void setRedirect(const QString& room, const QString& location);   // 302
    void remove(const QString& room);
    std::size_t fetches(const QString& room) const { return m_server.count("/" + room.toStdString()); }

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;
    };

    BuildSettings m_previous;
    bool m_usePrefix;
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_rooms;
    HttpStandIn m_server;
};

}  // namespace wendar::test

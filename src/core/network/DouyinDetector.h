#pragma once

// Tells from the public page of a live room whether the room is broadcasting.
//
// room() turns what a user typed (a room number, or a full room link on the live-room host) into the room
// id; sample() fetches the room page and hands it to parse(), which reads the JSON that the page carries in
// its script elements and decides "live", "offline" or "unknown". A single observation is never acted on
// directly: callers fold it into the window's broadcast gate, which debounces "offline".
//
// Reading a page:
// - every script element (`<script`, case-insensitive, followed by a non-word character, up to the first
//   `>`, then everything up to the first case-insensitive `</script>`), in document order; its trimmed text
//   is parsed as one JSON document, and every payload of "self.__pace_f.push(" and then
//   "self.__next_f.push(" in it (up to the bracket that closes the value) is parsed too;
// - JSON is parsed strictly; the top level must be an object or an array;
// - the walk: an object naming a room ("web_rid", else "webRid", as text) switches matching on when it is
//   this room and off when it is another; a matching object with a numeric integral "status" and one of
//   "id_str", "roomId", "room_id" contributes 2 = live, 4 = offline; the subtrees under "recommend_rooms",
//   "recommendRoomList", "recommend" and "related_rooms" are skipped; every string (at most 4194304 UTF-8
//   bytes) is percent-decoded strictly when it can be, loses one leading row prefix ("1a:" before "[" or
//   "{") and is walked as JSON when it parses; nothing below level 34 is looked at (the document is 0);
// - exactly one state found gives it ("抖音当前房间明确状态"); none or both give "unknown"
//   ("未取得当前房间的确定广播状态").
//
// The page is remote input of up to 4 MiB. Every step above is a linear scan: no pattern that could
// backtrack is run over the page (a page of many `<script` with no closing tag costs one pass, because
// once a start finds no `>` or no `</script>` after it, no later start can either).

#include "core/broadcast/BroadcastGate.h"
#include "core/network/HTTP.h"
#include "util/Clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendar {

class DouyinDetector {
public:
    static constexpr qint64 kPageMaxBytes = 4194304;
    static constexpr qint64 kStringMaxBytes = 4194304;
    static constexpr int kDeepestLevel = 34;
    static const QString kUserAgent;

    DouyinDetector() = delete;

    // Trims blanks and line breaks; a text of 5 to 25 decimal digits (any script's digits) is the id; else
    // a link "https://" + the live-room host + "/" + digits (an optional trailing slash; no user, password,
    // port, query or fragment; the path percent-decoded) gives its digits. A build whose room-page prefix
    // is not the site's own takes links under that prefix the same way too (its scheme, host and port
    // exactly). Anything else fails with "请填写抖音直播间数字房间号或完整直播链接".
    static QString room(const QString& text);

    // The room page address: the room-page prefix (a build setting) followed by the id.
    static QString pageAddress(const QString& roomId);

    // Fetches the page of `room` (normalised first) and parses it. Never fails: a reference that does not
    // normalise, and every failure of the fetch (transport, time-out, status, redirect, a body over 4 MiB),
    // give "unknown" with "抖音状态检测暂不可用". `clock` must outlive the task.
    static QCoro::Task<BroadcastObservation> sample(QString room, std::shared_ptr<HTTP> http, const Clock* clock);

    // Decides the state of `room` (already normalised) from a page's text; `at` is the observation's time.
    static BroadcastObservation parse(const QString& page, const QString& room, double at);
};

}  // namespace wendar

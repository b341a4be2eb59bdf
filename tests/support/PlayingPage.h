#pragma once

// A page that shows whether the browser runs it as a shown page: appended to any page, it plays a muted
// autoplay video fed by a canvas stream and a muted autoplay clip of a generated WAV file, and counts the
// ticks of a 100 ms timer. A page the browser keeps hidden (a tab opened behind the window's current tab
// and never shown) reports "hidden", holds both media back (the clip is not even loaded) and gets its timer
// about once a second.
//
//   rooms.setPage(room, test::playingpage::page(roompages::live(room)));
//   const PageLife a = runSync(playingpage::read(&cdp, target));   ... later ...
//   const PageLife b = runSync(playingpage::read(&cdp, target));
//   playingpage::timerRate(a, b)   // ticks per second between the two readings, 10 when it runs freely

#include <QCoro/QCoroTask>
#include <QString>

namespace wendar {
class CDP;
}

namespace wendar::test {

struct MediaLife {
    bool paused = true;
    int readyState = 0;  // HTMLMediaElement.readyState: 0 nothing loaded, 4 enough to play
    double time = 0;     // currentTime, seconds
};

struct PageLife {
    QString visibility;  // document.visibilityState
    double ms = 0;       // the page's clock (performance.now()) at the reading
    qint64 ticks = -1;   // the 100 ms timer's ticks so far; -1 before the page's script has run
    MediaLife video;     // the canvas stream
    MediaLife clip;      // the WAV clip (90 s)
};

namespace playingpage {

// `html` with the players and the timer appended at its end.
QString page(const QString& html);
// Reads the state of such a page in `target` (attaching to a page does not show it).
QCoro::Task<PageLife> read(CDP* cdp, QString target);
// The timer's ticks per second between two readings of one page.
double timerRate(const PageLife& before, const PageLife& after);
// Whether a medium played between two readings: not paused at either, and its time moved on.
bool played(const MediaLife& before, const MediaLife& after);
// One line for a failure message.
QString describe(const PageLife& state);

}  // namespace playingpage

}  // namespace wendar::test

// The managed live page as the browser runs it, opened both ways that "Target.createTarget" offers: behind
// the window's current tab ("background": true) and with the bare address (the window's shown tab). One real
// Chromium window on the test session's display, under a window manager (openbox), holds both tabs, the
// background one opened first so that it never was the shown tab. Each tab plays a muted autoplay video fed
// by a canvas stream and a muted autoplay WAV clip and counts the ticks of a 100 ms timer
// (support/PlayingPage.h). After WENDAR_LIVE_PAGE_SECONDS (60 by default) the program prints, per tab, its
// visibility, the timer's ticks per second (10 when it runs freely), how far each medium played and its
// readyState (0: nothing loaded, 4: enough to play), with the load average at the end. It measures the
// browser, not the product: what the live page is when opened either way.
//
//   bash scripts/bench live_page
//   with every core busy: for c in 2 3 4 5 6 7; do taskset -c $c bash -c 'while :; do :; done' & done
#include "Rounds.h"

#include "X11Desktop.h"
#include "core/devtools/CDP.h"
#include "support/ChromiumProcess.h"
#include "support/PlayingPage.h"
#include "support/RoomPages.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

const QString kRoom = QStringLiteral("600700800");

struct Tab {
    const char* label;
    bool background;
    QString target;
    PageLife first;
    PageLife last;
};

QCoro::Task<QString> openTab(CDP* cdp, QString url, bool background) {
    const QJsonObject params = background ? CDP::backgroundTab(url) : QJsonObject{{QStringLiteral("url"), url}};
    const QJsonObject created = co_await cdp->call(QStringLiteral("Target.createTarget"), params);
    co_return created.value(QStringLiteral("targetId")).toString();
}

QString media(const MediaLife& first, const MediaLife& last) {
    return QStringLiteral("%1 %2 s, ready %3")
        .arg(last.paused ? QStringLiteral("paused") : QStringLiteral("playing"))
        .arg(last.time - first.time, 0, 'f', 1)
        .arg(last.readyState);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = qEnvironmentVariableIsSet("WENDAR_LIVE_PAGE_SECONDS")
                               ? qEnvironmentVariable("WENDAR_LIVE_PAGE_SECONDS").toDouble()
                               : 60.0;
    if (testDisplay().isEmpty()) {
        std::fprintf(stderr, "no virtual display: run under scripts/test-session (scripts/bench does)\n");
        return 2;
    }
    try {
        WindowManager manager(testDisplay());
        manager.start();
        RoomStandIn rooms(false);
        rooms.setPage(kRoom, playingpage::page(roompages::live(kRoom)));
        ChromiumProcess browser(desktopBrowserOptions());
        browser.start();
        std::this_thread::sleep_for(2s);  // the window is shown and settles

        CDP cdp(browser.browserWebSocketUrl());
        Tab tabs[] = {{"background", true, {}, {}, {}}, {"bare address", false, {}, {}, {}}};
        for (Tab& tab : tabs) tab.target = runSync(openTab(&cdp, rooms.prefix() + kRoom, tab.background));
        // The page's own script has run once its timer's counter is there.
        for (Tab& tab : tabs)
            for (int attempt = 0;; ++attempt) {
                const auto state = tryRun(playingpage::read(&cdp, tab.target));
                if (state.ok() && state.value->ticks >= 0) {
                    tab.first = *state.value;
                    break;
                }
                if (attempt == 100) throw std::runtime_error("the page's script did not run");
                std::this_thread::sleep_for(100ms);
            }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (Tab& tab : tabs) tab.last = runSync(playingpage::read(&cdp, tab.target));
        cdp.close();

        std::printf("the live page in one Chromium window under openbox, %.0f s\n", seconds);
        std::printf("%-14s %-11s %10s  %-24s %-24s %8s\n", "opened", "visibility", "timer/s", "canvas video",
                    "WAV clip", "load 1m");
        for (const Tab& tab : tabs)
            std::printf("%-14s %-11s %10.2f  %-24s %-24s %8.2f\n", tab.label, qPrintable(tab.last.visibility),
                        playingpage::timerRate(tab.first, tab.last), qPrintable(media(tab.first.video, tab.last.video)),
                        qPrintable(media(tab.first.clip, tab.last.clip)), bench::loadAverage());
        browser.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

/*
 * Appends a self-contained media and timer page to test HTML and reads its state back through CDP,
 * so tests can tell whether the browser treats a tab as shown. `read()` evaluates one script in
 * the target that returns visibility, the page clock, the timer's ticks and both players' states.
 * The helpers then compare two such readings, made in order on one page, and format them for
 * failure messages.
 */
#include "support/PlayingPage.h"

#include "core/devtools/CDP.h"

#include <QJsonObject>

namespace wendar::test::playingpage {

namespace {

// The clip is generated in the page (8 kHz, 8-bit mono, a 440 Hz tone) so that the page needs nothing
// from elsewhere.
const QString kPlayers = QStringLiteral(R"(
<video id="lifeVideo" muted autoplay playsinline width="160" height="120"></video>
<video id="lifeClip" muted autoplay playsinline width="160" height="40"></video>
<script>
(() => {
  window.__life = {ticks: 0};
  setInterval(() => { window.__life.ticks++; }, 100);
  const canvas = document.createElement('canvas');
  canvas.width = 64; canvas.height = 64;
  const g = canvas.getContext('2d');
  let n = 0;
  (function draw() {
    g.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',80%,50%)';
    g.fillRect(0, 0, 64, 64);
    requestAnimationFrame(draw);
  })();
  document.getElementById('lifeVideo').srcObject = canvas.captureStream(25);
  const rate = 8000, samples = rate * 90, bytes = new Uint8Array(44 + samples), d = new DataView(bytes.buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) bytes[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF'); d.setUint32(4, 36 + samples, true); text(8, 'WAVEfmt '); d.setUint32(16, 16, true);
  d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true); d.setUint32(28, rate, true);
  d.setUint16(32, 1, true); d.setUint16(34, 8, true); text(36, 'data'); d.setUint32(40, samples, true);
  for (let i = 0; i < samples; ++i) bytes[44 + i] = 128 + Math.round(40 * Math.sin(i * 2 * Math.PI * 440 / rate));
  document.getElementById('lifeClip').src = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
})();
</script>
)");

// Any page answers with its visibility; the players' parts are null until their script has run.
const QString kState = QStringLiteral(
    "(() => { const m = id => { const e = document.getElementById(id);"
    " return e ? {paused: e.paused, readyState: e.readyState, time: e.currentTime} : null; };"
    " return {visibility: document.visibilityState, ms: performance.now(),"
    " ticks: window.__life ? window.__life.ticks : -1, video: m('lifeVideo'), clip: m('lifeClip')}; })()");

// An absent player arrives as null, and toObject() makes that an empty object, so it reads as
// paused, readyState 0, time 0, the same as a player that never loaded.
MediaLife mediaOf(const QJsonObject& o) {
    return {o.value(QStringLiteral("paused")).toBool(true), o.value(QStringLiteral("readyState")).toInt(),
            o.value(QStringLiteral("time")).toDouble()};
}

QString describe(const MediaLife& m) {
    return QStringLiteral("%1 readyState %2 at %3 s")
        .arg(m.paused ? QStringLiteral("paused") : QStringLiteral("playing"))
        .arg(m.readyState)
        .arg(m.time, 0, 'f', 2);
}

}  // namespace

// The players come after the given HTML, so the page's own content is kept and the script runs
// once the elements above it exist.
QString page(const QString& html) { return html + kPlayers; }

QCoro::Task<PageLife> read(CDP* cdp, QString target) {
    // If the evaluation yields no object, every field falls back: visibility empty, ms 0, ticks 0
    // rather than -1, both media paused.
    const QJsonValue value = co_await cdp->evaluate(target, kState, false);
    const QJsonObject o = value.toObject();
    PageLife state;
    state.visibility = o.value(QStringLiteral("visibility")).toString();
    state.ms = o.value(QStringLiteral("ms")).toDouble();
    state.ticks = o.value(QStringLiteral("ticks")).toInteger();
    state.video = mediaOf(o.value(QStringLiteral("video")).toObject());
    state.clip = mediaOf(o.value(QStringLiteral("clip")).toObject());
    co_return state;
}

// Ticks per second over the page's own clock: ticks 5 at 1000 ms and 25 at 3000 ms give 20 / 2 =
// 10. A zero or backward span returns 0 instead of dividing by it.
double timerRate(const PageLife& before, const PageLife& after) {
    const double seconds = (after.ms - before.ms) / 1000;
    return seconds > 0 ? static_cast<double>(after.ticks - before.ticks) / seconds : 0;
}

// Both readings must be unpaused and the time must strictly grow, so a player whose time stands
// still counts as not played even while unpaused.
bool played(const MediaLife& before, const MediaLife& after) {
    return !before.paused && !after.paused && after.time > before.time;
}

// The two player lines fill %4 and %5 in one arg() call, so text inside them is not scanned for
// further placeholders.
QString describe(const PageLife& state) {
    return QStringLiteral("%1 at %2 ms, %3 ticks; video %4; clip %5")
        .arg(state.visibility)
        .arg(state.ms, 0, 'f', 0)
        .arg(state.ticks)
        .arg(describe(state.video), describe(state.clip));
}

}  // namespace wendar::test::playingpage

// Resident memory of a console update download, measured on the real updater: a loopback server streams
// (1) a maximal update archive (exactly the largest length a feed may announce: a signed 1.0.1 console
// carrying one large resource, packed and signed by the signing tool), which the updater downloads,
// verifies, unpacks and checks as a console would, and (2) a feed that announces that largest length
// while the server streams on without end, which the updater must refuse once the announced length is
// passed. Both go once over each of the client's two ways: its own loopback connections (what plain http
// to the loopback takes) and Qt's network manager (what every https feed takes).
//
// For each, the program resets the peak resident size of this process (/proc/self/clear_refs), runs one
// check and reports the resident size before, the peak during the check, and their difference. The
// server runs in this process and streams from the disk, so its buffers count as well. Limit: the peak
// may exceed the resident size before by at most 64 MiB; the program exits with 1 when it does, or when an
// update ends otherwise than expected.
//
//   build/release/bench/bench_update_download      (or: bash scripts/bench update_download)
//
// It needs about 2 GiB of disk space under the temporary folder (WENDAR_TEST_TMP, else TMPDIR or /tmp).
#include "UpdateFixture.h"

#include "core/update/BundleUpdater.h"
#include "core/update/UpdateFeed.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "support/HttpStandIn.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

using namespace wendar;

namespace {

constexpr double kMaxGrowthMiB = 64.0;
constexpr qint64 kPiece = 1 << 20;

double statusMiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read /proc/self/status");
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(static_cast<qsizetype>(std::strlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    throw std::runtime_error(std::string("no ") + field);
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) throw std::runtime_error("cannot reset the peak resident size");
}

class Recorder : public UpdaterDelegate {
public:
    QStringList verified;
    QStringList aborted;
    void updaterFoundValidUpdate(const QString&) override {}
    bool updaterShouldPostponeRelaunch(std::function<void()>) override { return false; }
    bool updaterWillInstallOnQuit(const QString& version, std::function<void()>) override {
        verified << version;
        return true;
    }
    void updaterDidAbort(const QString& description) override { aborted << description; }
};

// Appends `bytes` pseudo-random bytes to the file, a piece at a time.
void writeFill(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write the fill");
    QByteArray piece(kPiece, Qt::Uninitialized);
    QRandomGenerator generator(26);
    generator.fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
    for (qint64 done = 0; done < bytes;) {
        const qint64 n = std::min<qint64>(bytes - done, piece.size());
        if (file.write(piece.constData(), n) != n) throw std::runtime_error("cannot write the fill");
        done += n;
    }
}

struct Published {
    QString archive;
    QByteArray feed;
    qint64 length = 0;
};

// A signed 1.0.1 whose archive is exactly the largest a feed may announce, packed by the signing tool in
// a process of its own (it holds the archive in memory), so that this process never does.
Published publishMaximal(const QString& root, const test::TestSigner& signer, const codesign::SigningKey& updateKey,
                         const QString& url) {
    const QString build = test::makeConsoleBundle(root + QStringLiteral("/build"), QStringLiteral("1.0.1"), nullptr);
    const QString fill = build + QStringLiteral("/Contents/Resources/fill.bin");
    const QString key = root + QStringLiteral("/update.key");
    updateKey.writeFile(key);
    Published out;
    out.archive = root + QStringLiteral("/archive");
    qint64 fillBytes = UpdateFeed::kMaxArchiveBytes - (1 << 20);
    for (int attempt = 0; attempt < 4; ++attempt) {
        writeFill(fill, fillBytes);
        signer.sign(build, QString::fromLatin1(test::TestSigner::kTeam), test::kConsoleIdentifier);
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(QStringLiteral(WENDAR_CODESIGN_TOOL),
                   {QStringLiteral("make-update"), QStringLiteral("--key"), key, QStringLiteral("--url"), url, build,
                    out.archive, root + QStringLiteral("/feed")});
        if (!tool.waitForFinished(600000) || tool.exitCode() != 0) throw std::runtime_error("make-update failed");
        QFile feed(root + QStringLiteral("/feed"));
        feed.open(QIODevice::ReadOnly);
        out.feed = feed.readAll();
        out.length = QFileInfo(out.archive).size();
        if (out.length == UpdateFeed::kMaxArchiveBytes) return out;
        fillBytes += UpdateFeed::kMaxArchiveBytes - out.length;
    }
    throw std::runtime_error("could not make an archive of exactly the largest length");
}

struct Figures {
    double before = 0;
    double peak = 0;
};

Figures measure(BundleUpdater& updater) {
    resetPeak();
    Figures f;
    f.before = statusMiB("VmRSS:");
    test::runSync(updater.check(false), std::chrono::minutes(15));
    f.peak = statusMiB("VmHWM:");
    return f;
}

bool report(const QString& way, const char* what, const Figures& f, bool outcomeOk, const QString& outcome) {
    const double growth = f.peak - f.before;
    std::printf("%-20s %-50s resident before %7.1f MiB, peak %7.1f MiB, growth %6.1f MiB (limit %.0f) — %s\n",
                way.toUtf8().constData(), (QByteArray(what) + ':').constData(), f.before, f.peak, growth, kMaxGrowthMiB,
                outcome.toUtf8().constData());
    return outcomeOk && growth <= kMaxGrowthMiB;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        QTemporaryDir dir(test::tempRoot() + QStringLiteral("/update-download-XXXXXX"));
        if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder");
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        test::TestSigner signer;
        const codesign::SigningKey updateKey = codesign::SigningKey::generate();
        test::HttpStandIn server;
        const QString installed = test::makeConsoleBundle(root + QStringLiteral("/Applications"), QStringLiteral("1.0.0"), &signer);
        const Published maximal = publishMaximal(root, signer, updateKey, server.url(QStringLiteral("/OrvConsole.wua")));

        // The archive, streamed from the disk a piece at a time.
        const int fd = ::open(QFile::encodeName(maximal.archive).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open the archive");
        const auto closeFd = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
        server.on("GET", "/OrvConsole.wua", [fd, length = maximal.length](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                                     [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::string piece(std::min<size_t>(length, kPiece), '\0');
                                         const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
                                         return n > 0 && sink.write(piece.data(), static_cast<size_t>(n));
                                     });
        });
        // Without end, and without a length of its own.
        server.on("GET", "/endless.wua", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string piece(kPiece, 'x');
                return sink.write(piece.data(), piece.size());
            });
        });

        BundleUpdater::Settings settings;
        settings.source.feed = QUrl(server.url(QStringLiteral("/feed.json")));
        settings.source.publicKey = updateKey.publicKey();
        settings.source.developmentBuild = true;
        settings.bundlePath = installed;
        settings.currentVersion = QStringLiteral("1.0.0");
        settings.identifier = test::kConsoleIdentifier;
        settings.requirement = test::consoleRequirement();
        settings.identity = std::make_shared<platform::LinuxCodeIdentity>(signer.roots());
        settings.relaunch = [](const RelaunchPlan&) {};
        UpdateFeed endless = UpdateFeed::parse(maximal.feed);
        endless.url = server.url(QStringLiteral("/endless.wua"));
        bool ok = true;

        for (const LoopbackRoute route : {LoopbackRoute::Direct, LoopbackRoute::ThroughManager}) {
            settings.route = route;
            const QString way = route == LoopbackRoute::Direct ? QStringLiteral("loopback connection")
                                                               : QStringLiteral("Qt's network manager");
            Recorder delegate;
            server.on("GET", "/feed.json", test::HttpStandIn::text(maximal.feed.toStdString(), "application/octet-stream"));
            {
                BundleUpdater updater(settings, delegate);
                updater.setAutomaticallyDownloadsUpdates(true);
                const Figures f = measure(updater);
                const bool staged = delegate.verified == QStringList{QStringLiteral("1.0.1")} && delegate.aborted.isEmpty();
                ok &= report(way, "maximal archive (536870912 bytes), staged", f, staged,
                             staged ? QStringLiteral("verified and staged") : delegate.aborted.join(QStringLiteral("; ")));
            }

            server.on("GET", "/feed.json", test::HttpStandIn::text(endless.toJson().toStdString(), "application/octet-stream"));
            delegate = Recorder();
            {
                BundleUpdater updater(settings, delegate);
                updater.setAutomaticallyDownloadsUpdates(true);
                const Figures f = measure(updater);
                const bool refused = delegate.aborted == QStringList{QStringLiteral("响应超过大小限制")} &&
                                     QDir(root + QStringLiteral("/Applications")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() == 1;
                ok &= report(way, "largest length announced, endless body, refused", f, refused,
                             refused ? QStringLiteral("refused, nothing staged") : delegate.aborted.join(QStringLiteral("; ")));
            }
        }
        server.stop();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_update_download: %s\n", e.what());
        return 1;
    }
}

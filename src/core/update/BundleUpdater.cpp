#include "core/update/BundleUpdater.h"

#include "core/update/StagingLock.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFeed.h"
#include "util/Errors.h"
#include "util/FileOps.h"
#include "util/Text.h"
#include "platform/Bundle.h"
#include "platform/CodeIdentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace wendar {

namespace {

const QString kOlderVersion = QStringLiteral("更新源的版本比当前版本旧");
const QString kBadAddress = QStringLiteral("更新包地址不被允许");
const QString kWrongLength = QStringLiteral("更新包长度与更新源不符");
const QString kBadSignature = QStringLiteral("更新包签名校验失败");
const QString kIdentityFailed = QStringLiteral("更新包的程序签名校验失败：");
const QString kVersionMismatch = QStringLiteral("更新包的版本与更新源不符");
const QString kNoRequirement = QStringLiteral("当前控制台的签名无法读取，不能验证更新");
const QString kUpToDate = QStringLiteral("当前已是最新版本");
const QString kBusy = QStringLiteral("更新正在进行");
const QString kCutShort = QStringLiteral("更新包下载中断，连接提前关闭");

// The archive as it streams in: written to a new file of its own (mode 0600) and hashed on the way, so
// that nothing of it is held in memory. The file stays open, to be read back for unpacking.
class ArchiveDownload {
public:
    explicit ArchiveDownload(QString path) : m_path(std::move(path)) {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno(QStringLiteral("create ") + m_path, errno);
        if (!m_file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw PlatformError(QStringLiteral("create %1: %2").arg(m_path, m_file.errorString()));
        }
    }
    void append(QByteArrayView piece) {
        m_hash.addData(piece);
        if (m_file.write(piece.data(), piece.size()) != piece.size())
            throw PlatformError(QStringLiteral("write %1: %2").arg(m_path, m_file.errorString()));
    }
    QByteArray digest() const { return m_hash.result(); }
    // The file from its first byte, for reading.
    QIODevice& rewound() {
        if (!m_file.flush() || !m_file.seek(0))
            throw PlatformError(QStringLiteral("read %1: %2").arg(m_path, m_file.errorString()));
        return m_file;
    }
    void remove() {
        m_file.close();
        if (::unlink(QFile::encodeName(m_path).constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("remove ") + m_path, errno);
    }

private:
    QString m_path;
    QFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha512};
};

QCoro::Task<> scheduledChecks(QPointer<BundleUpdater> updater, std::shared_ptr<Sleeper> sleeper,
                              std::chrono::milliseconds interval) {
    for (;;) {
        co_await sleeper->sleep(interval);
        if (!updater) co_return;
        updater->checkForUpdatesInBackground();
    }
}

}  // namespace

BundleUpdater::BundleUpdater(Settings settings, UpdaterDelegate& delegate, QObject* parent)
    : Updater(parent),
      m_settings(std::move(settings)),
      m_delegate(delegate),
      m_http(std::make_shared<HTTP>(m_settings.timeouts, m_settings.route)) {
    scheduleChecks();
    if (auto* app = QCoreApplication::instance()) {
        // An update the delegate left for the quit is put in place then; this process is ending, so the
        // previous bundle is not kept.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (m_phase != Phase::Ready || !m_installOnQuit) return;
            try {
                fileops::exchangePaths(m_staged, m_settings.bundlePath);
            } catch (const std::exception&) {
            }
            dropStaging();
        });
    }
}

BundleUpdater::~BundleUpdater() {
    // A staged update that was never installed, or one still being fetched, goes with the updater.
    if (m_phase == Phase::Ready || m_phase == Phase::Checking) dropStaging();
}

void BundleUpdater::scheduleChecks() {
    if (!m_settings.sleeper) return;
    scheduledChecks(QPointer<BundleUpdater>(this), m_settings.sleeper, m_settings.checkInterval);
}

void BundleUpdater::checkForUpdatesInBackground() { check(false); }

void BundleUpdater::checkForUpdates() { check(true); }

QCoro::Task<> BundleUpdater::check(bool userInitiated) {
    if (m_phase != Phase::Idle) {
        if (userInitiated) Q_EMIT userMessage(kBusy);
        co_return;
    }
    m_phase = Phase::Checking;
    dropLeftovers();
    QPointer<BundleUpdater> self(this);
    std::exception_ptr failure;
    QString version;
    bool upToDate = false;
    bool found = false;
    try {
        const std::shared_ptr<HTTP> http = m_http;
        const QUrl feedUrl = m_settings.source.feed;
        const QByteArray feedBytes =
            co_await http->data(feedUrl, QStringLiteral("GET"), std::nullopt, HttpHeaders(), UpdateFeed::kMaxFeedBytes);
        if (!self) co_return;
        const UpdateFeed feed = UpdateFeed::parse(feedBytes);
        version = feed.version;
        const int order = UpdateFeed::compareVersions(feed.version, m_settings.currentVersion);
        if (order < 0) throw WendarError(kOlderVersion);
        upToDate = order == 0;
        if (!upToDate) {
            const auto archiveUrl = UpdateSource::acceptedAddress(feed.url, m_settings.source.developmentBuild);
            if (!archiveUrl) throw WendarError(kBadAddress);
            found = true;
            m_delegate.updaterFoundValidUpdate(feed.version);
            if (m_automatic || userInitiated) {
                const QUrl url = *archiveUrl;
                makeStaging();
                const auto download = std::make_shared<ArchiveDownload>(m_staging + QLatin1Char('/') +
                                                                        QString::fromLatin1(kArchiveFileName));
                std::function<void(QByteArrayView)> sink = [download](QByteArrayView piece) { download->append(piece); };
                qint64 received = 0;
                bool cutShort = false;
                try {
                    received = co_await http->download(url, HttpHeaders(), feed.length, std::move(sink));
                } catch (const TransferCutShort&) {
                    cutShort = true;
                }
                if (!self) co_return;
                if (cutShort) throw WendarError(kCutShort);
                if (received != feed.length) throw WendarError(kWrongLength);
                // Nothing of the archive is unpacked before its signature holds.
                if (!UpdateFeed::verify(m_settings.source.publicKey, UpdateFeed::signedStatement(download->digest()),
                                        feed.signature))
                    throw WendarError(kBadSignature);
                m_staged = stage(download->rewound(), feed.version);
                download->remove();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        abort(describe(failure));
        co_return;
    }
    if (upToDate || (found && m_staged.isEmpty())) {
        m_phase = Phase::Idle;
        if (upToDate && userInitiated) Q_EMIT userMessage(kUpToDate);
        co_return;
    }
    m_phase = Phase::Ready;
    const std::function<void()> installNow = [self] {
        if (self) self->installNow();
    };
    m_installOnQuit = !m_delegate.updaterWillInstallOnQuit(version, installNow);
}

void BundleUpdater::makeStaging() {
    const QFileInfo installed(m_settings.bundlePath);
    m_staging = installed.path() + QStringLiteral("/.") + installed.fileName() + QStringLiteral(".update-") + text::uuidUpper();
    fileops::makeFolders(m_staging, 0700);
}

QString BundleUpdater::stage(QIODevice& archive, const QString& version) {
    if (m_settings.requirement.isEmpty()) throw WendarError(kNoRequirement);
    const QString staged = UpdateArchive::unpack(archive, m_staging);
    if (QFileInfo(staged).fileName() != QFileInfo(m_settings.bundlePath).fileName())
        throw WendarError(UpdateArchive::kBadArchive);
    try {
        m_settings.identity->checkBundle(staged, m_settings.requirement);
    } catch (const platform::CodeIdentityError& e) {
        throw WendarError(kIdentityFailed + describe(e));
    }
    const platform::Bundle bundle = platform::Bundle::open(staged);
    if (bundle.info().identifier() != m_settings.identifier) throw WendarError(kIdentityFailed + m_settings.identifier);
    if (bundle.info().shortVersion() != version) throw WendarError(kVersionMismatch);
    return staged;
}

void BundleUpdater::installNow() {
    if (m_phase != Phase::Ready) return;
    m_phase = Phase::Installing;
    try {
        fileops::exchangePaths(m_staged, m_settings.bundlePath);
    } catch (const std::exception& e) {
        abort(describe(e));
        return;
    }
    // The installed path now holds the new bundle; the staging folder keeps the previous one until the new
    // one runs.
    QPointer<BundleUpdater> self(this);
    const std::function<void()> relaunch = [self] {
        if (self) self->relaunchNow();
    };
    if (!m_delegate.updaterShouldPostponeRelaunch(relaunch)) relaunchNow();
}

void BundleUpdater::relaunchNow() {
    if (m_phase != Phase::Installing) return;
    RelaunchPlan plan;
    plan.helper = m_staged + QStringLiteral("/Contents/Helpers/") + QString::fromLatin1(kRelaunchHelper);
    plan.pid = ::getpid();
    plan.bundle = m_settings.bundlePath;
    plan.staging = m_staging;
    plan.kept = m_staged;
    try {
        if (!m_settings.relaunch) throw WendarError(QStringLiteral("无法重新启动控制台"));
        m_settings.relaunch(plan);
    } catch (const std::exception& e) {
        const QString description = describe(e);
        // The previous bundle goes back in place; if even that fails, the verified new one stays installed
        // and the kept copy is left where it is.
        try {
            fileops::exchangePaths(m_staged, m_settings.bundlePath);
        } catch (const std::exception&) {
            m_staging.clear();
        }
        abort(description);
        return;
    }
    m_phase = Phase::Relaunching;  // until this process ends; nothing more is checked or installed
    m_staging.clear();             // the helper owns it now
    m_staged.clear();
}

void BundleUpdater::dropLeftovers() {
    // Staging folders of earlier runs (an update interrupted by a crash, a kept bundle whose helper could
    // not remove it or was killed) go before a new one is made. A folder whose lock is held is not a
    // leftover: a relaunch helper still keeps the previous bundle there, to put it back should this
    // (new) console end within its settle time.
    const QFileInfo installed(m_settings.bundlePath);
    if (m_settings.bundlePath.isEmpty()) return;
    const QString prefix = QStringLiteral(".") + installed.fileName() + QStringLiteral(".update-");
    const QStringList names = QDir(installed.path()).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : names) {
        const QString folder = installed.path() + QLatin1Char('/') + name;
        const auto lock = StagingLock::tryTake(folder);
        if (!lock) continue;
        try {
            fileops::removeTree(folder);
        } catch (const std::exception&) {
        }
    }
}

void BundleUpdater::dropStaging() {
    if (!m_staging.isEmpty()) {
        try {
            fileops::removeTree(m_staging);
        } catch (const std::exception&) {
        }
    }
    m_staging.clear();
    m_staged.clear();
}

void BundleUpdater::abort(const QString& description) {
    dropStaging();
    m_phase = Phase::Idle;
    m_installOnQuit = false;
    m_delegate.updaterDidAbort(description);
}

}  // namespace wendar

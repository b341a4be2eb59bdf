// The update archive reader (core/update/UpdateArchive::unpack), unpacked under a temporary root that holds
// the empty staging folder and, beside it, a folder with a file that nothing may touch.
//
// The input is either the raw archive or an archive built from it, with correct lengths and the magic in
// place: mostly entries that fit together (folders in folders made before, files, and links that point at
// "..", at one another and through one another), now and then an entry of any shape (pieces such as
// "B.app", "Contents", ".", "..", "" and targets such as "l1/..", "/etc").
//
// Properties checked, for the reader of bytes held whole and for the reader that streams them from a device:
// - the two readers agree: both refuse, or both make the same bundle (the same entries, kinds, bytes and
//   link targets);
// - unpack returns the bundle folder inside the staging folder (a single top-level "*.app" folder) or fails
//   with WendarError "更新包内容不合法" or a PlatformError, nothing else;
// - nothing changes outside the staging folder, whether it succeeds or fails: the root holds the same two
//   folders and the file beside them keeps its bytes;
// - after a successful unpack, every link in the bundle that resolves at all (through the links it passes,
//   however many) leads to a place inside the bundle folder, and packing the bundle again gives an archive
//   that unpacks to a bundle packing to the same bytes (one canonical form).
#include "FuzzSupport.h"

#include "core/update/UpdateArchive.h"
#include "util/Errors.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtEndian>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wendar;

namespace {

const QString kBadArchive = QStringLiteral("更新包内容不合法");
const char* const kPathPieces[] = {"B.app", "Contents", "a", "b", "l1", "l2", "MacOS", ".", "..", "", "C.app"};
const char* const kTargets[] = {"..", "../..", "l1/..", "l2/..", "l1/../..", "a", "../a", "./..", "/etc",
                                "../../outside", "..//..", "l1", "l2", "Contents/..", "b/../.."};
constexpr char kKinds[] = {'d', 'f', 'x', 'l'};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeTree(const QString& path) {
    ::nftw(QFile::encodeName(path).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

QByteArray entry(char kind, const QByteArray& path, const QByteArray& data) {
    QByteArray out(1, kind);
    char len16[2];
    qToBigEndian<quint16>(static_cast<quint16>(path.size()), len16);
    out.append(len16, 2).append(path);
    char len64[8];
    qToBigEndian<quint64>(static_cast<quint64>(data.size()), len64);
    return out.append(len64, 8).append(data);
}

// An archive whose entries mostly fit together: folders inside folders made before, files in them, and
// links that point at "..", at one another and through one another (a chain of links, each judged on its
// own, may lead where none of its pieces does); now and then an entry of any shape.
QByteArray built(fuzz::Input& in) {
    QByteArray out(UpdateArchive::kMagic);
    QByteArrayList folders;
    if (in.pick(4) != 0) {
        out += entry('d', "B.app", {});
        folders.append("B.app");
    }
    QMap<QByteArray, QByteArrayList> links;  // folder -> the links made in it
    int made = 0;
    while (!in.empty()) {
        const int shape = in.pick(6);
        if (shape >= 3 || folders.isEmpty()) {  // any shape
            const char kind = kKinds[in.pick(4)];
            QByteArrayList parts;
            for (int n = 1 + in.pick(4); n > 0; --n) parts.append(kPathPieces[in.pick(11)]);
            if (in.pick(3) != 0) parts.prepend("B.app");
            QByteArray data;
            if (kind == 'l') {
                QByteArrayList target;
                for (int n = 1 + in.pick(3); n > 0; --n) target.append(kTargets[in.pick(15)]);
                data = target.join('/');
            } else if (kind != 'd') {
                data = in.take(in.pick(8));
            }
            out += entry(kind, parts.join('/'), data);
            continue;
        }
        const QByteArray folder = folders.at(in.pick(static_cast<int>(folders.size())));
        const QByteArray name = QByteArray(shape == 2 ? "l" : "n") + QByteArray::number(++made);
        if (shape == 0) {
            out += entry('d', folder + '/' + name, {});
            folders.append(folder + '/' + name);
        } else if (shape == 1) {
            out += entry(in.pick(2) ? 'f' : 'x', folder + '/' + name, in.take(in.pick(8)));
        } else {
            // "..", "../..", or an earlier link of this folder followed by ".." once or more, then maybe a name.
            QByteArrayList target;
            const QByteArrayList& here = links[folder];
            if (!here.isEmpty() && in.pick(4) != 0) target.append(here.at(in.pick(static_cast<int>(here.size()))));
            for (int n = 1 + in.pick(2); n > 0; --n) target.append("..");
            if (in.pick(4) == 0) target.append(kPathPieces[in.pick(11)]);
            out += entry('l', folder + '/' + name, target.join('/'));
            links[folder].append(name);
        }
    }
    return out;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Where `path` (absolute) leads once every link on the way is followed, as the kernel resolves it: a last
// part that does not exist is taken as written. Empty when it does not resolve (a part on the way is missing
// or not a folder, or the links go round more than 40 times).
QString resolved(const QString& path) {
    QStringList todo = path.split(u'/', Qt::SkipEmptyParts);
    QStringList done;
    int hops = 0;
    while (!todo.isEmpty()) {
        const QString part = todo.takeFirst();
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (!done.isEmpty()) done.removeLast();
            continue;
        }
        const QString here = u'/' + (done + QStringList{part}).join(u'/');
        struct stat st {};
        if (::lstat(QFile::encodeName(here).constData(), &st) != 0) {
            if (!todo.isEmpty()) return {};
            done.append(part);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > 40) return {};
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(here).constData(), buffer, sizeof buffer);
            if (n < 0) return {};
            const QString target = QFile::decodeName(QByteArray(buffer, n));
            if (target.startsWith(u'/')) done.clear();
            todo = target.split(u'/', Qt::SkipEmptyParts) + todo;
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !todo.isEmpty()) return {};
        done.append(part);
    }
    return u'/' + done.join(u'/');
}

void checkLinks(const QString& bundle, const QString& folder) {
    const QString inside = bundle + u'/';
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (info.isSymLink()) {
            const QString where = resolved(info.absoluteFilePath());
            FUZZ_REQUIRE(where.isEmpty() || where == bundle || where.startsWith(inside),
                         info.absoluteFilePath() + QStringLiteral(" resolves to ") + where);
        } else if (info.isDir()) {
            checkLinks(bundle, info.absoluteFilePath());
        }
    }
}

// Every entry below `folder`: its relative path, kind and bytes or link target.
QStringList listing(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = path.mid(folder.size());
        if (info.isSymLink()) {
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
            out.append(name + QStringLiteral(" -> ") + QFile::decodeName(QByteArray(buffer, n < 0 ? 0 : n)));
        } else if (info.isDir()) {
            out.append(name + u'/');
        } else {
            out.append(name + QStringLiteral(" = ") + QString::fromLatin1(fileBytes(path).toHex()) +
                       (info.isExecutable() ? QStringLiteral(" x") : QString()));
        }
    }
    out.sort();
    return out;
}

// Unpacks into a fresh staging folder under `root`; the bundle path, or empty when refused.
QString unpackChecked(const QByteArray& archive, const QString& root, bool streamed = false) {
    const QString staging = root + QStringLiteral("/staging");
    const QString beside = root + QStringLiteral("/outside");
    QDir().mkpath(staging);
    QDir().mkpath(beside);
    {
        QFile file(beside + QStringLiteral("/keep"));
        file.open(QIODevice::WriteOnly);
        file.write("untouched");
    }
    QString bundle;
    try {
        if (streamed) {
            QBuffer device;
            device.setData(archive);
            device.open(QIODevice::ReadOnly);
            bundle = UpdateArchive::unpack(device, staging);
        } else {
            bundle = UpdateArchive::unpack(archive, staging);
        }
    } catch (const WendarError& e) {
        FUZZ_REQUIRE(e.message() == kBadArchive, e.message());
    } catch (const PlatformError&) {
    }
    FUZZ_REQUIRE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
                     (QStringList{QStringLiteral("outside"), QStringLiteral("staging")}),
                 QStringLiteral("something appeared beside the staging folder"));
    FUZZ_REQUIRE(QDir(beside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
                     QStringList{QStringLiteral("keep")},
                 QStringLiteral("something appeared in the folder beside"));
    FUZZ_REQUIRE(fileBytes(beside + QStringLiteral("/keep")) == "untouched", QStringLiteral("the file beside changed"));
    if (bundle.isEmpty()) return {};

    const QStringList top = QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    FUZZ_REQUIRE(top.size() == 1 && bundle == staging + u'/' + top.first() && bundle.endsWith(QLatin1String(".app")),
                 bundle);
    checkLinks(bundle, bundle);
    return bundle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ensureApplication();
    static QTemporaryDir scratch;
    fuzz::Input in(data, size);
    const QByteArray archive = in.pick(2) == 0 ? in.rest() : built(in);

    const QString first = scratch.filePath(QStringLiteral("first"));
    const QString second = scratch.filePath(QStringLiteral("second"));
    const QString bundle = unpackChecked(archive, first);
    const QString streamed = unpackChecked(archive, scratch.filePath(QStringLiteral("streamed")), true);
    FUZZ_REQUIRE(bundle.isEmpty() == streamed.isEmpty(), QStringLiteral("the readers disagree on taking the archive"));
    if (!bundle.isEmpty())
        FUZZ_REQUIRE(listing(bundle) == listing(streamed), QStringLiteral("the readers made different bundles"));
    if (!bundle.isEmpty()) {
        QByteArray packed;
        try {
            packed = UpdateArchive::pack(bundle);
        } catch (const PlatformError&) {
        }
        if (!packed.isEmpty()) {
            const QString again = unpackChecked(packed, second);
            FUZZ_REQUIRE(!again.isEmpty(), QStringLiteral("a packed bundle was refused"));
            FUZZ_REQUIRE(UpdateArchive::pack(again) == packed, QStringLiteral("packing is not canonical"));
        }
    }
    removeTree(first);
    removeTree(second);
    removeTree(scratch.filePath(QStringLiteral("streamed")));
    return 0;
}

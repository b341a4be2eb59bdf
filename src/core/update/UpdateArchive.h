#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

namespace wendar {

// The update archive: one application bundle as a flat list of entries, in this byte layout:
//
//   "WNDRUPD1"                                   magic
//   per entry: kind (1 byte: 'd' folder, 'f' file, 'x' executable file, 'l' symbolic link)
//              path length (2 bytes, big endian), path (UTF-8, '/'-separated, relative)
//              data length (8 bytes, big endian), data (file bytes, or the link's target text)
//
// Every path begins with the bundle's own folder name ("OrvConsole.app/…"); the first entry is that
// folder and every folder comes before what it holds. Nothing else (owners, times, other modes) is kept.
class UpdateArchive {
public:
    static constexpr char kMagic[] = "WNDRUPD1";
    static constexpr int kMaxEntries = 100000;
    static constexpr int kMaxPathBytes = 4096;  // also the longest link target
    static constexpr int kMaxLinkHops = 40;     // links followed to judge where one link leads
    static const QString kBadArchive;           // "更新包内容不合法": an archive out of shape

    // Packs the bundle folder at `bundlePath` (entries in sorted order, links never followed). A link
    // that leaves the bundle (followed through the bundle's other links), or an entry that is neither
    // folder, regular file nor link, fails with PlatformError.
    static QByteArray pack(const QString& bundlePath);

    // Unpacks an archive into the existing folder `destination` (which holds nothing of that name yet);
    // returns the path of the bundle folder it made there. Refuses (WendarError kBadArchive)
    // anything out of shape: a bad magic or a cut entry, an absolute path or one with an empty, "." or
    // ".." part, a second top-level folder, an entry whose folder was not listed before it, a duplicate, a
    // link target longer than kMaxPathBytes, a link that is absolute or, followed through the archive's
    // other links as the kernel will follow them, leads out of the bundle (also: through more than
    // kMaxLinkHops links at once, or so many that following them all would take more than about a
    // million steps). Links are judged once every entry is known and made last, so nothing is ever
    // written through one. File-system failures pass through as PlatformError. On failure, what was
    // written stays for the caller to remove with the destination.
    static QString unpack(const QByteArray& archive, const QString& destination);
    // The same, reading the archive from `archive` (open for reading, at the archive's first byte) a
    // piece at a time: file contents are copied through a small buffer, never held whole.
    static QString unpack(QIODevice& archive, const QString& destination);
};

}  // namespace wendar

// The folders of the core library form layers: no folder reaches, through the headers its files
// include, back to itself. A cycle ties two areas together so that neither can be built, tested or
// understood without the other.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Folder of src/core to the other folders of src/core whose headers its files include.
QMap<QString, QSet<QString>> folderEdges(const QString& core) {
    static const QRegularExpression include(QStringLiteral(R"(^\s*#\s*include\s*"core/([^/"]+)/)"),
                                            QRegularExpression::MultilineOption);
    QMap<QString, QSet<QString>> edges;
    for (const QString& folder : QDir(core).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QSet<QString>& out = edges[folder];
        QDirIterator files(core + u'/' + folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly)) continue;
            auto it = include.globalMatch(QString::fromUtf8(file.readAll()));
            while (it.hasNext()) {
                const QString target = it.next().captured(1);
                if (target != folder) out.insert(target);
            }
        }
    }
    return edges;
}

// One cycle as "a -> b -> a", or empty when there is none.
QString findCycle(const QMap<QString, QSet<QString>>& edges) {
    QMap<QString, int> state;  // 0 unseen, 1 on the path, 2 done
    QStringList path;
    QString cycle;
    std::function<bool(const QString&)> visit = [&](const QString& node) {
        state[node] = 1;
        path.append(node);
        QStringList next = edges.value(node).values();
        next.sort();
        for (const QString& n : next) {
            if (state.value(n) == 1) {
                cycle = path.mid(path.indexOf(n)).join(QStringLiteral(" -> ")) + QStringLiteral(" -> ") + n;
                return true;
            }
            if (state.value(n) == 0 && visit(n)) return true;
        }
        path.removeLast();
        state[node] = 2;
        return false;
    };
    for (auto it = edges.cbegin(); it != edges.cend(); ++it)
        if (state.value(it.key()) == 0 && visit(it.key())) break;
    return cycle;
}

}  // namespace

TEST(FolderLayers, TheCoreFoldersIncludeEachOtherWithoutCycles) {
    // The finder itself: a planted cycle is reported.
    const QMap<QString, QSet<QString>> planted = {{QStringLiteral("a"), {QStringLiteral("b")}},
                                                  {QStringLiteral("b"), {QStringLiteral("c")}},
                                                  {QStringLiteral("c"), {QStringLiteral("a")}}};
    EXPECT_EQ(findCycle(planted), QStringLiteral("a -> b -> c -> a"));

    const QMap<QString, QSet<QString>> edges = folderEdges(QStringLiteral(WENDAR_SOURCE_ROOT "/src/core"));
    ASSERT_TRUE(edges.contains(QStringLiteral("network")));
    ASSERT_FALSE(edges.value(QStringLiteral("engine")).isEmpty());
    EXPECT_EQ(findCycle(edges), QString());
}

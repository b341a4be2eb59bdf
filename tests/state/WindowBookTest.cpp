/*
 * Tests the saving of the engine's records. StoredRecords copies fixture files from the
 * WENDAR_STORED_RECORDS folder into a fresh Store. It then loads them through the engine,
 * spot-checks a few fields, persists, and compares every record byte for byte. WindowBookSaving
 * builds a WindowBook over a Store in a temporary home with three windows and two jobs. It then
 * counts how many window and job encodings each save performs after a series of changes.
 */
#include "EngineHarness.h"

#include "core/state/WindowBook.h"
#include "core/storage/Store.h"
#include "util/Json.h"
#include "support/QtPrinters.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>

using namespace wendar;
using namespace wendar::test;

namespace {

// Each key names both a fixture file "<key>.json" and the store entry it is saved under.
const QStringList kRecordKeys = {QStringLiteral("connection"), QStringLiteral("profiles"), QStringLiteral("jobs"),
                                 QStringLiteral("enrollments"), QStringLiteral("token-receipts")};

QByteArray storedRecord(const QString& key) {
    QFile file(QStringLiteral(WENDAR_STORED_RECORDS) + u'/' + key + QStringLiteral(".json"));
    // A missing fixture gives an empty array, which the assertion in the test turns into a failure
    // naming the key.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

// The records of a store written by an earlier version (non-ASCII and escaped texts, numbers such as 1e+21,
// 0.1, 5e-324 and 2^53 - 1, optional fields absent and present) load, and the next save writes every
// record back exactly as it was.
TEST(StoredRecords, LoadAndSaveAgainByteForByte) {
    EngineHarness h;
    for (const QString& key : kRecordKeys) ASSERT_FALSE(storedRecord(key).isEmpty()) << key.toStdString();
    {
        // The block ends this Store before the engine is created, so the engine opens a data
        // folder that already holds all five records.
        Store store(h.dataFolder(), true, h.clock.get());
        for (const QString& key : kRecordKeys) store.saveBytes(key, storedRecord(key));
    }

    const auto engine = h.create();
    ASSERT_EQ(engine->profiles().size(), 5);
    // The comparison is exact on a double, so the value decoded from 1e+21 must not drift.
    EXPECT_EQ(engine->profiles()[1].gate.lastAt, 1e21);
    EXPECT_FALSE(engine->profiles()[0].targetID.has_value());
    ASSERT_EQ(engine->jobs().size(), 2);
    EXPECT_FALSE(engine->jobs()[0].profileID.has_value());

    engine->persist();
    for (const QString& key : kRecordKeys)
        EXPECT_EQ(engine->parts().store.loadBytes(key), storedRecord(key)) << key.toStdString();
}

ManagedProfile window(const QString& id, const QString& name) {
    ManagedProfile w(id, name, {Plugin(QStringLiteral("live-seat"), QStringLiteral("直播席位 · Orv"), QStringLiteral("1.2.0"))});
    w.gate.lastAt = 0.1;
    return w;
}

CreationJob job(const QString& name) {
    CreationJob j;
    j.name = name;
    return j;
}

class WindowBookSaving : public ::testing::Test {
protected:
    // An absent key reads as an empty array rather than failing.
    QByteArray saved(const QString& key) { return store.loadBytes(key).value_or(QByteArray()); }

    TempHome home;
    Store store{home.path() + QStringLiteral("/data"), true};
    WindowBook book{store,
                    WindowBook::Records{Connection(),
                                        {window(QStringLiteral("w-1"), QStringLiteral("窗口一")),
                                         window(QStringLiteral("w-2"), QStringLiteral("quote \" and \\")),
                                         window(QStringLiteral("w-3"), QStringLiteral("👍🏽"))},
                                        {job(QStringLiteral("任务一")), job(QStringLiteral("job two"))},
                                        {},
                                        {}}};
};

// A save encodes again only the windows and jobs that changed since the last save; what it writes is
// always the compact JSON of the whole list.
TEST_F(WindowBookSaving, EncodesAgainOnlyWhatChanged) {
    book.save();
    // The first save encodes every item once: 3 windows + 2 jobs = 5.
    EXPECT_EQ(book.encodings(), 5);

    const QString secondJob = book.jobs()[1].id;
    struct Step {
        const char* what;
        std::function<void()> change;
        qint64 encodings;
    };
    const QList<Step> steps = {
        {"one window changed", [&] { book.change(QStringLiteral("w-2"), [](ManagedProfile& w) { w.status = QStringLiteral("安装中"); }); }, 1},
        {"a change that changes nothing", [&] { book.update(QStringLiteral("w-1"), [](ManagedProfile&) {}); }, 0},
        {"one job changed", [&] { book.updateJob(secondJob, [](CreationJob& j) { j.phase = QStringLiteral("创建中"); }); }, 1},
        {"a window added", [&] { book.addWindow(window(QStringLiteral("w-4"), QStringLiteral("新窗口"))); }, 1},
        {"two windows withdrawn", [&] {
             // Of w-1..w-4 the predicate selects only w-2 and w-3, hence 2 encodings.
             book.changeEach([](const ManagedProfile& w) { return w.id != QStringLiteral("w-1") && w.id != QStringLiteral("w-4"); },
                             [](ManagedProfile& w) { w.manual = true; w.lastError = QStringLiteral("x"); });
         }, 2},
        {"only the connection changed", [&] { book.updateConnection([](Connection& c) { c.autoRun = true; }); }, 0},
        {"nothing changed", [] {}, 0},
        {"the list replaced", [&] {
             // Reversing four unchanged windows still costs 4 encodings, since replacing the list
             // counts every entry as changed.
             QList<ManagedProfile> reversed(book.windows().crbegin(), book.windows().crend());
             book.setWindows(reversed);
         }, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The count is taken per step, so each expectation covers only that step's change and
        // save.
        const qint64 before = book.encodings();
        step.change();
        book.save();
        EXPECT_EQ(book.encodings() - before, step.encodings);
        // Whatever was encoded again, the stored bytes must equal a fresh compact encoding of the
        // whole current list.
        EXPECT_EQ(saved(QStringLiteral("profiles")), json::encodeBytes(book.windows()));
        EXPECT_EQ(saved(QStringLiteral("jobs")), json::encodeBytes(book.jobs()));
        // Decoding what was written must give back the same windows, including the non-ASCII and
        // escaped names.
        EXPECT_EQ(json::decodeBytes<QList<ManagedProfile>>(saved(QStringLiteral("profiles"))), book.windows());
    }
}

}  // namespace

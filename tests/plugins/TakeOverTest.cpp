// Taking over a window and assigning plugins: the records written first, the hello sent at once, then
// the install of a new plugin or the update of one already listed (seen through a recording stand-in of
// the plugin operations); refusals change nothing, and a failed hello leaves the records and starts
// nothing.
#include "DeliveryWorld.h"

#include "support/QtPrinters.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Records each plugin operation as a text line in the test's list; recoverUpdates records nothing.
class RecordingOperations : public PluginOperations {
public:
    // Keeps a reference to the fixture's calls. The fixture declares calls before w, so the list
    // outlives the engine that owns this object.
    explicit RecordingOperations(QStringList& calls) : m_calls(calls) {}
    QCoro::Task<> installProfile(QString profile) override {
        m_calls.append("install " + profile);
        co_return;
    }
    QCoro::Task<> verifyRuntime(QString profile) override {
        m_calls.append("verify " + profile);
        co_return;
    }
    QCoro::Task<> updatePlugin(Plugin plugin, QString profile) override {
        // An update line carries the plugin's id, name and version, so a test sees which fields of
        // a newer plugin reached the update.
        m_calls.append("update " + profile + " " + plugin.id + " " + plugin.name + " " + plugin.version);
        co_return;
    }
    QCoro::Task<> recoverUpdates() override { co_return; }

private:
    QStringList& m_calls;
};

class TakeOverTest : public ::testing::Test {
protected:
    TakeOverTest() {
        w.engine->setPluginOperations(std::make_unique<RecordingOperations>(calls));
        w.orv.setAutoEnroll(false);
        // The offered record has manual set to false and a room; adopt must turn manual on and
        // keep the room.
        offered = ManagedProfile(QStringLiteral("w-9"), QStringLiteral("新窗口"), {});
        offered.manual = false;
        offered.room = QStringLiteral("123456");
    }
    QList<ManagedProfile> saved() {
        // An absent key reads as an empty list, which RefusalsChangeNothing relies on.
        return w.engine->parts().store.load<QList<ManagedProfile>>(QStringLiteral("profiles")).value_or(QList<ManagedProfile>());
    }

    Plugin a{QStringLiteral("probe-a"), QStringLiteral("Probe A"), QStringLiteral("1.0")};
    Plugin b{QStringLiteral("probe-b"), QStringLiteral("Probe B"), QStringLiteral("2.0")};
    ManagedProfile offered;
    QStringList calls;
    DeliveryWorld w;
};

TEST_F(TakeOverTest, AdoptRecordsRegistersTellsTheServerThenInstalls) {
    ASSERT_EQ(tryRun(w.engine->adopt(offered, {a, b}), 20s).error, QString());
    const ManagedProfile p = *w.engine->parts().book.find("w-9");
    EXPECT_EQ(p.plugins, (QList<Plugin>{a, b}));
    EXPECT_TRUE(p.manual);
    EXPECT_EQ(p.room, "123456");  // everything else comes from the offered record
    // The stored record equals the book's, so adopt saves it before it returns.
    EXPECT_EQ(saved().last(), p);
    // The enrollment request is an upper-case UUID, and the one hello must carry it among
    // register_profiles.
    const QString request = w.engine->parts().book.enrollments().value("w-9");
    EXPECT_TRUE(QRegularExpression("\\A[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\z").match(request).hasMatch())
        << request.toStdString();
    ASSERT_EQ(w.orv.hellos().size(), 1);
    EXPECT_TRUE(QJsonDocument(w.orv.hellos()[0].value("register_profiles").toArray()).toJson().contains(request.toUtf8()));
    // Only one operation runs, an install for the new window; there is no verify and no update.
    EXPECT_EQ(calls, QStringList{"install w-9"});
}

TEST_F(TakeOverTest, RefusalsChangeNothing) {
    // w-9 is already managed, so the first case fails on that check before the plugin list is
    // looked at, which is why its error differs from the no-plugins case.
    w.engine->parts().book.setWindows({ManagedProfile(QStringLiteral("w-9"), QStringLiteral("旧"), {a})});
    const QList<ManagedProfile> before = w.engine->profiles();
    struct Case {
        const char* what;
        std::function<QCoro::Task<>()> run;
        QString error;
    };
    const QList<Case> cases = {
        {"already managed, even with no plugins", [&] { return w.engine->adopt(offered, {}); }, "这个窗口已在Wendar中"},
        {"no plugins", [&] {
             ManagedProfile other = offered;
             other.id = "w-10";
             return w.engine->adopt(other, {});
         },
         "请选择至少一个插件"},
        {"assign to a window not managed", [&] { return w.engine->assign(a, "w-11"); }, "窗口未接管"},
    };
    // Each refusal runs against the same state; none may change the book, the enrollments, the
    // store, the hellos or the operations.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tryRun(c.run(), 10s).error, c.error);
    }
    EXPECT_EQ(w.engine->profiles(), before);
    EXPECT_TRUE(w.engine->parts().book.enrollments().isEmpty());
    EXPECT_TRUE(saved().isEmpty());
    EXPECT_EQ(w.orv.count(OrvRoute::Hello), 0u);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(TakeOverTest, AssignInstallsANewPluginAndUpdatesAListedOne) {
    w.engine->parts().book.setWindows({ManagedProfile(QStringLiteral("w-9"), QStringLiteral("旧"), {a})});
    ASSERT_EQ(tryRun(w.engine->assign(b, "w-9"), 10s).error, QString());
    EXPECT_EQ(w.engine->parts().book.find("w-9")->plugins, (QList<Plugin>{a, b}));

    // newer keeps a's id, so assign replaces a in place at the front and records an update; b's
    // earlier assign was an install.
    const Plugin newer(a.id, QStringLiteral("Probe A Renamed"), QStringLiteral("1.1"));
    ASSERT_EQ(tryRun(w.engine->assign(newer, "w-9"), 10s).error, QString());
    EXPECT_EQ(w.engine->parts().book.find("w-9")->plugins, (QList<Plugin>{newer, b}));
    EXPECT_EQ(saved().value(0).plugins, (QList<Plugin>{newer, b}));
    EXPECT_EQ(calls, (QStringList{"install w-9", "update w-9 probe-a Probe A Renamed 1.1"}));
    // Each assign sends a hello of its own.
    EXPECT_EQ(w.orv.count(OrvRoute::Hello), 2u);
}

TEST_F(TakeOverTest, AFailedHelloLeavesTheRecordsAndStartsNothing) {
    // Every hello answers 500. adopt still writes the book, the store and the enrollment before it
    // fails, and a later assign records b yet runs no operation.
    w.orv.setOverride(OrvRoute::Hello, OrvReply::error(500));
    EXPECT_NE(tryRun(w.engine->adopt(offered, {a}), 20s).error, QString());
    ASSERT_TRUE(w.engine->parts().book.find("w-9").has_value());
    EXPECT_EQ(saved().size(), 1);
    EXPECT_TRUE(w.engine->parts().book.enrollments().contains("w-9"));
    EXPECT_NE(tryRun(w.engine->assign(b, "w-9"), 20s).error, QString());
    EXPECT_EQ(saved().value(0).plugins, (QList<Plugin>{a, b}));
    EXPECT_TRUE(calls.isEmpty());
}

}  // namespace

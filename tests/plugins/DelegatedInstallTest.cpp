// The console's side of an install through the device service: which folders may be sent, what is sent and
// read back, and the bounded wait for the service after a failed install (virtual time).

#include "core/hostbridge/CredentialWorker.h"
#include "core/hostbridge/HostBridge.h"
#include "core/plugins/DelegatedInstall.h"
#include "core/plugins/NativeInstaller.h"
#include "util/Errors.h"
#include "support/TaskRunner.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// A scripted device service: answers each operation with a reply or an error, records what was asked,
// from which thread and with which time-out.
struct ScriptedService {
    // Guards the recorded fields, since the test expects requests to run off the main thread.
    std::mutex mutex;
    QList<QJsonObject> asked;
    QList<qint64> timeouts;
    // Starts true and is cleared for good if any request runs on the Qt main thread.
    bool offMainThread = true;
    // Set by each test, and a throw stands for a failed request.
    std::function<QJsonObject(const QJsonObject&)> answer;

    // The link is always enabled, and its QA mode is fixed when the link is built.
    DelegatedInstall::Link link(bool qa = false) {
        DelegatedInstall::Link l;
        l.enabled = [] { return true; };
        l.qa = [qa] { return qa; };
        // The request is recorded before the answer runs, so a throwing answer still counts as
        // asked.
        l.request = [this](const QJsonObject& body, std::chrono::milliseconds timeout) {
            {
                std::lock_guard lock(mutex);
                asked.append(body);
                timeouts.append(timeout.count());
                if (QThread::currentThread() == qApp->thread()) offMainThread = false;
            }
            return answer(body);
        };
        return l;
    }
    // Lists the operation field of every request, in the order they were sent.
    QStringList operations() {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const QJsonObject& o : asked) out.append(o.value(QStringLiteral("operation")).toString());
        return out;
    }
};

// Every reply carries ok true, and the given items are added after it.
QJsonObject reply(std::initializer_list<std::pair<QString, QJsonValue>> items) {
    QJsonObject o{{QStringLiteral("ok"), true}};
    for (const auto& [k, v] : items) o.insert(k, v);
    return o;
}

class Delegated : public ::testing::Test {
protected:
    Delegated() {
        // Auto-advance lets waits on the virtual clock finish at once while their length is still
        // measured.
        clock->setAutoAdvance(true);
        // The non-QA plugins tree that the cases build their paths from.
        plugins = HostBridge::root(false) + QStringLiteral("/Plugins");
    }
    test::Outcome<QString> install(const QString& directory, bool qa = false) {
        DelegatedInstall delegated(service.link(qa), clock, clock);
        // Each install runs to completion, or fails, within a 20 second bound.
        return test::tryRun(delegated.install(directory, {}), 20s);
    }

    test::TempHome home;
    std::shared_ptr<test::VirtualClock> clock = std::make_shared<test::VirtualClock>();
    ScriptedService service;
    QString plugins;
};

TEST_F(Delegated, OnlyARunFolderOfTheCurrentPluginsTreeIsSent) {
    service.answer = [](const QJsonObject&) { return reply({{QStringLiteral("extension_id"), QStringLiteral("x")}}); };
    const QString qaPlugins = HostBridge::root(true) + QStringLiteral("/Plugins");
    const QString refused = QStringLiteral("插件不在设备服务托管目录中");
    struct Case {
        QString directory;
        bool qa;
        QString error;
    };
    // Only a folder exactly two levels below the plugins tree of the current mode is accepted,
    // that is profile and then plugin, and paths are compared after lexical normalisation.
    const QList<Case> cases{
        {plugins + QStringLiteral("/w1"), false, refused},                       // one level too shallow
        {plugins + QStringLiteral("/w1/p1/inner"), false, refused},              // one level too deep
        {plugins, false, refused},
        {home.path() + QStringLiteral("/elsewhere/w1/p1"), false, refused},
        {plugins + QStringLiteral("/../Plugins2/w1/p1"), false, refused},
        {plugins + QStringLiteral("/w1/../../w1/p1"), false, refused},
        {qaPlugins + QStringLiteral("/w1/p1"), false, refused},                  // the other mode's tree
        {plugins + QStringLiteral("/w1/p1"), true, refused},
        {plugins + QStringLiteral("/w1/p1"), false, QString()},
        {plugins + QStringLiteral("/w1/./x/../p1/"), false, QString()},          // lexically the same folder
        {qaPlugins + QStringLiteral("/w1/p1"), true, QString()},
    };
    for (const Case& c : cases) {
        // Counting from before each case checks that an accepted folder sends one request and a
        // refused one sends none.
        const int before = int(service.asked.size());
        const auto out = install(c.directory, c.qa);
        EXPECT_EQ(out.error, c.error) << c.directory.toStdString();
        EXPECT_EQ(int(service.asked.size()) - before, c.error.isEmpty() ? 1 : 0) << c.directory.toStdString();
    }
    // The first request comes from the first accepted case and carries only the operation, the
    // profile w1 and the plugin p1.
    const QJsonObject sent = service.asked.first();
    EXPECT_EQ(sent, (QJsonObject{{QStringLiteral("operation"), QStringLiteral("install")}, {QStringLiteral("profile"), QStringLiteral("w1")},
                                 {QStringLiteral("plugin"), QStringLiteral("p1")}}));
    // The install request uses a 120000 ms time-out.
    EXPECT_EQ(service.timeouts.first(), 120000);
    EXPECT_TRUE(service.offMainThread);
}

TEST_F(Delegated, TheReplyMustCarryTheIdAsText) {
    // Only a string id is returned; the number 7 and a missing id both end with the
    // missing-receipt error.
    for (const QJsonValue& id : {QJsonValue(QStringLiteral("abc")), QJsonValue(7), QJsonValue()}) {
        service.answer = [id](const QJsonObject&) {
            return id.isUndefined() ? reply({}) : reply({{QStringLiteral("extension_id"), id}});
        };
        const auto out = install(plugins + QStringLiteral("/w1/p1"));
        if (id.isString()) EXPECT_EQ(out.value, std::optional<QString>(QStringLiteral("abc")));
        else EXPECT_EQ(out.error, QStringLiteral("固定设备服务未返回安装回执"));
    }
}

TEST_F(Delegated, AFailedInstallWaitsForTheServiceThenPassesItsOwnError) {
    // The service reports "installing" for a while, then false: the error comes once it is free.
    int statusAsked = 0;
    // Status polls go as follows: 1 is installing true, 2 throws, 3 is the string "false", 4 is
    // true, and 5 is false because 5 < 5 fails, so only the fifth ends the wait.
    service.answer = [&statusAsked](const QJsonObject& body) -> QJsonObject {
        if (body.value(QStringLiteral("operation")) == QStringLiteral("install")) throw WendarError(QStringLiteral("固定设备服务响应超时"));
        ++statusAsked;
        if (statusAsked == 2) throw WendarError(QStringLiteral("固定设备服务未连接，请打开 Orv Wendar"));
        if (statusAsked == 3) return reply({{QStringLiteral("installing"), QStringLiteral("false")}});
        return reply({{QStringLiteral("installing"), statusAsked < 5}});
    };
    const double start = clock->now();
    EXPECT_EQ(install(plugins + QStringLiteral("/w1/p1")).error, QStringLiteral("固定设备服务响应超时"));
    EXPECT_EQ(statusAsked, 5);  // an unreachable service and a non-Boolean answer count as still installing
    // Five polls with a one-second wait between each give 4.0 virtual seconds.
    EXPECT_DOUBLE_EQ(clock->now() - start, 4.0);
    // After the install request, each of the five status requests uses a 2000 ms time-out.
    EXPECT_EQ(service.timeouts.mid(1), QList<qint64>(5, 2000));
    EXPECT_TRUE(service.offMainThread);
}

TEST_F(Delegated, AServiceThatKeepsInstallingIsWaitedForAtMostThreeMinutes) {
    service.answer = [](const QJsonObject& body) -> QJsonObject {
        if (body.value(QStringLiteral("operation")) == QStringLiteral("install"))
            throw WendarError(QStringLiteral("另一项安装正在进行，请稍后重试"));
        return reply({{QStringLiteral("installing"), true}});
    };
    const double start = clock->now();
    EXPECT_EQ(install(plugins + QStringLiteral("/w1/p1")).error, QStringLiteral("另一项安装正在进行，请稍后重试"));
    // The wait stops at 180 seconds, with polls at 0 through 180 seconds giving 181 status
    // requests.
    EXPECT_DOUBLE_EQ(clock->now() - start, 180.0);
    EXPECT_EQ(service.operations().count(QStringLiteral("status")), 181);
}

TEST_F(Delegated, ACancelledWaitEndsWithTheCancellation) {
    service.answer = [](const QJsonObject& body) -> QJsonObject {
        if (body.value(QStringLiteral("operation")) == QStringLiteral("install")) throw WendarError(QStringLiteral("失败"));
        return reply({{QStringLiteral("installing"), true}});
    };
    DelegatedInstall delegated(service.link(), clock, clock);
    // The cancel predicate turns true once the virtual clock passes the given value, so the wait
    // ends with the cancellation description instead of the install's error.
    const auto out = test::tryRun(delegated.install(plugins + QStringLiteral("/w1/p1"), [this] { return clock->now() > 1'750'000'010.0; }), 20s);
    EXPECT_EQ(out.error, CancellationError().description());
}

TEST_F(Delegated, PermissionIsTheServicesAndAskingIgnoresFailures) {
    struct Case {
        std::function<QJsonObject(const QJsonObject&)> answer;
        bool authorized;
    };
    // Only a Boolean true for accessibility authorises; the string "true", a missing field and a
    // failed request all count as not authorised.
    const QList<Case> cases{
        {[](const QJsonObject&) { return reply({{QStringLiteral("accessibility"), true}}); }, true},
        {[](const QJsonObject&) { return reply({{QStringLiteral("accessibility"), false}}); }, false},
        {[](const QJsonObject&) { return reply({{QStringLiteral("accessibility"), QStringLiteral("true")}}); }, false},
        {[](const QJsonObject&) { return reply({}); }, false},
        {[](const QJsonObject&) -> QJsonObject { throw WendarError(QStringLiteral("固定设备服务未连接，请打开 Orv Wendar")); }, false},
    };
    for (const Case& c : cases) {
        service.answer = c.answer;
        NativeInstaller installer(nullptr, clock, std::make_shared<DelegatedInstall>(service.link(), clock, clock));
        EXPECT_EQ(installer.authorized(), c.authorized);
        // A failure of the request-access call is swallowed.
        installer.requestAccess();  // never throws
    }
    EXPECT_EQ(service.operations().count(QStringLiteral("request-access")), 5);
    // Ten requests in all, one authorised query and one request-access per case, each with a 2000
    // ms time-out.
    EXPECT_EQ(service.timeouts, QList<qint64>(10, 2000));
}

}  // namespace

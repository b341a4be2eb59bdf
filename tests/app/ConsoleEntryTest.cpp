// The console's entry, in this process: a failed normal start is shown through the alert seam, or, when
// any argument begins with the probe prefix, written to standard error without an alert. Either way it
// ends with status 1 and shows no window. The data folder is made unusable by a file in its place.
#include "app/ConsoleStartup.h"
#include "platform/linux/FileUserDefaults.h"
#include "support/MemoryKeychain.h"
#include "support/QtPrinters.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace wendar;

namespace {

struct Outcome {
    int status = -1;
    QStringList alerts;
    QStringList qtButtons;
    QString err;
};

// Runs the entry with these arguments, standard error captured.
Outcome start(const QStringList& arguments, const QString& defaultsFile) {
    app::ConsolePlatform platform;
    platform.keychain = [] { return std::make_shared<test::MemoryKeychain>(); };
    platform.defaults = [defaultsFile] { return std::make_shared<platform::FileUserDefaults>(defaultsFile); };
    platform.identity = [] { return std::shared_ptr<const platform::CodeIdentity>(); };
    platform.services = [](const std::shared_ptr<const HostBridge>&) { return app::ConsoleServices{}; };
    Outcome o;
    platform.alert = [&o](const QString& message) {
        o.alerts << message;
        // What Qt's own dialogs would say while the console runs.
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        o.qtButtons << box.button(QDialogButtonBox::Ok)->text() << box.button(QDialogButtonBox::Cancel)->text();
        QMessageBox alert;
        alert.setStandardButtons(QMessageBox::Ok);
        o.qtButtons << alert.button(QMessageBox::Ok)->text();
    };

    std::vector<QByteArray> bytes;
    for (const QString& a : arguments) bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);

    QTemporaryFile capture;
    EXPECT_TRUE(capture.open());
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    o.status = app::runConsole(int(arguments.size()), argv.data(), platform);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile read(capture.fileName());
    EXPECT_TRUE(read.open(QIODevice::ReadOnly));
    o.err = QString::fromUtf8(read.readAll());
    return o;
}

TEST(ConsoleEntry, AFailedStartAlertsUnlessAnArgumentCarriesTheProbePrefix) {
    test::TempHome home;
    home.write(QStringLiteral("Library/Application Support/Orv Wendar"), "a file where the data folder belongs");
    const QString defaults = home.file(QStringLiteral("defaults.plist"));

    const Outcome plain = start({QStringLiteral("OrvConsole")}, defaults);
    EXPECT_EQ(plain.status, 1);
    ASSERT_EQ(plain.alerts.size(), 1);
    const QString message = plain.alerts.first();
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(plain.err.contains(message)) << qPrintable(plain.err);
    // Qt's own dialog buttons speak the console's language (Qt's Simplified Chinese translations).
    EXPECT_EQ(plain.qtButtons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消"), QStringLiteral("确定")}));

    const Outcome prefixed = start({QStringLiteral("OrvConsole"), QStringLiteral("--permission-host-unknown")}, defaults);
    EXPECT_EQ(prefixed.status, 1);
    EXPECT_TRUE(prefixed.alerts.isEmpty());
    // The last line on standard error (Qt may have said something of its own before).
    EXPECT_TRUE(prefixed.err.endsWith(u'\n' + message + u'\n') || prefixed.err == message + u'\n') << qPrintable(prefixed.err);
    // The application object went with each failed start.
    EXPECT_EQ(QApplication::instance(), nullptr);
}

}  // namespace

// No application object here: the entry makes its own, once per start.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "app/pages/UpdateCard.h"

#include "app/Style.h"
#include "app/UpdateController.h"
#include "core/update/UpdateSource.h"
#include "support/QtPrinters.h"
#include "support/VirtualClock.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace wendar;

namespace {

class CountingUpdater : public Updater {
public:
    int user = 0;
    void setAutomaticallyDownloadsUpdates(bool) override {}
    void checkForUpdatesInBackground() override {}
    void checkForUpdates() override {
        ++user;
        Q_EMIT userMessage(QStringLiteral("当前已是最新版本"));
    }
};

// Records Qt's warnings while it lives (Qt reports a misused font only as a warning).
class Warnings {
public:
    Warnings() : m_previous(qInstallMessageHandler(&Warnings::handle)) { s_current = this; }
    ~Warnings() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList messages;

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && s_current) s_current->messages << text;
    }
    static inline Warnings* s_current = nullptr;
    QtMessageHandler m_previous;
};

TEST(UpdateCard, TheButtonFollowsTheStatusAndAsksForAUserCheck) {
    platform::PlistValue::Dictionary values;
    values.insert(QString::fromLatin1(UpdateSource::kFeedKey), QStringLiteral("https://updates.example.com/feed.json"));
    values.insert(QString::fromLatin1(UpdateSource::kPublicKeyKey), QString::fromLatin1(QByteArray(32, 'k').toBase64()));
    CountingUpdater* updater = nullptr;
    ApplicationUpdates::Environment e;
    e.bundle = [&] { return platform::BundleInfo(values); };
    e.makeUpdater = [&](const UpdateSource&, UpdaterDelegate&) -> std::unique_ptr<Updater> {
        auto u = std::make_unique<CountingUpdater>();
        updater = u.get();
        return u;
    };
    e.serviceIdle = []() -> QCoro::Task<bool> { co_return false; };
    e.sleeper = std::make_shared<test::VirtualClock>();
    ApplicationUpdates updates(e);

    // Built under the console's own application font, which is sized in pixels: the card's text sizes
    // must not be derived from a point size that font does not have.
    auto warnings = std::make_unique<Warnings>();
    UpdateCard card(&updates);
    EXPECT_EQ(warnings->messages, QStringList());
    warnings.reset();
    auto* title = card.findChild<QLabel*>(QStringLiteral("updateTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("应用更新"));
    EXPECT_GT(title->font().pixelSize(), card.statusLabel()->font().pixelSize());
    auto* button = card.findChild<QPushButton*>(QStringLiteral("检查新版本"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("检查新版本"));
    EXPECT_EQ(card.statusLabel()->text(), QStringLiteral("此构建尚未配置签名更新源"));
    EXPECT_FALSE(button->isEnabled());
    button->click();  // disabled: nothing is asked

    updates.start(nullptr);
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(card.statusLabel()->text(), QStringLiteral("已开启自动更新，空闲时安装并保留系统权限"));
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(updater->user, 1);
    EXPECT_EQ(card.messageLabel()->text(), QStringLiteral("当前已是最新版本"));
    EXPECT_FALSE(card.messageLabel()->isHidden());

    // Every later status shows; none of them begins with "此构建", so the button stays usable.
    updates.updaterDidAbort(QStringLiteral("x"));
    EXPECT_EQ(card.statusLabel()->text(), QStringLiteral("更新未完成，当前版本继续运行"));
    EXPECT_TRUE(button->isEnabled());
}

}  // namespace

// Widgets need the GUI application object.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(app::style::baseFont());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

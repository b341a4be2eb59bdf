#pragma once

// A scripted accessibility desktop for the native installer's dialog steps: one browser application
// (process `browserPid`) whose folder dialog ("open-panel" sheet) appears when the page asks for it, with
// its Go-to sheet (opened by the Go-to shortcut, closed by Return), path field, current-folder popup and
// confirm button. Every call is recorded in `calls` ("frontmost", "key 5 0x120000", "set <value>",
// "press", "activate <pid> <options>", "prompt", "open <address>"), so a test can assert their order.
// Knobs bend one branch each.
//
//   test::FakeDesktop desktop;
//   desktop.onConfirm = [&](const QString& folder) { ... the browser loads `folder` ... };
//   desktop.showPanel();          // what the page's load-unpacked call does
//
// Element handles: 1 application, 2 window, 3 folder dialog, 4 popup, 5 confirm button, 6 Go-to sheet,
// 7 path field, 8 a second confirm button, 9 a second Go-to sheet, 10 an unrelated sheet; 100 and up a
// long chain of plain elements under the window (deep).

#include "platform/Desktop.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace wendar::test {

class FakeDesktop : public platform::Desktop {
public:
    static constexpr qint64 kBrowserPid = 4242;
    static constexpr qint64 kOtherPid = 777;

    // Knobs.
    bool isTrusted = true;
    bool activationRefused = false;
    bool unrelatedSheet = false;          // a sheet already open before the install
    bool panelNeverShows = false;         // the page's call opens nothing
    bool twoGoToSheets = false;
    int setValueCode = 0;                 // the desktop's answer to setting the path
    std::optional<QString> readBack;      // what the field reports instead of what was set
    bool goToSurvivesReturn = false;
    std::optional<QString> popupFolder;   // the folder the panel shows instead of the entered one
    std::optional<QString> confirmTitle = QStringLiteral("打开");  // nullopt: no title at all
    bool confirmEnabled = true;
    bool confirmEnabledAsText = false;    // "AXEnabled" reported as the text "true"
    bool twoConfirmButtons = false;
    bool pressRefused = false;
    bool keyEventsFail = false;
    int frontSwitchesAfterKeys = -1;      // after this many key presses another program is in front
    bool noFrontmost = false;
    int panelDepth = 0;                   // plain elements placed before the panel in the walk

    std::function<void(const QString& folder)> onConfirm;

    QStringList calls;
    int keys = 0;

    // The page asked for the folder dialog.
    void showPanel();
    bool panelShown() const { return m_panel; }
    bool goToShown() const { return m_goTo; }

    bool trusted() override { return isTrusted; }
    void promptForTrust() override { calls.append(QStringLiteral("prompt")); }
    void openAddress(const QString& address) override { calls.append(QStringLiteral("open ") + address); }
    platform::DesktopElement application(qint64 pid) override;
    std::optional<platform::DesktopValue> attribute(const platform::DesktopElement& element, const QString& name) override;
    int setValue(const platform::DesktopElement& element, const QString& value) override;
    bool press(const platform::DesktopElement& element) override;
    std::optional<qint64> frontmostPid() override;
    bool activate(qint64 pid, unsigned options) override;
    bool postKey(int keyCode, std::uint64_t flags) override;

private:
    QList<platform::DesktopElement> children(std::uint64_t handle) const;

    bool m_panel = false;
    bool m_goTo = false;
    QString m_field;
    QString m_shownFolder;
};

}  // namespace wendar::test

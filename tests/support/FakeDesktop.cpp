/*
 * An in-memory accessibility tree with fixed handles: app, window, an optional chain of panelDepth
 * elements, then a panel sheet holding a popup, one or two confirm buttons and, once opened, one
 * or two go-to sheets that share one text field. Four state members change in a set order:
 * showPanel shows the panel, key 5 with flags 0x120000 opens go-to, setValue fills the field, key
 * 36 closes go-to and sets the shown folder, and press confirms and hides the panel. The public
 * switches script failures, and each call a test may check is appended to calls.
 */
#include "support/FakeDesktop.h"

namespace wendar::test {

using platform::DesktopElement;
using platform::DesktopValue;

namespace {

// Chain handles run from kChain to kChain + panelDepth - 1. Handle 0, which application gives for
// other pids, has no children and no attributes.
constexpr std::uint64_t kApp = 1, kWindow = 2, kPanel = 3, kPopup = 4, kConfirm = 5, kGoTo = 6, kField = 7, kConfirm2 = 8,
                        kGoTo2 = 9, kSheet = 10, kChain = 100;

QList<DesktopElement> handles(std::initializer_list<std::uint64_t> list) {
    QList<DesktopElement> out;
    for (auto h : list) out.append(DesktopElement{h});
    return out;
}

// Trailing slashes are removed, except for a lone "/", and the text after the last slash is kept.
// For example, "/a/Dev/" gives "Dev", "name" gives "name" and "/" gives "".
QString lastComponent(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

void FakeDesktop::showPanel() {
    // A shown panel always starts on "Downloads", whatever folder was shown before.
    if (panelNeverShows) return;
    m_panel = true;
    m_shownFolder = QStringLiteral("Downloads");
}

DesktopElement FakeDesktop::application(qint64 pid) {
    calls.append(QStringLiteral("application %1").arg(pid));
    return DesktopElement{pid == kBrowserPid ? kApp : 0};
}

QList<DesktopElement> FakeDesktop::children(std::uint64_t handle) const {
    switch (handle) {
    case kApp: return handles({kWindow});
    case kWindow: {
        QList<DesktopElement> out;
        // When a chain is configured, the window reaches the panel only through it. An unrelated
        // sheet is added next to the chain or panel.
        if (panelDepth > 0) out.append(DesktopElement{kChain});
        else if (m_panel) out.append(DesktopElement{kPanel});
        if (unrelatedSheet) out.append(DesktopElement{kSheet});
        return out;
    }
    case kPanel: {
        QList<DesktopElement> out = handles({kPopup, kConfirm});
        if (twoConfirmButtons) out.append(DesktopElement{kConfirm2});
        if (m_goTo) out.append(DesktopElement{kGoTo});
        if (m_goTo && twoGoToSheets) out.append(DesktopElement{kGoTo2});
        return out;
    }
    case kGoTo: return handles({kField});
    case kGoTo2: return handles({kField});
    default: break;
    }
    // With panelDepth 3 the path runs 100, 101, 102, then the panel. While the panel is hidden,
    // 102 has no children.
    if (handle >= kChain && handle < kChain + std::uint64_t(panelDepth)) {
        const std::uint64_t next = handle + 1;
        if (next < kChain + std::uint64_t(panelDepth)) return handles({next});
        return m_panel ? handles({kPanel}) : QList<DesktopElement>{};
    }
    return {};
}

std::optional<DesktopValue> FakeDesktop::attribute(const DesktopElement& element, const QString& name) {
    const std::uint64_t h = element.handle;
    // Any handle answers AXChildren, including unknown ones, where the list is empty. Every other
    // name is looked up per handle, and an unknown name gives nullopt.
    if (name == QLatin1String("AXChildren")) return DesktopValue(children(h));
    const auto text = [](const char* s) { return std::optional<DesktopValue>(DesktopValue(QString::fromUtf8(s))); };
    switch (h) {
    case kPanel:
        if (name == QLatin1String("AXRole")) return text("AXSheet");
        if (name == QLatin1String("AXIdentifier")) return text("open-panel");
        break;
    case kSheet:
        if (name == QLatin1String("AXRole")) return text("AXSheet");
        break;
    case kGoTo:
    case kGoTo2:
        if (name == QLatin1String("AXIdentifier")) return text("GoToWindow");
        if (name == QLatin1String("AXRole")) return text("AXSheet");
        break;
    case kField:
        if (name == QLatin1String("AXIdentifier")) return text("PathTextField");
        if (name == QLatin1String("AXRole")) return text("AXTextField");
        // readBack, when set, hides what was actually written to the field.
        if (name == QLatin1String("AXValue")) return DesktopValue(readBack.value_or(m_field));
        break;
    case kPopup:
        if (name == QLatin1String("AXIdentifier")) return text("where popup");
        if (name == QLatin1String("AXValue")) return DesktopValue(m_shownFolder);
        break;
    case kConfirm:
    case kConfirm2:
        if (name == QLatin1String("AXIdentifier")) return text("OKButton");
        if (name == QLatin1String("AXRole")) return text("AXButton");
        if (name == QLatin1String("AXTitle")) {
            if (!confirmTitle) return std::nullopt;
            return DesktopValue(*confirmTitle);
        }
        if (name == QLatin1String("AXEnabled")) {
            // confirmEnabledAsText makes AXEnabled a string ("true" or "false") instead of a bool.
            if (confirmEnabledAsText) return text(confirmEnabled ? "true" : "false");
            return DesktopValue(confirmEnabled);
        }
        break;
    default: break;
    }
    return std::nullopt;
}

int FakeDesktop::setValue(const DesktopElement& element, const QString& value) {
    // The call is logged before setValueCode is checked. A nonzero code is returned and the value
    // is not stored.
    calls.append(QStringLiteral("set ") + value);
    if (setValueCode != 0) return setValueCode;
    if (element.handle == kField) m_field = value;
    return 0;
}

bool FakeDesktop::press(const DesktopElement& element) {
    calls.append(QStringLiteral("press"));
    // Pressing works only while the panel is shown and only on a confirm button. Success hides the
    // panel and passes the field text to onConfirm.
    if (pressRefused || !m_panel || (element.handle != kConfirm && element.handle != kConfirm2)) return false;
    m_panel = false;
    if (onConfirm) onConfirm(m_field);
    return true;
}

std::optional<qint64> FakeDesktop::frontmostPid() {
    calls.append(QStringLiteral("frontmost"));
    if (noFrontmost) return std::nullopt;
    // keys counts only the key posts that succeeded. With frontSwitchesAfterKeys 2, the browser
    // stays frontmost until the second successful key, and after that kOtherPid is returned. A
    // negative value turns the switch off.
    if (frontSwitchesAfterKeys >= 0 && keys >= frontSwitchesAfterKeys) return kOtherPid;
    return kBrowserPid;
}

bool FakeDesktop::activate(qint64 pid, unsigned options) {
    calls.append(QStringLiteral("activate %1 %2").arg(pid).arg(options));
    return !activationRefused && pid == kBrowserPid;
}

bool FakeDesktop::postKey(int keyCode, std::uint64_t flags) {
    // Flags are logged in hex, so key 5 with flags 0x120000 is logged as "key 5 0x120000".
    calls.append(QStringLiteral("key %1 0x%2").arg(keyCode).arg(flags, 0, 16));
    if (keyEventsFail) return false;
    ++keys;
    // This key combination opens go-to only while the panel is shown.
    if (keyCode == 5 && flags == 0x120000 && m_panel) m_goTo = true;
    if (keyCode == 36 && flags == 0 && m_goTo) {
        if (!goToSurvivesReturn) m_goTo = false;
        // Without a scripted popupFolder, the shown folder becomes the last part of the field. For
        // example, "/a/Dev/" shows "Dev".
        m_shownFolder = popupFolder.value_or(lastComponent(m_field));
    }
    return true;
}

}  // namespace wendar::test

// The key that opens GTK 4's location field ("/"), typed by the desktop layer into a window of the test's own
// on the test display: on keyboards of several layouts, with a person's modifiers held, latched or locked,
// and under a grab of the server, as a relay between the layer and the display sees its requests.

#include "platform/linux/X11Display.h"
#include "support/ChromiumProcess.h"
#include "support/TaskRunner.h"
#include "DisplayRelay.h"
#include "X11Desktop.h"

#include <gtest/gtest.h>

// After gtest's headers: Xlib's macros ("None", "Bool") would break them.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wendar;
using namespace std::chrono_literals;
using Typed = platform::X11Display::Typed;

namespace {

// Requests of the X protocol (core opcodes; XTEST's and XKB's minor ones).
constexpr int kGrabServer = 36;
constexpr int kUngrabServer = 37;
constexpr int kGetInputFocus = 43;
constexpr int kFakeInput = 2;
constexpr int kGetState = 4;

// The keyboard's state as XKB keeps it, and which keys are down.
struct KeyboardState {
    unsigned baseMods = 0, latchedMods = 0, lockedMods = 0, lockedGroup = 0, group = 0;
    std::vector<int> down;
    std::string text() const {
        std::string keys;
        for (int k : down) keys += " " + std::to_string(k);
        return "base " + std::to_string(baseMods) + ", latched " + std::to_string(latchedMods) + ", locked " + std::to_string(lockedMods) +
               ", group " + std::to_string(group) + " (locked " + std::to_string(lockedGroup) + "), keys down:" + keys;
    }
};

// A top-level window of the test's own that a person types into: shown, holding the keyboard, naming this
// process as its program's, and seeing every key that comes to it. Its connection is made after the
// keyboard's layout, so that it reads the keys with that layout; it throws DisplayLost once the display went
// away.
class KeyWindow {
public:
    explicit KeyWindow(const QString& display) : m_name(display), m_connection(display), m_display(m_connection.get()) {
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 60, 60, 300, 200, 0, 0, 0xffffff);
        XStoreName(m_display, m_window, "wendar test: the window keys are typed into");
        const long pid = ::getpid();
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(m_display, m_window, &hints);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        m_connection.check();
    }
    ~KeyWindow() {
        if (!m_connection.lost()) XDestroyWindow(m_display, m_window);
    }
    KeyWindow(const KeyWindow&) = delete;
    KeyWindow& operator=(const KeyWindow&) = delete;

    unsigned long window() const { return m_window; }
    // Shown and holding the keyboard, as after a person's click into it.
    bool focus() {
        const bool shown = m_connection.waitUntil(
            [&] {
                XWindowAttributes attributes{};
                return XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable;
            },
            10s, 20ms);
        return shown && test::focusWindow(m_name, m_window, 10s);
    }
    // Modifiers latched (as sticky keys do) or locked (Caps Lock), or no longer.
    void latch(unsigned mods, bool on) {
        XkbLatchModifiers(m_display, XkbUseCoreKbd, mods, on ? mods : 0);
        XSync(m_display, False);
        m_connection.check();
    }
    void lock(unsigned mods, bool on) {
        XkbLockModifiers(m_display, XkbUseCoreKbd, mods, on ? mods : 0);
        XSync(m_display, False);
        m_connection.check();
    }
    KeyboardState state() {
        XkbStateRec xkb{};
        XkbGetState(m_display, XkbUseCoreKbd, &xkb);
        KeyboardState s{xkb.base_mods, xkb.latched_mods, xkb.locked_mods, xkb.locked_group, xkb.group, {}};
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        m_connection.check();
        for (int k = 0; k < 256; ++k)
            if (keys[k / 8] & (1 << (k % 8))) s.down.push_back(k);
        return s;
    }
    // The characters of the keys pressed in the window since the last call, as its program reads them with
    // the state each key came with; modifier keys left out.
    QString typed() {
        XSync(m_display, False);
        QString text;
        while (!m_connection.lost() && XPending(m_display)) {
            XEvent event{};
            XNextEvent(m_display, &event);
            if (event.type != KeyPress) continue;
            KeySym symbol = NoSymbol;
            unsigned consumed = 0;
            XkbLookupKeySym(m_display, KeyCode(event.xkey.keycode), event.xkey.state, &consumed, &symbol);
            if (IsModifierKey(symbol)) continue;
            const char* name = XKeysymToString(symbol);
            text += symbol == XK_slash ? QStringLiteral("/") : QStringLiteral("<%1>").arg(QString::fromLatin1(name ? name : "?"));
            // Modifiers the key came with that did not go into its symbol (Control, Alt) make it another key.
            const unsigned others = event.xkey.state & ~consumed & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask);
            if (others) text += QStringLiteral("+mods%1").arg(others);
        }
        m_connection.check();
        return text;
    }

private:
    QString m_name;
    test::DisplayConnection m_connection;
    Display* m_display = nullptr;
    unsigned long m_window = 0;
};

// The test display (with the window manager the test command chose), its keymap put back after each test.
class DesktopKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::testDisplay().isEmpty()) << "no virtual display: run under scripts/test-session";
        try {
            manager = test::startChosenDesktop(test::testDisplay());
            keymap = std::make_unique<test::KeymapSwap>(test::testDisplay());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }

    std::unique_ptr<test::WindowManager> manager;
    std::unique_ptr<test::KeymapSwap> keymap;
};

TEST_F(DesktopKeys, TheLocationKeyArrivesAsSlashOnEveryLayoutWhateverThePersonHolds) {
    enum class Person { Nothing, HoldsShift, HoldsControl, LatchedShift, LocksCapitals };
    const struct {
        const char* name;
        const char* layout;
        const char* symbols;  // empty: the layout's own
        Person person;
    } cases[] = {
        {"US", "us", "", Person::Nothing},
        {"German: Shift+7", "de", "", Person::Nothing},
        {"French: Shift+colon", "fr", "", Person::Nothing},
        {"US, Shift held", "us", "", Person::HoldsShift},
        {"German, Shift held", "de", "", Person::HoldsShift},
        {"French, Control held", "fr", "", Person::HoldsControl},
        {"US, Shift latched", "us", "", Person::LatchedShift},
        {"German, Caps Lock on", "de", "", Person::LocksCapitals},
        {"only in the second group", "us,de", "pc+us+wendar(noslash)+de:2+inet(evdev)", Person::Nothing},
        {"only at the third level", "us", "pc+us+wendar(thirdlevel)+inet(evdev)+level3(ralt_switch)", Person::HoldsShift},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(keymap->load(QString::fromLatin1(c.layout), QString::fromLatin1(c.symbols)).toStdString(), "");
        KeyWindow w(test::testDisplay());
        ASSERT_TRUE(w.focus()) << "the test's window did not get the keyboard";
        std::unique_ptr<test::HeldKey> held;
        switch (c.person) {
            case Person::Nothing: break;
            case Person::HoldsShift: held = std::make_unique<test::HeldKey>(test::testDisplay(), XK_Shift_L); break;
            case Person::HoldsControl: held = std::make_unique<test::HeldKey>(test::testDisplay(), XK_Control_L); break;
            case Person::LatchedShift: w.latch(ShiftMask, true); break;
            case Person::LocksCapitals: w.lock(LockMask, true); break;
        }
        const KeyboardState before = w.state();
        w.typed();

        const platform::X11Display x(test::testDisplay());
        ASSERT_TRUE(x.get());
        EXPECT_EQ(x.typeKeyInto(w.window(), XK_slash), Typed::Yes);
        EXPECT_EQ(w.typed().toStdString(), "/");
        // The person's keyboard as it was: held keys down again, latches and locks and the group put back.
        const KeyboardState after = w.state();
        EXPECT_EQ(after.text(), before.text());

        if (c.person == Person::LatchedShift) w.latch(ShiftMask, false);
        if (c.person == Person::LocksCapitals) w.lock(LockMask, false);
    }
}

// A layout with "/" nowhere: nothing at all is typed, and the caller learns that no key gives it.
TEST_F(DesktopKeys, ALayoutWithoutSlashTypesNothing) {
    ASSERT_EQ(keymap->load(QStringLiteral("us"), QStringLiteral("pc+us+wendar(noslash)+inet(evdev)")).toStdString(), "");
    KeyWindow w(test::testDisplay());
    ASSERT_TRUE(w.focus()) << "the test's window did not get the keyboard";
    w.typed();
    const KeyboardState before = w.state();
    const platform::X11Display x(test::testDisplay());
    ASSERT_TRUE(x.get());
    EXPECT_EQ(x.typeKeyInto(w.window(), XK_slash), Typed::NoSuchKey);
    EXPECT_EQ(w.typed().toStdString(), "");
    EXPECT_EQ(w.state().text(), before.text());
}

// A modifier held that the layer cannot let up for the press (set by a key that is no modifier key of the
// keyboard's, as a key of another input device is not the layer's to let up): no key rather than a wrong one.
TEST_F(DesktopKeys, AModifierThatCannotBeLetUpTypesNothing) {
    ASSERT_EQ(keymap->load(QStringLiteral("us"), QStringLiteral("pc+us+wendar(hiddenshift)+inet(evdev)")).toStdString(), "");
    KeyWindow w(test::testDisplay());
    ASSERT_TRUE(w.focus()) << "the test's window did not get the keyboard";
    const test::HeldKey held(test::testDisplay(), XK_F13);
    w.typed();
    const KeyboardState before = w.state();
    ASSERT_EQ(before.baseMods, unsigned(ShiftMask));
    const platform::X11Display x(test::testDisplay());
    ASSERT_TRUE(x.get());
    EXPECT_EQ(x.typeKeyInto(w.window(), XK_slash), Typed::NotNow);
    EXPECT_EQ(w.typed().toStdString(), "");
    EXPECT_EQ(w.state().text(), before.text());
}

// The key goes in only while the server serves the layer alone, and only after it found the keyboard's
// focus in the window under that grab; with the focus elsewhere nothing is typed.
TEST_F(DesktopKeys, TheKeyIsTypedUnderAGrabOfTheServerAfterTheFocusWasSeenInTheWindow) {
    test::DisplayRelay relay(test::testDisplay());
    KeyWindow w(test::testDisplay());
    KeyWindow other(test::testDisplay());
    int xtest = 0, xkb = 0;
    {
        const test::DisplayConnection own(test::testDisplay());
        int event = 0, error = 0;
        ASSERT_TRUE(XQueryExtension(own.get(), "XTEST", &xtest, &event, &error));
        ASSERT_TRUE(XQueryExtension(own.get(), "XKEYBOARD", &xkb, &event, &error));
    }

    // What the layer sends to the display for one key, until its connection's end has passed the relay.
    const auto requests = [&](bool typedKey) {
        std::vector<test::DisplayRelay::Request> sent;
        const int before = relay.connections();
        {
            const platform::X11Display x(relay.name());
            EXPECT_TRUE(x.get());
            if (!x.get()) return sent;
            EXPECT_EQ(x.typeKeyInto(w.window(), XK_slash), typedKey ? Typed::Yes : Typed::NotNow);
        }
        EXPECT_EQ(relay.connections(), before + 1);
        test::pumpUntil([&] { return relay.closed(before + 1); }, 10s, 10ms);
        return relay.requests(before + 1);
    };
    const auto fakeInput = [&](const test::DisplayRelay::Request& r) { return r.major == xtest && r.minor == kFakeInput; };

    // The focus in another window: a look under the grab, no key.
    ASSERT_TRUE(other.focus());
    w.typed();
    const auto elsewhere = requests(false);
    EXPECT_EQ(std::count_if(elsewhere.begin(), elsewhere.end(), fakeInput), 0);
    EXPECT_EQ(w.typed().toStdString(), "");

    ASSERT_TRUE(w.focus());
    const auto sent = requests(true);
    EXPECT_EQ(w.typed().toStdString(), "/");
    const auto at = [&](auto match) { return std::find_if(sent.begin(), sent.end(), match) - sent.begin(); };
    const auto lastAt = [&](auto match) { return sent.rend() - std::find_if(sent.rbegin(), sent.rend(), match) - 1; };
    const long grab = at([](const auto& r) { return r.major == kGrabServer; });
    const long ungrab = at([](const auto& r) { return r.major == kUngrabServer; });
    const long firstKey = at(fakeInput);
    const long lastKey = lastAt(fakeInput);
    const auto inGrab = [&](auto match) {
        const auto from = sent.begin() + std::min<long>(grab + 1, long(sent.size()));
        const auto to = sent.begin() + std::min<long>(firstKey, long(sent.size()));
        return std::find_if(from, to, match) != to;
    };
    ASSERT_LT(firstKey, long(sent.size())) << "no key was sent";
    EXPECT_LT(grab, firstKey) << "no grab of the server before the key";
    EXPECT_TRUE(inGrab([](const auto& r) { return r.major == kGetInputFocus; })) << "the focus was not looked at under the grab";
    EXPECT_TRUE(inGrab([&](const auto& r) { return r.major == xkb && r.minor == kGetState; })) << "the keyboard's state was not read under the grab";
    EXPECT_LT(ungrab, long(sent.size())) << "the grab of the server did not end";
    EXPECT_GT(ungrab, lastKey) << "the grab ended before the last key";
}

}  // namespace

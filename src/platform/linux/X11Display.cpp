#include "platform/linux/X11Display.h"

#include "platform/FolderDialog.h"
#include "util/Errors.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/res.h>
// xkb.h names a field "explicit": not C++ as it stands.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace wendar::platform {

namespace {

// How long the display may take to accept us, and to answer each request.
constexpr qint64 kAnswerMs = 3000;
constexpr auto kRetryConnect = std::chrono::milliseconds(20);

// Families of the user's authority file (X11/X.h, X11/Xauth.h).
constexpr unsigned kFamilyInternet = 0;
constexpr unsigned kFamilyInternet6 = 6;
constexpr unsigned kFamilyLocal = 256;

constexpr quint32 kIconicState = 3;  // ICCCM's WM_STATE
constexpr xcb_window_t kPointerRoot = 1;

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void lost() { throw WendarError(folderdialog::kDisplayLost); }

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// Waits until `fd` is ready for `events`; false when `deadlineMs` passed first.
bool ready(int fd, short events, qint64 deadlineMs) {
    for (;;) {
        const qint64 left = deadlineMs - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // a fault shows in the read or write that follows
    }
}

// Connects `fd` to `address`, bounded: a server that has stopped accepting lets a local connection wait in
// its backlog for ever, or refuses it with EAGAIN while the backlog is full. False when the server refused
// or is not there; throws when it did not accept in time.
bool connectBounded(int fd, const sockaddr* address, socklen_t length, qint64 deadlineMs) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (::connect(fd, address, length) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (nowMs() >= deadlineMs) lost();
            std::this_thread::sleep_for(kRetryConnect);
            continue;
        }
        if (errno != EINPROGRESS) return false;
        if (!ready(fd, POLLOUT, deadlineMs)) lost();
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

// A socket connected to the server of display `number` on this machine (its abstract name first, then its
// file), -1 when there is none.
int connectLocal(int number, qint64 deadlineMs) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const std::size_t offset : {std::size_t(1), std::size_t(0)}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (offset + path.size() >= sizeof address.sun_path) return -1;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (offset ? 0 : 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        bool connected = false;
        try {
            connected = connectBounded(fd, reinterpret_cast<const sockaddr*>(&address), length, deadlineMs);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (connected) return fd;
        ::close(fd);
    }
    return -1;
}

// Where the connection leads, as the user's authority file names it.
struct Peer {
    unsigned family = kFamilyLocal;
    std::string address;
};

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A socket connected to display `number` of `host` over TCP, -1 when there is none.
int connectTcp(const std::string& host, int number, Peer& peer, qint64 deadlineMs) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        bool connected = false;
        try {
            connected = connectBounded(fd, a->ai_addr, a->ai_addrlen, deadlineMs);
        } catch (...) {
            ::close(fd);
            ::freeaddrinfo(found);
            throw;
        }
        if (!connected) {
            ::close(fd);
            fd = -1;
            continue;
        }
        peer = Peer{kFamilyLocal, hostName()};
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (ntohl(in->sin_addr.s_addr) >> 24 != 127)
                peer = Peer{kFamilyInternet, std::string(reinterpret_cast<const char*>(&in->sin_addr), 4)};
        } else if (a->ai_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (IN6_IS_ADDR_V4MAPPED(&in->sin6_addr))
                peer = Peer{kFamilyInternet, std::string(reinterpret_cast<const char*>(&in->sin6_addr) + 12, 4)};
            else if (!IN6_IS_ADDR_LOOPBACK(&in->sin6_addr))
                peer = Peer{kFamilyInternet6, std::string(reinterpret_cast<const char*>(&in->sin6_addr), 16)};
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// The X protocol's greeting on the connected socket `fd`, with the user's cookie for the display when the
// authority file has one; xcb waits for the server's answer without a bound, so it waits on a thread of its
// own, and a server silent past `deadlineMs` has its socket shut under it. Null when the server refused us;
// throws when it did not answer in time.
xcb_connection_t* greet(int fd, const Peer& peer, int number, qint64 deadlineMs) {
    char cookieName[] = "MIT-MAGIC-COOKIE-1";
    char* types[] = {cookieName};
    const int typeLengths[] = {int(sizeof cookieName - 1)};
    const std::string display = std::to_string(number);
    std::unique_ptr<Xauth, void (*)(Xauth*)> cookie(
        XauGetBestAuthByAddr(peer.family, unsigned(peer.address.size()), peer.address.data(), unsigned(display.size()),
                             display.data(), 1, types, typeLengths),
        [](Xauth* a) {
            if (a) XauDisposeAuth(a);
        });
    xcb_auth_info_t info{};
    if (cookie) info = xcb_auth_info_t{cookie->name_length, cookie->name, cookie->data_length, cookie->data};

    // xcb owns `fd` from here (it closes it even when the greeting fails): the copy keeps the socket at hand.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        ::close(fd);
        return nullptr;
    }
    xcb_auth_info_t* auth = cookie ? &info : nullptr;
    std::future<xcb_connection_t*> greeting;
    try {
        greeting = std::async(std::launch::async, [fd, auth] { return xcb_connect_to_fd(fd, auth); });
    } catch (...) {
        ::close(fd);
        ::close(held);
        throw;
    }
    const bool late = greeting.wait_for(std::chrono::milliseconds(std::max<qint64>(0, deadlineMs - nowMs()))) ==
                      std::future_status::timeout;
    if (late) ::shutdown(held, SHUT_RDWR);
    xcb_connection_t* connection = greeting.get();
    ::close(held);
    if (late) {
        xcb_disconnect(connection);
        lost();
    }
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return connection;
}

// ---- the keyboard as XKB describes it ------------------------------------------------------------------

// XKB's rule for a group number past a key's groups (the high bits of the key's group information).
constexpr quint8 kClampIntoRange = 0x40;
constexpr quint8 kRedirectIntoRange = 0x80;

// The group of a key (`groupInfo`: its number of groups and its rule) whose symbols it gives while the
// keyboard's group is `group`; -1 for a key without symbols.
int keyGroup(quint8 groupInfo, int group) {
    const int groups = groupInfo & 0x0f;
    if (groups == 0) return -1;
    if (group < groups) return group;
    if (groupInfo & kRedirectIntoRange) {
        const int to = (groupInfo >> 4) & 0x3;
        return to < groups ? to : 0;
    }
    if (groupInfo & kClampIntoRange) return groups - 1;
    return group % groups;
}

// A key type: the modifiers it looks at, and the level that each combination of them selects.
struct KeyType {
    quint8 mask = 0;
    int levels = 1;
    std::vector<std::pair<quint8, int>> entries;  // the modifiers and the level of each of its active rules

    int levelOf(quint8 mods) const {
        for (const auto& [entryMods, level] : entries)
            if (entryMods == (mods & mask)) return level;
        return 0;
    }
    // The modifiers (of its mask) that select `level`; none when no combination does.
    std::optional<quint8> modsFor(int level) const {
        if (levelOf(0) == level) return quint8(0);
        for (const auto& [entryMods, entryLevel] : entries)
            if (entryLevel == level && levelOf(entryMods) == level) return entryMods;
        return std::nullopt;
    }
};

// A place of a symbol on the keyboard: its key, the key's group and the modifiers of the level.
struct KeyPlace {
    xcb_keycode_t key = 0;
    quint8 groupInfo = 0;
    int group = 0;
    quint8 mask = 0;  // the modifiers the key's type looks at
    quint8 mods = 0;  // those of them that select the level
};

struct Keyboard {
    std::vector<KeyPlace> places;       // of the symbol looked for, in the order of the keys
    std::array<quint8, 256> modifiers{};  // the real modifiers each key sets (its modifier map)

    // The place that takes the fewest changes from `state`: in the key's group of the moment if there is
    // one, at the level its modifiers already select if there is one.
    KeyPlace nearest(const xcb_xkb_get_state_reply_t& state) const {
        const auto changes = [&](const KeyPlace& p) {
            return (keyGroup(p.groupInfo, state.group) == p.group ? 0 : 2) + ((state.mods & p.mask) == p.mods ? 0 : 1);
        };
        return *std::min_element(places.begin(), places.end(),
                                 [&](const KeyPlace& a, const KeyPlace& b) { return changes(a) < changes(b); });
    }
};

// The places of `keysym` on the keyboard of an XKB map (its types, symbols and modifier map).
Keyboard readKeyboard(const xcb_xkb_get_map_reply_t* reply, quint32 keysym) {
    xcb_xkb_get_map_map_t map{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply), reply->nTypes, reply->nKeySyms, reply->nKeyActions, reply->totalActions,
                               reply->totalKeyBehaviors, reply->virtualMods, reply->totalKeyExplicit, reply->totalModMapKeys,
                               reply->totalVModMapKeys, reply->present, &map);
    std::vector<KeyType> types;
    for (auto it = xcb_xkb_get_map_map_types_rtrn_iterator(reply, &map); it.rem; xcb_xkb_key_type_next(&it)) {
        KeyType type;
        type.mask = it.data->mods_mask;
        type.levels = it.data->numLevels;
        const xcb_xkb_kt_map_entry_t* entries = xcb_xkb_key_type_map(it.data);
        for (int i = 0; i < xcb_xkb_key_type_map_length(it.data); ++i)
            if (entries[i].active) type.entries.emplace_back(entries[i].mods_mask, entries[i].level);
        types.push_back(std::move(type));
    }
    Keyboard keyboard;
    int code = reply->firstKeySym;
    for (auto it = xcb_xkb_get_map_map_syms_rtrn_iterator(reply, &map); it.rem; xcb_xkb_key_sym_map_next(&it), ++code) {
        const xcb_xkb_key_sym_map_t* key = it.data;
        const xcb_keysym_t* syms = xcb_xkb_key_sym_map_syms(key);
        const int groups = std::min(key->groupInfo & 0x0f, 4);
        for (int group = 0; group < groups; ++group) {
            if (key->kt_index[group] >= types.size()) continue;
            const KeyType& type = types[key->kt_index[group]];
            for (int level = 0; level < std::min<int>(key->width, type.levels); ++level) {
                const int index = group * key->width + level;
                if (index >= xcb_xkb_key_sym_map_syms_length(key) || syms[index] != keysym) continue;
                if (const auto mods = type.modsFor(level))
                    keyboard.places.push_back(KeyPlace{xcb_keycode_t(code), key->groupInfo, group, type.mask, *mods});
            }
        }
    }
    const xcb_xkb_key_mod_map_t* modmap = xcb_xkb_get_map_map_modmap_rtrn(&map);
    for (int i = 0; i < xcb_xkb_get_map_map_modmap_rtrn_length(reply, &map); ++i) keyboard.modifiers[modmap[i].keycode] = modmap[i].mods;
    return keyboard;
}

// XKB's LatchLockState for the core keyboard, setting every lock and latch: the locked modifiers and group
// and the latched modifiers and group. (xcb's description of the request has no field for the latched
// modifiers: the protocol's byte after affectModLatches.)
void latchLock(xcb_connection_t* connection, quint8 lockedMods, quint8 lockedGroup, quint8 latchedMods, qint16 latchedGroup) {
    static const xcb_protocol_request_t request = {2, &xcb_xkb_id, XCB_XKB_LATCH_LOCK_STATE, 1};
    xcb_xkb_latch_lock_state_request_t out{};
    out.deviceSpec = XCB_XKB_ID_USE_CORE_KBD;
    out.affectModLocks = 0xff;
    out.modLocks = lockedMods;
    out.lockGroup = 1;
    out.groupLock = lockedGroup;
    out.affectModLatches = 0xff;
    out.pad0 = latchedMods;
    out.latchGroup = 1;
    out.groupLatch = quint16(latchedGroup);
    iovec parts[4];
    parts[2].iov_base = &out;
    parts[2].iov_len = sizeof out;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = -sizeof out & 3;
    xcb_send_request(connection, 0, parts + 2, &request);
}

}  // namespace

X11Display::X11Display(const QString& name) {
    const QByteArray n = name.isEmpty() ? qgetenv("DISPLAY") : name.toLocal8Bit();
    char* host = nullptr;
    int number = 0;
    int screen = 0;
    if (n.isEmpty() || !xcb_parse_display(n.constData(), &host, &number, &screen)) return;
    const std::string h = host ? host : "";
    std::free(host);

    const qint64 deadline = nowMs() + kAnswerMs;
    Peer peer{kFamilyLocal, hostName()};
    const int fd = h.empty() || h == "unix" ? connectLocal(number, deadline) : connectTcp(h, number, peer, deadline);
    if (fd < 0) return;
    m_connection = greet(fd, peer, number, deadline);
    if (!m_connection) return;

    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
    if (!roots.rem) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    m_root = roots.data->root;
}

X11Display::~X11Display() {
    if (m_connection) xcb_disconnect(m_connection);
}

void X11Display::waitForInput(qint64 deadlineMs) const {
    if (xcb_connection_has_error(m_connection)) lost();
    if (!ready(xcb_get_file_descriptor(m_connection), POLLIN, deadlineMs)) lost();
}

void* X11Display::reply(unsigned int sequence) const {
    if (xcb_flush(m_connection) <= 0) lost();
    const qint64 deadline = nowMs() + kAnswerMs;
    for (;;) {
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(m_connection, sequence, &answer, &error)) {
            std::free(error);  // a window that went away meanwhile: no answer
            if (!answer && xcb_connection_has_error(m_connection)) lost();
            return answer;
        }
        waitForInput(deadline);
    }
}

quint32 X11Display::atom(const char* name) const {
    const auto known = m_atoms.find(name);
    if (known != m_atoms.end()) return known->second;
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> answer(static_cast<xcb_intern_atom_reply_t*>(reply(cookie.sequence)));
    const quint32 value = answer ? answer->atom : quint32(XCB_ATOM_NONE);
    m_atoms.emplace(name, value);
    return value;
}

std::vector<X11Display::Window> X11Display::children(Window w, Window* parent) const {
    const xcb_query_tree_cookie_t cookie = xcb_query_tree(m_connection, xcb_window_t(w));
    const Reply<xcb_query_tree_reply_t> tree(static_cast<xcb_query_tree_reply_t*>(reply(cookie.sequence)));
    if (parent) *parent = tree ? tree->parent : 0;
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return std::vector<Window>(first, first + xcb_query_tree_children_length(tree.get()));
}

QByteArray X11Display::bytes(Window w, quint32 property, quint32 type) const {
    const xcb_get_property_cookie_t cookie = xcb_get_property(m_connection, 0, xcb_window_t(w), property, type, 0, 1024);
    const Reply<xcb_get_property_reply_t> value(static_cast<xcb_get_property_reply_t*>(reply(cookie.sequence)));
    if (!value || value->format != 8 || value->type != type) return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(value.get())), xcb_get_property_value_length(value.get()));
}

std::vector<quint32> X11Display::cardinals(Window w, quint32 property, quint32 type, quint32 limit) const {
    const xcb_get_property_cookie_t cookie = xcb_get_property(m_connection, 0, xcb_window_t(w), property, type, 0, limit);
    const Reply<xcb_get_property_reply_t> value(static_cast<xcb_get_property_reply_t*>(reply(cookie.sequence)));
    if (!value || value->format != 32 || value->type != type) return {};
    const auto* first = static_cast<const quint32*>(xcb_get_property_value(value.get()));
    return std::vector<quint32>(first, first + xcb_get_property_value_length(value.get()) / 4);
}

std::optional<qint64> X11Display::windowPid(Window w) const {
    const auto values = cardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    if (values.empty()) return std::nullopt;
    return qint64(values.front());
}

X11Display::Window X11Display::transientFor(Window w) const {
    const auto owner = cardinals(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    return owner.empty() ? 0 : Window(owner.front());
}

QString X11Display::title(Window w) const {
    QByteArray name = bytes(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (name.isNull()) name = bytes(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    return QString::fromUtf8(name);
}

QString X11Display::role(Window w) const { return QString::fromUtf8(bytes(w, atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING)); }

bool X11Display::isDialog(Window w) const {
    if (transientFor(w) != 0) return true;
    const quint32 dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    for (quint32 type : cardinals(w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM))
        if (type == dialog) return true;
    return false;
}

bool X11Display::viewable(Window w) const {
    const xcb_get_window_attributes_cookie_t cookie = xcb_get_window_attributes(m_connection, xcb_window_t(w));
    const Reply<xcb_get_window_attributes_reply_t> attributes(static_cast<xcb_get_window_attributes_reply_t*>(reply(cookie.sequence)));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Display::iconic(Window w) const {
    const quint32 wmState = atom("WM_STATE");
    const auto state = cardinals(w, wmState, wmState, 1);
    if (!state.empty() && state.front() == kIconicState) return true;
    const quint32 hidden = atom("_NET_WM_STATE_HIDDEN");
    for (quint32 value : cardinals(w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM))
        if (value == hidden) return true;
    return false;
}

long X11Display::area(Window w) const {
    const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(m_connection, xcb_drawable_t(w));
    const Reply<xcb_get_geometry_reply_t> geometry(static_cast<xcb_get_geometry_reply_t*>(reply(cookie.sequence)));
    return geometry ? long(geometry->width) * long(geometry->height) : 0;
}

bool X11Display::managed() const {
    const quint32 supporting = atom("_NET_SUPPORTING_WM_CHECK");
    const auto check = cardinals(m_root, supporting, XCB_ATOM_WINDOW, 1);
    if (check.empty() || check.front() == 0) return false;
    const auto self = cardinals(Window(check.front()), supporting, XCB_ATOM_WINDOW, 1);
    if (self.empty() || self.front() != check.front()) return false;
    const quint32 active = atom("_NET_ACTIVE_WINDOW");
    for (quint32 hint : cardinals(m_root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM))
        if (hint == active) return true;
    return false;
}

std::vector<X11Display::Window> X11Display::topLevels() const {
    if (managed()) {
        const auto clients = cardinals(m_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        return std::vector<Window>(clients.begin(), clients.end());
    }
    return children(m_root);
}

std::optional<X11Display::Client> X11Display::clientOf(Window w) const {
    for (int depth = 0; depth < 64 && w != 0 && w != m_root; ++depth) {
        if (const auto pid = windowPid(w)) return Client{w, *pid};
        Window parent = 0;
        children(w, &parent);
        w = parent;
    }
    return std::nullopt;
}

std::optional<qint64> X11Display::processOf(Window w) const {
    const auto client = clientOf(w);
    return client ? std::optional<qint64>(client->pid) : std::nullopt;
}

std::optional<X11Display::Client> X11Display::focusedClient() const {
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(m_connection);
    const Reply<xcb_get_input_focus_reply_t> focus(static_cast<xcb_get_input_focus_reply_t*>(reply(cookie.sequence)));
    if (!focus || focus->focus == XCB_NONE || focus->focus == kPointerRoot) return std::nullopt;
    return clientOf(focus->focus);
}

std::optional<qint64> X11Display::focusedProcess() const {
    const auto client = focusedClient();
    return client ? std::optional<qint64>(client->pid) : std::nullopt;
}

bool X11Display::dialogFor(Window w, qint64 pid) const {
    const Window owner = transientFor(w);
    return owner != 0 && owner != w && processOf(owner) == std::optional<qint64>(pid);
}

std::vector<X11Display::Window> X11Display::dialogsDrawnFor(qint64 pid, qint64 drawer, const QString& name) const {
    std::vector<Window> found;
    if (name.isEmpty()) return found;  // an untitled dialog stands for nothing
    for (Window w : topLevels()) {
        if (windowPid(w) != std::optional<qint64>(drawer) || !viewable(w) || !dialogFor(w, pid) || title(w) != name ||
            clientPid(w) != std::optional<qint64>(drawer))
            continue;
        found.push_back(w);
    }
    return found;
}

bool X11Display::hasExtension(xcb_extension_t* extension) const {
    // xcb waits for the answer without a bound the first time the extension is used: asked here first,
    // and a request answered after it means its answer is in.
    xcb_prefetch_extension_data(m_connection, extension);
    std::free(reply(xcb_get_input_focus(m_connection).sequence));
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection, extension);
    return data && data->present;
}

std::optional<qint64> X11Display::clientPid(Window w) const {
    if (!hasExtension(&xcb_res_id)) return std::nullopt;
    xcb_res_client_id_spec_t wanted{xcb_window_t(w), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const xcb_res_query_client_ids_cookie_t cookie = xcb_res_query_client_ids_unchecked(m_connection, 1, &wanted);
    const Reply<xcb_res_query_client_ids_reply_t> ids(static_cast<xcb_res_query_client_ids_reply_t*>(reply(cookie.sequence)));
    if (!ids) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || xcb_res_client_id_value_value_length(it.data) < 1)
            continue;
        return qint64(*xcb_res_client_id_value_value(it.data));
    }
    return std::nullopt;
}

X11Display::Window X11Display::activeWindow() const {
    const auto active = cardinals(m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    return active.empty() ? 0 : Window(active.front());
}

void X11Display::activate(Window w) const {
    if (managed()) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = xcb_window_t(w);
        request.type = atom("_NET_ACTIVE_WINDOW");
        request.data.data32[0] = 2;  // source: acting for the person, as a pager or a task bar does
        request.data.data32[1] = serverTime();
        request.data.data32[2] = 0;  // no window of ours is active
        xcb_send_event(m_connection, 0, xcb_window_t(m_root), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&request));
    } else {
        const quint32 above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_connection, xcb_window_t(w), XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, xcb_window_t(w), XCB_CURRENT_TIME);
    }
    // Done once the display has answered a request sent after them.
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(m_connection);
    std::free(reply(cookie.sequence));
}

bool X11Display::holdsFront(Window w) const {
    const auto pid = windowPid(w);
    if (!pid || focusedProcess() != pid) return false;
    return !managed() || activeWindow() == w;
}

X11Display::Typed X11Display::typeKeyInto(Window w, quint32 keysym) const {
    if (!hasExtension(&xcb_test_id) || !hasExtension(&xcb_xkb_id)) return Typed::NotNow;
    const xcb_xkb_use_extension_cookie_t use = xcb_xkb_use_extension(m_connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
    const Reply<xcb_xkb_use_extension_reply_t> xkb(static_cast<xcb_xkb_use_extension_reply_t*>(reply(use.sequence)));
    if (!xkb || !xkb->supported) return Typed::NotNow;

    // While the server serves only us, neither the focus nor the keyboard can change between the look and
    // the key.
    xcb_grab_server(m_connection);
    struct Ungrab {
        xcb_connection_t* connection;
        ~Ungrab() {
            xcb_ungrab_server(connection);
            xcb_flush(connection);
        }
    } ungrab{m_connection};

    const xcb_xkb_get_map_cookie_t mapCookie = xcb_xkb_get_map(
        m_connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const Reply<xcb_xkb_get_map_reply_t> map(static_cast<xcb_xkb_get_map_reply_t*>(reply(mapCookie.sequence)));
    if (!map) return Typed::NotNow;
    const Keyboard keyboard = readKeyboard(map.get(), keysym);
    if (keyboard.places.empty()) return Typed::NoSuchKey;

    const auto focus = focusedClient();
    if (!focus || focus->window != w) return Typed::NotNow;

    const auto state = [this] {
        const xcb_xkb_get_state_cookie_t cookie = xcb_xkb_get_state(m_connection, XCB_XKB_ID_USE_CORE_KBD);
        Reply<xcb_xkb_get_state_reply_t> answer(static_cast<xcb_xkb_get_state_reply_t*>(reply(cookie.sequence)));
        if (!answer) lost();
        return *answer;
    };
    const auto keysDown = [this] {
        const xcb_query_keymap_cookie_t cookie = xcb_query_keymap(m_connection);
        const Reply<xcb_query_keymap_reply_t> answer(static_cast<xcb_query_keymap_reply_t*>(reply(cookie.sequence)));
        if (!answer) lost();
        std::array<bool, 256> down{};
        for (int code = 0; code < 256; ++code) down[code] = answer->keys[code / 8] & (1 << (code % 8));
        return down;
    };
    const xcb_xkb_get_state_reply_t before = state();
    const KeyPlace place = keyboard.nearest(before);
    const std::array<bool, 256> held = keysDown();

    // The modifier keys held that the key's level does not want go up for the press; the locks give the
    // level's modifiers, the key's group is locked, nothing stays latched.
    for (int code = 0; code < 256; ++code)
        if (held[code] && (keyboard.modifiers[code] & ~place.mods))
            xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, xcb_keycode_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    const quint8 lockedGroup = place.group == keyGroup(place.groupInfo, before.group) ? before.lockedGroup : quint8(place.group);
    latchLock(m_connection, quint8((before.lockedMods & ~place.mask) | place.mods), lockedGroup, 0, 0);

    // A modifier that no release of ours lets up (set by a key that is no modifier key of the map, or held
    // on an input device of its own) leaves the keyboard elsewhere: typed only when it now stands at the
    // key's level with no other modifier, never as another symbol.
    const xcb_xkb_get_state_reply_t now = state();
    const std::array<bool, 256> still = keysDown();
    std::vector<xcb_keycode_t> lifted;
    for (int code = 0; code < 256; ++code)
        if (held[code] && !still[code]) lifted.push_back(xcb_keycode_t(code));
    const bool ready = keyGroup(place.groupInfo, now.group) == place.group && (now.mods & place.mask) == place.mods &&
                       ((now.baseMods | now.latchedMods) & ~place.mods) == 0;
    if (ready) {
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, place.key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, place.key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // The person's keyboard as it was.
    for (const xcb_keycode_t code : lifted)
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    latchLock(m_connection, before.lockedMods, before.lockedGroup, before.latchedMods, before.latchedGroup);
    // Done once the display has answered a request sent after them.
    const xcb_get_input_focus_cookie_t done = xcb_get_input_focus(m_connection);
    std::free(reply(done.sequence));
    return ready ? Typed::Yes : Typed::NotNow;
}

quint32 X11Display::serverTime() const {
    const xcb_window_t own = xcb_generate_id(m_connection);
    const quint32 events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, own, xcb_window_t(m_root), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, own, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    if (xcb_flush(m_connection) <= 0) lost();
    const qint64 deadline = nowMs() + kAnswerMs;
    std::optional<quint32> time;
    while (!time) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
        if (!event) {
            waitForInput(deadline);
            continue;
        }
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change->window == own) time = change->time;
    }
    xcb_destroy_window(m_connection, own);
    return *time;
}

}  // namespace wendar::platform

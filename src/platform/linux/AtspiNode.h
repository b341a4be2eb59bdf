/*
 * An owned GObject reference to an AT-SPI accessible object, with value semantics: a copy adds a
 * reference, a move takes it over and leaves the source null, and the destructor drops it. adopt()
 * is for pointers the caller already owns, such as those the AT-SPI getters return; share() is for
 * pointers it does not. role, name, parent, childCount, has, attribute and action answer a null
 * node with a neutral value (invalid role, empty name, no node, 0, false, nullopt, -1). The
 * interface calls (action, perform, setText, text) release each interface object they fetch before
 * returning.
 */
#pragma once

// GLib's headers come before Qt's: Qt's keyword macros would break them. Include this header before any
// header of Qt.
#include <atspi/atspi.h>

#include <QString>

#include <optional>
#include <utility>

namespace wendar::platform {

// An owned reference to an accessible object.
class AtspiNode {
public:
    AtspiNode() = default;
    // Takes over a reference the caller already owns, such as the new reference
    // atspi_accessible_get_parent returns; no reference is added, so the destructor's unref
    // balances it.
    static AtspiNode adopt(AtspiAccessible* a) { return AtspiNode(a); }
    // Adds a reference for a pointer the caller keeps, so the caller and this node each release
    // their own.
    static AtspiNode share(AtspiAccessible* a) { return AtspiNode(a ? ATSPI_ACCESSIBLE(g_object_ref(a)) : nullptr); }
    AtspiNode(const AtspiNode& o) : m_a(o.m_a ? ATSPI_ACCESSIBLE(g_object_ref(o.m_a)) : nullptr) {}
    AtspiNode(AtspiNode&& o) noexcept : m_a(o.m_a) { o.m_a = nullptr; }
    // Takes its argument by value, so copy or move construction has already taken the reference;
    // the swap hands the old pointer to o, whose destructor releases it.
    AtspiNode& operator=(AtspiNode o) noexcept {
        std::swap(m_a, o.m_a);
        return *this;
    }
    ~AtspiNode() {
        if (m_a) g_object_unref(m_a);
    }
    explicit operator bool() const { return m_a != nullptr; }
    // Compares the held pointers, not the remote objects behind them.
    friend bool operator==(const AtspiNode& a, const AtspiNode& b) { return a.m_a == b.m_a; }

    AtspiRole role() const { return m_a ? atspi_accessible_get_role(m_a, nullptr) : ATSPI_ROLE_INVALID; }
    QString name() const { return take(m_a ? atspi_accessible_get_name(m_a, nullptr) : nullptr); }
    // A failed bus call gives nullopt rather than a process id of 0.
    std::optional<qint64> pid() const {
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(m_a, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return qint64(pid);
    }
    AtspiNode parent() const { return m_a ? adopt(atspi_accessible_get_parent(m_a, nullptr)) : AtspiNode(); }
    int childCount() const { return m_a ? atspi_accessible_get_child_count(m_a, nullptr) : 0; }
    AtspiNode child(int i) const { return adopt(atspi_accessible_get_child_at_index(m_a, i, nullptr)); }
    bool has(AtspiStateType state) const {
        if (!m_a) return false;
        AtspiStateSet* set = atspi_accessible_get_state_set(m_a);
        if (!set) return false;
        const bool yes = atspi_state_set_contains(set, state);
        g_object_unref(set);
        return yes;
    }
    std::optional<QString> attribute(const char* key) const {
        if (!m_a) return std::nullopt;
        GHashTable* table = atspi_accessible_get_attributes(m_a, nullptr);
        if (!table) return std::nullopt;
        std::optional<QString> value;
        // A missing key gives nullopt, which is kept apart from a key present with an empty value.
        if (const auto* v = static_cast<const gchar*>(g_hash_table_lookup(table, key))) value = QString::fromUtf8(v);
        g_hash_table_unref(table);
        return value;
    }
    // The index of the (untranslated) action name; -1 when the object has no such action.
    int action(const char* wanted) const {
        if (!m_a) return -1;
        AtspiAction* actions = atspi_accessible_get_action_iface(m_a);
        if (!actions) return -1;
        int found = -1;
        const int n = atspi_action_get_n_actions(actions, nullptr);
        // Stops at the first match: with actions "click" and "activate", asking for "activate"
        // gives 1.
        for (int i = 0; i < n && found < 0; ++i) {
            gchar* name = atspi_action_get_action_name(actions, i, nullptr);
            if (name && g_strcmp0(name, wanted) == 0) found = i;
            g_free(name);
        }
        g_object_unref(actions);
        return found;
    }
    bool perform(int index) const {
        AtspiAction* actions = atspi_accessible_get_action_iface(m_a);
        if (!actions) return false;
        GError* error = nullptr;
        const bool done = atspi_action_do_action(actions, index, &error);
        if (error) g_error_free(error);
        g_object_unref(actions);
        // Success needs both the call's result and the absence of an error.
        return done && !error;
    }
    // Sets the text through EditableText; the error code of the bus call, 0 on success, -1 when the object
    // has no editable text.
    int setText(const QString& text) const {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(m_a);
        if (!editable) return -1;
        GError* error = nullptr;
        const bool done = atspi_editable_text_set_text_contents(editable, text.toUtf8().constData(), &error);
        int code = 0;
        if (error) {
            // An error whose code is 0 is mapped to -1, so that 0 keeps meaning success.
            code = error->code ? error->code : -1;
            g_error_free(error);
        } else if (!done) {
            code = -1;
        }
        g_object_unref(editable);
        return code;
    }
    std::optional<QString> text() const {
        AtspiText* text = atspi_accessible_get_text_iface(m_a);
        if (!text) return std::nullopt;
        GError* error = nullptr;
        // By its length: GTK 4 answers an end of -1 ("to the end") with nothing.
        const gint length = atspi_text_get_character_count(text, &error);
        // The text is fetched only when the count succeeded; if the second call fails, the error
        // path frees whatever it returned.
        gchar* value = error ? nullptr : atspi_text_get_text(text, 0, length, &error);
        g_object_unref(text);
        if (error) {
            g_error_free(error);
            g_free(value);
            return std::nullopt;
        }
        return take(value);
    }

private:
    explicit AtspiNode(AtspiAccessible* a) : m_a(a) {}
    // Converts from UTF-8 and frees the GLib string; null gives an empty QString.
    static QString take(gchar* s) {
        const QString out = s ? QString::fromUtf8(s) : QString();
        g_free(s);
        return out;
    }
    AtspiAccessible* m_a = nullptr;
};

}  // namespace wendar::platform

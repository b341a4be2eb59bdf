#pragma once

#include "platform/linux/Implementation.h"

#include "platform/LoginItem.h"

namespace wendar::platform {

// The login item as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<name>.desktop" (or
// "~/.config/autostart/..." when the variable is unset or not absolute) whose Exec starts `program`.
// Enabled while the entry exists and is neither hidden nor switched off for GNOME.
class XdgAutostartLoginItem final : public LoginItem {
public:
    XdgAutostartLoginItem(QString name, QString program, QString title);

    bool enabled() const override;
    void setEnabled(bool on) override;

    QString entryPath() const;
    // `program` as one argument of an Exec line: quoted, with the characters the Desktop Entry rules
    // reserve inside quotes escaped, and "%" doubled.
    static QString execArgument(const QString& program);

private:
    QString m_name;
    QString m_program;
    QString m_title;
};

}  // namespace wendar::platform

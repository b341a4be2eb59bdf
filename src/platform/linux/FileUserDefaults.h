#pragma once

#include "platform/linux/Implementation.h"

#include "platform/UserDefaults.h"

#include <QString>

#include <mutex>
#include <optional>

namespace wendar::platform {

// UserDefaults in one XML property-list file holding a dictionary, as the Mac keeps a domain's defaults:
// standardPath() is $HOME/Library/Preferences/<domain>.plist. Every read reads the file (a missing file is an
// empty store), and parses it only when its bytes changed; every change rewrites it atomically with mode 0600,
// creating its folder (0700) when needed.
class FileUserDefaults : public UserDefaults {
public:
    explicit FileUserDefaults(QString path);

    // The file of the running program's defaults domain: its bundle identifier, or without a bundle the
    // program's file name.
    static QString standardPath();
    static QString pathForDomain(const QString& domain);

    std::optional<PlistValue> value(const QString& key) const override;
    void setValue(const QString& key, const PlistValue& value) override;
    void remove(const QString& key) override;

    const QString& path() const { return m_path; }

private:
    PlistValue::Dictionary load() const;
    void store(const PlistValue::Dictionary& values);

    QString m_path;
    mutable std::mutex m_mutex;  // guards the file and the two members below
    mutable QByteArray m_parsedBytes;
    mutable std::optional<PlistValue::Dictionary> m_parsed;
};

}  // namespace wendar::platform

#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>

#include <sys/types.h>

namespace wendar::platform {
class ProcessTable;
}

namespace wendar::standin {

// One loaded agent, as its record in the registry holds it.
struct AgentRecord {
    QString label;
    QString path;              // the agent file it was loaded from
    QString program;
    QStringList arguments;
    QStringList machServices;  // the Mach services whose sockets the keeper holds
    bool startAtLoad = false;
    qint64 keeper = 0;         // the process that holds the agent (AgentKeeper); 0 in a record of an older stand-in
    quint64 keeperStart = 0;
    qint64 pid = 0;            // the agent's program while it runs, else 0
    quint64 startTime = 0;
    QString lastError;         // why the program could not be started

    QJsonObject toJson() const;
    // Throws PlatformError on a malformed record.
    static AgentRecord fromJson(const QJsonObject& object, const QString& context);

    // Whether the keeper still holds the agent: a record whose keeper has ended (killed, or before a restart
    // of the machine) is left over and loads nothing.
    bool held(const platform::ProcessTable& processes) const;
    // Whether the agent's program runs now: its pid names the process started at its start time.
    bool running(const platform::ProcessTable& processes) const;
};

// The registry of loaded agents: a private folder (created 0700, refused when it is a link, belongs to
// another user or is open to others) with one "<label>.json" per loaded agent and a lock file that
// serialises the commands that change it.
class AgentRegistry {
public:
    AgentRegistry(QString folder, uid_t uid) : m_folder(std::move(folder)), m_uid(uid) {}
    ~AgentRegistry() { unlock(); }
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    const QString& folder() const { return m_folder; }
    // Makes the folder, or checks that it is private to this user. Throws PlatformError.
    void prepare() const;
    // Takes the registry's lock, waiting at most `patience` (forever when negative); false when it could
    // not be had in that time. Throws PlatformError when the lock file cannot be opened.
    bool lock(std::chrono::milliseconds patience = std::chrono::milliseconds(-1));
    void unlock();

    static bool validLabel(const QString& label);
    // Reads the record of `label`; false when there is none. Throws PlatformError on an unreadable one.
    bool read(const QString& label, AgentRecord* record) const;
    // Writes the record in one step (readers see the old or the new one), mode 0600.
    void write(const AgentRecord& record) const;
    void remove(const QString& label) const;

private:
    QString recordPath(const QString& label) const;

    QString m_folder;
    uid_t m_uid;
    int m_lock = -1;
};

}  // namespace wendar::standin

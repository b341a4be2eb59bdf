#pragma once

#include "core/engine/Engine.h"
#include "core/records/CreationJob.h"
#include "core/records/Plugin.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendar {

class BitClient;

// Window creation jobs: a new browser window per job, created at most once.
//
// The job is recorded before anything is sent. Its window carries the job's marker as its remark, and
// `submitted` is saved as true before the create request goes out, so every later run looks for the
// marked window first and never sends a second request once one may have reached the browser. Once its
// window is known the job registers it as a managed window, announces it with the hello and installs its
// plugins; a finished job run again repeats those three steps without duplicates.
//
// Jobs are found again by id after every wait. A failure after the browser check is written (redacted)
// into the job's error and saved before it is thrown. An object serves one call and must outlive it.
class CreationJobs {
public:
    static constexpr qsizetype kNameCharacters = 80;

    explicit CreationJobs(Engine& engine) : m_engine(engine), m_parts(engine.parts()) {}

    QCoro::Task<> create(QString name, QList<Plugin> plugins, std::optional<QString> templateID);
    QCoro::Task<> resume(QString id);

private:
    QCoro::Task<> run(QString id, std::shared_ptr<BitClient> bit);
    QCoro::Task<QString> findOrCreateWindow(QString id, std::shared_ptr<BitClient> bit);
    QCoro::Task<QString> createWindow(QString id, std::shared_ptr<BitClient> bit);
    QCoro::Task<QJsonObject> windowSettings(CreationJob job, std::shared_ptr<BitClient> bit);
    void registerWindow(const CreationJob& job, const QString& windowID);
    void complete(const QString& id, const QString& windowID);
    void recordFailure(const QString& id, std::exception_ptr failure);

    CreationJob current(const QString& id) const;
    void change(const QString& id, const std::function<void(CreationJob&)>& edit);

    Engine& m_engine;
    Engine::Parts m_parts;
};

}  // namespace wendar

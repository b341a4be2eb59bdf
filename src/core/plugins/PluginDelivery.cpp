/*
 * Assembles each plugin step on demand from the shared Parts; nothing is cached, so every call
 * builds a new step object. Composite steps get their helpers from the same builders: install()
 * embeds a fresh journal() and verifier(), and liveUpdate() embeds recovery(), which embeds its
 * own journal(). Each of the four operations builds its step and awaits it, so the step lives in
 * the coroutine frame until that await ends.
 */
#include "core/plugins/PluginDelivery.h"

namespace wendar {

// The journal gets only five parts: no window book, vault or fetcher.
MigrationJournal PluginDelivery::journal() const {
    const Parts& p = m_parts;
    return MigrationJournal({.browser = p.browser, .log = p.log, .store = p.store, .packages = p.packages, .sleeper = p.sleeper});
}

RuntimeVerifier PluginDelivery::verifier() const {
    const Parts& p = m_parts;
    return RuntimeVerifier({.book = p.book,
                            .browser = p.browser,
                            .log = p.log,
                            .store = p.store,
                            .packages = p.packages,
                            .vault = p.vault,
                            .sleeper = p.sleeper});
}

// The journal and verifier are built anew here, so this install shares no step objects with any
// other call.
PluginInstall PluginDelivery::install() const {
    const Parts& p = m_parts;
    return PluginInstall({.book = p.book,
                          .browser = p.browser,
                          .log = p.log,
                          .store = p.store,
                          .packages = p.packages,
                          .fetcher = p.fetcher,
                          .installer = p.installer,
                          .sleeper = p.sleeper,
                          .journal = journal(),
                          .verifier = verifier()});
}

UpdateRecovery PluginDelivery::recovery() const {
    const Parts& p = m_parts;
    return UpdateRecovery({.book = p.book,
                           .browser = p.browser,
                           .log = p.log,
                           .store = p.store,
                           .packages = p.packages,
                           .sleeper = p.sleeper,
                           .operations = p.operations,
                           .journal = journal()});
}

// recovery() is nested here, so a live update carries its own recovery and that recovery's own
// journal.
LiveUpdate PluginDelivery::liveUpdate() const {
    const Parts& p = m_parts;
    return LiveUpdate({.book = p.book,
                       .browser = p.browser,
                       .log = p.log,
                       .store = p.store,
                       .packages = p.packages,
                       .fetcher = p.fetcher,
                       .http = p.http,
                       .clock = p.clock,
                       .sleeper = p.sleeper,
                       .operations = p.operations,
                       .recovery = recovery()});
}

// The take-over step needs only the book, the operations in force and the hello callback.
TakeOver PluginDelivery::takeOver() const {
    return TakeOver({.book = m_parts.book, .operations = m_parts.operations, .hello = m_parts.hello});
}

// step is a local of the coroutine, so it stays alive across the suspension until run() completes.
QCoro::Task<> PluginDelivery::installProfile(QString profile) {
    PluginInstall step = install();
    co_await step.run(std::move(profile));
}

QCoro::Task<> PluginDelivery::verifyRuntime(QString profile) {
    RuntimeVerifier step = verifier();
    co_await step.verify(std::move(profile));
}

QCoro::Task<> PluginDelivery::updatePlugin(Plugin plugin, QString profile) {
    LiveUpdate step = liveUpdate();
    co_await step.run(std::move(plugin), std::move(profile));
}

// Recovery takes no profile; it is a single pass over all interrupted updates rather than over one
// window.
QCoro::Task<> PluginDelivery::recoverUpdates() {
    UpdateRecovery step = recovery();
    co_await step.recover();
}

}  // namespace wendar

#pragma once

#include <QString>

// The fixed scripts that the DevTools client runs on the browser's extensions page and in an
// extension's service worker. Names and ids enter only as JSON string literals.
namespace wendar::extension_scripts {

// Extensions tab, no user gesture: true once the page's private extension API is there.
QString readinessProbe();
// Extensions tab, no user gesture: every installed extension of that exact name, disabled and
// terminated ones included, as {id, path, state}.
QString inventory(const QString& name);
// Extensions tab, with a user gesture: true once the reload request has been accepted.
QString reload(const QString& id);
// Extensions tab, with a user gesture: true when the browser then reports the requested state.
QString setEnabled(const QString& id, bool enabled);
// An extension's service worker, no user gesture: {name, version, id} as the extension reports them.
QString identityProbe();

}  // namespace wendar::extension_scripts

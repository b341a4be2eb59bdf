// open: a stand-in for the system's tool that opens applications. It opens application bundles only;
// it never hands anything to the desktop's own opener (Debian's /usr/bin/open is xdg-open).
//
//   open <bundle>...
//
// Each argument must be an application bundle folder (<Name>.app with Contents/Info.plist naming an
// executable file in Contents/MacOS). Its executable is started detached, without arguments: a session of
// its own, working folder "/", standard streams on the null device, this tool's environment. open does not
// wait for it. A program that is running already is started again: each program decides for itself what a
// second start means (the device service takes it as a request to show the console; the console reports
// that it is running). Exit status 0 when every bundle was started; 1 when an argument does not exist, is
// not an application bundle, or its program cannot be started (a message on standard error; the remaining
// arguments are still opened); 1 with a usage line for no argument or any option.
#include "util/Errors.h"
#include "platform/Bundle.h"
#include "platform/DetachedProcess.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace {

void say(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

bool openBundle(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) {
        say(QStringLiteral("The file ") + info.absoluteFilePath() + QStringLiteral(" does not exist."));
        return false;
    }
    QString executable;
    try {
        const auto bundle = wendar::platform::Bundle::open(info.absoluteFilePath());
        executable = bundle.executablePath();
    } catch (const std::exception&) {
        executable.clear();
    }
    if (executable.isEmpty() || !QFileInfo(executable).isFile() || !QFileInfo(executable).isExecutable()) {
        say(QStringLiteral("open: ") + info.absoluteFilePath() +
            QStringLiteral(" is not an application bundle (this stand-in opens application bundles only)"));
        return false;
    }
    try {
        wendar::platform::startDetached(executable, {executable});
    } catch (const std::exception& e) {
        say(QStringLiteral("open: ") + wendar::describe(e));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList paths;
    for (int i = 1; i < argc; ++i) paths.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);
    if (paths.isEmpty() || std::any_of(paths.cbegin(), paths.cend(), [](const QString& p) { return p.startsWith(QLatin1Char('-')); })) {
        say(QStringLiteral("usage: open <application bundle>...   (options are not supported by this stand-in)"));
        return 1;
    }
    bool ok = true;
    for (const QString& path : paths) ok = openBundle(path) && ok;
    return ok ? 0 : 1;
}

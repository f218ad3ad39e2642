// The application's entry point: the GUI toolkit, one state graph for the
// whole process and the root view inside it.
#include "providers/app_providers.h"
#include "quorvane_lite_app.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

int g_quitSignalFds[2] = {-1, -1};

void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_quitSignalFds[0], &byte, 1);
    errno = saved;
}

// SIGTERM (a logout, a service manager), SIGINT and SIGHUP end the event loop
// like closing the window, so the teardown below stops the backend child
// instead of leaving it running without us. The handler only writes a byte;
// the event loop does the rest.
void quitOnSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitSignalFds) != 0)
        return;
    ::fcntl(g_quitSignalFds[0], F_SETFL, ::fcntl(g_quitSignalFds[0], F_GETFL) | O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_quitSignalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_quitSignalFds[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// The configuration's load waits on the keyring over D-Bus, and the answer
// needs the event loop. A short head start before the window is built lets
// the first requests go out while it is built and painted; a slow keyring (an
// unlock prompt) delays the window by the head start at most.
void awaitConfiguration(quorvane::state::Container& container, std::chrono::milliseconds limit) {
    if (!container.read(quorvane::appConfigProvider).isLoading())
        return;
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    auto* node = &quorvane::appConfigProvider.resolve(container);
    const auto listener = container.listen(node, [&loop] { loop.quit(); });
    loop.exec();
    container.unlisten(node, listener);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The application name is also the window class (the desktop entry's
    // StartupWMClass); the desktop file name ties the window to its entry.
    QApplication::setApplicationName(QStringLiteral("QuorvaneLite"));
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quorvane.QuorvaneLite"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    auto container = std::make_unique<quorvane::state::Container>();
    awaitConfiguration(*container, std::chrono::milliseconds(150));
    // After the head start, whose event loop would swallow the quit.
    quitOnSignals(app);
    quorvane::AppTheme::loadFonts();

    auto window = std::make_unique<quorvane::QuorvaneLiteApp>(*container);
    window->show();
    const int status = QApplication::exec();

    // Tearing the graph down runs the supervisors' dispose hooks, which send
    // their children SIGTERM (and SIGKILL after a grace period); the event
    // loop has to run on for that sequence to finish.
    window.reset();
    container.reset();
    QElapsedTimer waited;
    waited.start();
    while (quorvane::BackendService::liveChildren() > 0 && waited.elapsed() < 6000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return status;
}

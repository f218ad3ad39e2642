// The application's entry point: the GUI toolkit, one state graph for the
// whole process and the root view inside it.
#include "providers/app_providers.h"
#include "quorvane_lite_app.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>

#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuorvaneLite"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    quorvane::AppTheme::loadFonts();

    auto container = std::make_unique<quorvane::state::Container>();
    auto window = std::make_unique<quorvane::QuorvaneLiteApp>(*container);
    window->show();
    const int status = QApplication::exec();

    // Tearing the graph down runs the supervisor's dispose hook, which sends
    // the backend child SIGTERM (and SIGKILL after a grace period); the event
    // loop has to run on for that sequence to finish.
    std::weak_ptr<quorvane::BackendService> backend;
    try {
        backend = container->read(quorvane::backendServiceProvider);
    } catch (...) {
        // No supervisor without a configuration; nothing to wait for.
    }
    window.reset();
    container.reset();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 6000) {
        const auto alive = backend.lock();
        if (!alive || alive->state() == quorvane::BackendState::stopped)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return status;
}

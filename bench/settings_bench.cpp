// Save on the settings page with a changed port: the configuration stored,
// the backend child restarted under it by the supervisor, the collector
// settings sent. Measured from Save until the backend first answers on the
// new port (goal under 3 s) and until Save reports its outcome.
// The backend executable is the one next to this program.
#include "providers/app_providers.h"
#include "services/settings_actions.h"

#include "support/fake_stores.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace quorvane;

namespace {

constexpr int kFirstPort = 18205;

bool answers(int port) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/health").arg(port)));
    request.setTransferTimeout(200);
    QNetworkReply* reply = manager.get(request);
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok;
}

template <class Done> bool waitFor(Done done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int firstPort = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : kFirstPort;
    const int secondPort = firstPort + 1;
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char* name : {"XDG_DATA_HOME", "QUORVANE_DATA_DIR", "QUORVANE_DB_PATH"})
        qunsetenv(name);

    auto prefs = std::make_shared<test::MemoryPreferencesStore>();
    auto secure = std::make_shared<test::FakeSecureStore>();
    AppConfig stored;
    stored.host = QStringLiteral("127.0.0.1");
    stored.port = firstPort;
    stored.autoStartBackend = true;
    stored.dataDir = home.path() + QStringLiteral("/data");
    // No agent logs to read: every collector watches an empty folder.
    const QString empty = home.path() + QStringLiteral("/no-logs");
    QDir().mkpath(empty);
    for (const CollectorTool& tool : collectorTools())
        stored.*tool.watchPaths = empty;
    prefs->entries[ConfigService::kConfigKey] = QString::fromStdString(stored.toJson().dump());

    state::Container graph;
    graph.overrideWith(configServiceProvider, [&](state::Ref) {
        return std::make_shared<ConfigService>(prefs, secure, AppPaths());
    });
    const auto ready = [&] {
        const auto snapshot = graph.read(backendReadyProvider);
        return snapshot.isData() && *snapshot.valueOrNone();
    };
    if (!waitFor(ready, 30000) || !answers(firstPort)) {
        std::fprintf(stderr, "the backend did not start on port %d\n", firstPort);
        return 1;
    }

    SettingsForm form;
    form.host = stored.host;
    form.port = QString::number(secondPort);
    form.dataDir = stored.dataDir;
    form.autoStartBackend = true;
    for (const CollectorTool& tool : collectorTools())
        form.watchPaths[tool.key] = empty;

    QElapsedTimer timer;
    timer.start();
    std::optional<SettingsMessage> message;
    qint64 reportedMs = -1;
    // A named closure: the coroutine keeps a pointer to it while it runs.
    const auto save = [&]() -> QCoro::Task<void> {
        message = co_await saveSettings(graph, form, true);
        reportedMs = timer.elapsed();
    };
    auto saving = save();
    qint64 answeredMs = -1;
    const bool done = waitFor(
        [&] {
            if (answeredMs < 0 && answers(secondPort))
                answeredMs = timer.elapsed();
            return message && answeredMs >= 0;
        },
        30000);
    if (!done) {
        std::fprintf(stderr, "Save did not finish: %s\n",
                     message ? qPrintable(message->text) : "no message");
        return 1;
    }
    std::printf("Save with a changed port until the backend answers on it: %lld ms "
                "(goal < 3000 ms); until Save reports \"%s\": %lld ms\n",
                static_cast<long long>(answeredMs), qPrintable(message->text),
                static_cast<long long>(reportedMs));
    return message->error ? 1 : 0;
}

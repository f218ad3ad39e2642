#include "services/secure_store.h"

#include <QLoggingCategory>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace quorvane {

Q_LOGGING_CATEGORY(lcSecureStore, "quorvane.securestore", QtWarningMsg)

namespace {

// QtKeychain runs its jobs one after another, process-wide, so one job that
// never finishes holds up every later one, whichever store started it.
int hungJobs = 0;

// Runs a prepared job under the time limit. Returns the finished job (owned
// by the caller) or throws SecureStoreError. An entry that does not exist is
// not treated as an error here.
QCoro::Task<std::unique_ptr<QKeychain::Job>> runJob(std::unique_ptr<QKeychain::Job> job,
                                                    std::chrono::milliseconds timeout) {
    if (hungJobs > 0)
        throw SecureStoreError(QStringLiteral("Secure credential store is not responding"));

    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->start();
    const auto finished = co_await qCoro(job.get(), &QKeychain::Job::finished, timeout);
    if (!finished) {
        // The job may still call back into its backend; let it finish and
        // delete itself rather than destroying it mid-flight.
        QKeychain::Job* orphan = job.release();
        ++hungJobs;
        QObject::connect(orphan, &QKeychain::Job::finished, orphan, [orphan] {
            --hungJobs;
            orphan->deleteLater();
        });
        qCDebug(lcSecureStore) << "keyring did not answer within" << timeout.count() << "ms";
        throw SecureStoreError(QStringLiteral("Secure credential store is not responding"));
    }

    const QKeychain::Error error = job->error();
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
        qCDebug(lcSecureStore) << "keyring job failed with code" << error;
        throw SecureStoreError(QStringLiteral("Secure credential store unavailable: ") +
                               job->errorString());
    }
    co_return std::move(job);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service)), m_timeout(timeout) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(key);
    auto done = co_await runJob(std::move(job), m_timeout);
    if (done->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    co_return static_cast<QKeychain::ReadPasswordJob*>(done.get())->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value) {
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setKey(key);
    job->setTextData(value);
    co_await runJob(std::move(job), m_timeout);
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(key);
    co_await runJob(std::move(job), m_timeout);
}

} // namespace quorvane

#pragma once

#include "utils/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace quorvane {

// The credential store is missing, locked, refused access or did not answer.
class SecureStoreError : public Error {
public:
    using Error::Error;
};

// A secure credential store holding one text entry per key. Every failure
// throws SecureStoreError.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // None when there is no entry for the key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deleting an entry that does not exist succeeds.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// The desktop keyring (Secret Service) through QtKeychain. Never falls back to
// storing secrets in clear. A job that does not finish within the time limit
// counts as a failure, and until it does finish later calls fail at once, so
// a hung keyring delays a caller by one time limit, not one per call.
class KeychainSecureStore : public SecureStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

    explicit KeychainSecureStore(QString service = QStringLiteral("QuorvaneLite"),
                                 std::chrono::milliseconds timeout = kDefaultTimeout);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString m_service;
    std::chrono::milliseconds m_timeout;
};

} // namespace quorvane

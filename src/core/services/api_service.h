#pragma once

#include "models/agent.h"
#include "models/collector_config.h"
#include "models/dashboard.h"
#include "models/task.h"
#include "utils/errors.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace quorvane {

// The backend answered with status 400 or above.
class ApiException : public Error {
public:
    ApiException(int statusCode, const QString& message);
    int statusCode() const { return m_statusCode; }
    QString message() const { return m_message; }

private:
    int m_statusCode;
    QString m_message;
};

// No HTTP answer at all: nothing listening, unknown host, TLS failure.
class NetworkError : public Error {
public:
    NetworkError(QNetworkReply::NetworkError code, const QString& text);
    QNetworkReply::NetworkError code() const { return m_code; }

private:
    QNetworkReply::NetworkError m_code;
};

// The request's time limit passed before the reply was complete.
class TimeoutError : public NetworkError {
public:
    explicit TimeoutError(const QString& text);
};

// How long each kind of request may take. Tests shorten them.
struct ApiTimeLimits {
    std::chrono::milliseconds health{5000};
    std::chrono::milliseconds standard{10000};
    std::chrono::milliseconds exportCsv{30000};
};

// The application's client of the backend's JSON API under /api/v1.
//
// Each call sends one request on its own connection manager (no shared
// connection, no cookies, no retries) and copies what it needs before its
// first suspension, so a task may outlive the ApiService that started it.
// Failures are thrown from the task: ApiException, NetworkError/TimeoutError,
// DecodeError, InvalidArgument.
class ApiService {
public:
    static constexpr int tasksPageSize = 80;

    ApiService(QString baseUrl, QString adminToken, ApiTimeLimits limits = {});

    const QString& baseUrl() const { return m_baseUrl; }

    QCoro::Task<HealthStatus> health() const;
    // Pass filters through forQuery() first; these send only what is set.
    QCoro::Task<AgenticDashboard> dashboard(const DashboardFilters& filters) const;
    QCoro::Task<TaskListResponse> tasks(const DashboardFilters& filters, int page) const;
    QCoro::Task<TaskDetail> task(const QString& id) const;
    QCoro::Task<QString> exportTasksCsv(const DashboardFilters& filters) const;
    QCoro::Task<QList<Agent>> agents() const;
    QCoro::Task<CollectorStatus> collectors() const;
    QCoro::Task<McpConfig> mcpConfig() const;
    QCoro::Task<std::optional<double>> getCostBudget() const;
    // No value clears the budget.
    QCoro::Task<> setCostBudget(std::optional<double> usd) const;
    QCoro::Task<CollectorConfigMap> collectorConfigs() const;
    QCoro::Task<> saveCollectorConfigs(const CollectorConfigMap& configs) const;

    // Helpers exposed for tests and callers that build URLs themselves.
    static QByteArray encodeQuery(const QueryParams& params);
    static QByteArray encodePathSegment(const QString& segment);

private:
    QString m_baseUrl;
    QString m_adminToken;
    ApiTimeLimits m_limits;
};

} // namespace quorvane

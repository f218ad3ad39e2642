/*
 * Turns typed calls on the backend's HTTP interface into requests and their replies into records,
 * text or exceptions. The public methods copy the address and token into an Endpoint and hand it
 * to a coroutine helper, which passes through send() for the transport and checkStatus() for the
 * HTTP status before decoding. Failures without a complete HTTP reply become NetworkError or
 * TimeoutError, statuses from 400 up become ApiException, and a bad address or budget becomes
 * InvalidArgument. Requests share no connection state, since each creates its own network manager.
 */
#include "services/api_service.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

#include <cmath>
#include <cstring>
#include <memory>

namespace quorvane {

namespace {

// Warnings and up by default, so the debug lines for requests and replies appear only when this
// category is enabled.
Q_LOGGING_CATEGORY(lcApi, "quorvane.api", QtWarningMsg)

const QString unauthorizedText = QStringLiteral(
    "Unauthorized \u2014 paste admin token in Settings (the data directory's admin-token file)");

// What every request of one ApiService shares, copied into each request so a
// running task never reaches back into the service.
struct Endpoint {
    // As configured; buildUrl() trims and checks it at each request.
    QString baseUrl;
    QString adminToken;
};

// One request, ready to send. Path and query are encoded beforehand because buildUrl() joins them
// as they are; the query carries no leading '?'. A body, when present, is JSON, and `limit` bounds
// the request from start to finish.
struct HttpRequest {
    QByteArray method;
    QByteArray path; // already percent-encoded
    QByteArray query;
    std::optional<QByteArray> body;
    std::chrono::milliseconds limit;
};

// Declared early because HttpReply::text() needs it.
QString decodeBody(const QByteArray& body, const QByteArray& contentType);

struct HttpReply {
    int status = 0;
    QByteArray body;        // as received
    QByteArray contentType; // the reply's Content-Type header
    QString text() const { return decodeBody(body, contentType); }
};

// Whether a 401 keeps the body as its message or gets the hint to set a token.
enum class On401 { hint, body };

// Lets a unique_ptr own a QObject while leaving its deletion to the event loop.
struct DeleteLater {
    // The reply may still be on the stack when the awaiting coroutine resumes,
    // so neither it nor its manager may be deleted synchronously.
    void operator()(QObject* object) const { object->deleteLater(); }
};

// ASCII only, whatever the locale. The punctuation that may also stay differs between paths and
// queries, so percentEncode() takes it as `keep`.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Works byte by byte on the UTF-8 form, so one character can give several escapes: "é" is C3 A9
// and becomes "%C3%A9".
QByteArray percentEncode(const QString& text, const char* keep, bool spaceAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : text.toUtf8()) {
        // strchr also matches the terminating zero of `keep`, so without the first test a NUL in
        // the text would pass through unescaped.
        if (isUnreserved(c) || (c != '\0' && std::strchr(keep, c) != nullptr)) {
            out.append(c);
        } else if (c == ' ' && spaceAsPlus) {
            out.append('+');
        } else {
            // char may be signed; the cast keeps the table index between 0 and 15 for bytes from
            // 0x80 up.
            const auto byte = static_cast<unsigned char>(c);
            out.append('%').append(hex[byte >> 4]).append(hex[byte & 0xF]);
        }
    }
    return out;
}

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
QString limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

QUrl buildUrl(const QString& baseUrl, const QByteArray& path, const QByteArray& query) {
    QString base = baseUrl.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    QByteArray encoded = base.toUtf8() + path;
    if (!query.isEmpty())
        encoded += '?' + query;
    // Parsed as already encoded, so an escape such as %2F in a task id is not escaped again;
    // strict mode rejects malformed input instead of repairing it.
    const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // An address without a scheme, such as "localhost:8080", is refused here rather than sent. The
    // error quotes the address as configured.
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw InvalidArgument(QStringLiteral("Invalid backend address: ") + baseUrl);
    return url;
}

// The character set a body is read in: the one its Content-Type names. Without
// one (or with one we cannot decode) JSON is UTF-8 and anything else Latin-1.
QStringDecoder bodyDecoder(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    // Part 0 is the media type; parameters follow. The first charset that Qt can decode wins, and
    // an unknown one only moves the search on.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        // The value may be quoted: charset="utf-8" is read like charset=utf-8.
        QByteArray charset = param.mid(eq + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder;
        qCDebug(lcApi) << "unknown charset" << charset;
    }
    // The suffix test covers types such as application/problem+json. An empty Content-Type counts
    // as not JSON and so gives Latin-1.
    const bool json = mime == "application/json" || mime.endsWith("+json");
    return QStringDecoder(json ? QStringConverter::Utf8 : QStringConverter::Latin1);
}

QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    return bodyDecoder(contentType).decode(body);
}

// Picks the exception for a request that got no complete HTTP reply; it never returns, so send()
// can read the status after it.
[[noreturn]] void throwTransportError(const QNetworkReply& reply, const HttpRequest& request,
                                      bool timedOut) {
    const auto code = reply.error();
    const QString target =
        QString::fromLatin1(request.method) + u' ' + reply.url().toDisplayString();
    // abort() makes Qt report OperationCanceledError, and Qt's own transfer timeout ends the same
    // way. The flag covers the case where our deadline fired, whatever code the reply holds.
    if (timedOut || code == QNetworkReply::OperationCanceledError ||
        code == QNetworkReply::TimeoutError)
        throw TimeoutError(QStringLiteral("Request timed out after ") + limitText(request.limit) +
                           QStringLiteral(": ") + target);
    const QUrl url = reply.url();
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        throw NetworkError(code, QStringLiteral("Connection refused: nothing is listening at ") +
                                     url.host() + u':' + QString::number(url.port()));
    case QNetworkReply::HostNotFoundError:
        throw NetworkError(code, QStringLiteral("Host not found: ") + url.host());
    default:
        throw NetworkError(code, QStringLiteral("Network error (") + reply.errorString() +
                                     QStringLiteral("): ") + target);
    }
}

// Performs one request and returns its reply whatever the HTTP status; judging the status is left
// to checkStatus(). Both arguments are taken by value because the frame must own them across the
// await.
QCoro::Task<HttpReply> send(Endpoint endpoint, HttpRequest request) {
    // An invalid address throws here, before a manager or a connection exists.
    QNetworkRequest req(buildUrl(endpoint.baseUrl, request.path, request.query));
    req.setRawHeader("Accept", "application/json");
    // Without a token the header is left out altogether rather than sent empty.
    if (!endpoint.adminToken.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + endpoint.adminToken.toUtf8());
    if (request.body)
        req.setRawHeader("Content-Type", "application/json");
    // Cookies are neither sent nor stored; the bearer token is the only credential added here.
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The bearer token must never follow a redirect to another origin.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::SameOriginRedirectPolicy);
    // Qt's limit restarts whenever bytes arrive; the timer below bounds the whole request.
    req.setTransferTimeout(static_cast<int>(request.limit.count()));

    // The reply is a child of the manager and is deleted with it, so it needs no owner of its own.
    // This holds on the throwing paths too.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    // Without a body the request goes out as GET, whatever `method` says; a new verb that sends no
    // body needs its own branch.
    QNetworkReply* reply = request.body
                               ? manager->sendCustomRequest(req, request.method, *request.body)
                               : manager->get(req);
    bool timedOut = false;
    // A child of the reply, so it cannot fire after the reply is gone.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [&timedOut, reply] {
        // Set before abort(), which emits finished() and may resume the coroutine below before it
        // returns.
        timedOut = true;
        reply->abort();
    });
    deadline->start(request.limit);
    // Logs the path alone, leaving out the query and the token.
    qCDebug(lcApi) << request.method << request.path;

    co_await reply;
    deadline->stop(); // it points into this frame, which may be gone before the reply is

    // Qt also reports HTTP error statuses as errors, with codes from 201 up: a 404 arrives as 203
    // and goes on with its body. A redirect refused by the same-origin policy has a code below 200
    // and ends as a NetworkError.
    const auto code = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes below 200 are transport and proxy failures: no complete HTTP reply.
    if (timedOut || (code != QNetworkReply::NoError && code < 200) || !status.isValid())
        throwTransportError(*reply, request, timedOut);

    // Copies out all that callers need, since the reply is due for deletion once this frame ends.
    HttpReply result{status.toInt(), reply->readAll(), reply->rawHeader("Content-Type")};
    qCDebug(lcApi) << request.method << request.path << "->" << result.status;
    co_return result;
}

// Lets every status below 400 pass, not just 200. With On401::hint a 401 tells the user where to
// find the token; other errors carry the decoded body as their message.
void checkStatus(const HttpReply& reply, On401 on401) {
    if (reply.status < 400)
        return;
    if (reply.status == 401 && on401 == On401::hint)
        throw ApiException(401, unauthorizedText);
    throw ApiException(reply.status, reply.text());
}

// The shared path of the JSON reads: send, check the status, parse. A 401 gets the token hint
// here.
QCoro::Task<Json> getJson(Endpoint endpoint, QByteArray path, QByteArray query,
                          std::chrono::milliseconds limit) {
    HttpRequest request{"GET", std::move(path), std::move(query), std::nullopt, limit};
    const HttpReply reply = co_await send(std::move(endpoint), std::move(request));
    checkStatus(reply, On401::hint);
    // A UTF-8 body is parsed as it came, not turned into text and back; one
    // that does not parse so (bytes that are not UTF-8 among them) is read
    // as text, with replacement characters, and fails or not as before.
    if (qstrcmp(bodyDecoder(reply.contentType).name(), "UTF-8") == 0) {
        // Only a decoding failure falls through to the text route below; other exceptions leave at
        // once.
        try {
            co_return parseJson(
                std::string_view(reply.body.constData(), static_cast<size_t>(reply.body.size())));
        } catch (const DecodeError&) {
        }
    }
    // Also the route for other charsets: the text is decoded to a QString and handed to the parser
    // as UTF-8.
    co_return parseJson(reply.text().toStdString());
}

// For records that build themselves with a static fromJson(). The JSON lives in this frame until
// the record is complete.
template <typename Record>
QCoro::Task<Record> getRecord(Endpoint endpoint, QByteArray path, QByteArray query,
                              std::chrono::milliseconds limit) {
    const Json json =
        co_await getJson(std::move(endpoint), std::move(path), std::move(query), limit);
    co_return Record::fromJson(json);
}

// For writes and text downloads: a 401 keeps the server's own message, unlike in getJson().
QCoro::Task<HttpReply> sendChecked(Endpoint endpoint, HttpRequest request) {
    HttpReply reply = co_await send(std::move(endpoint), std::move(request));
    checkStatus(reply, On401::body);
    co_return reply;
}

// Success means a status below 400; the reply's body is dropped.
QCoro::Task<> putJson(Endpoint endpoint, QByteArray path, Json body,
                      std::chrono::milliseconds limit) {
    HttpRequest request{"PUT", std::move(path), {}, QByteArray::fromStdString(body.dump()), limit};
    co_await sendChecked(std::move(endpoint), std::move(request));
}

QCoro::Task<> putBudget(Endpoint endpoint, std::optional<double> usd,
                        std::chrono::milliseconds limit) {
    // A non-finite number would go out as null and silently clear the budget.
    if (usd && !std::isfinite(*usd))
        throw InvalidArgument(QStringLiteral("The budget must be a finite number"));
    Json body = Json::object();
    // No budget is sent as an explicit null, so the key is present either way: {"budgetUsd":25.0}
    // or {"budgetUsd":null}.
    body["budgetUsd"] = usd ? Json(*usd) : Json(nullptr);
    co_await putJson(std::move(endpoint), "/api/v1/settings/budget", std::move(body), limit);
}

// Reads through getJson(), so a 401 gives the token hint here, while the same status in
// putBudget() keeps the server's text.
QCoro::Task<std::optional<double>> readBudget(Endpoint endpoint, std::chrono::milliseconds limit) {
    const Json json = co_await getJson(std::move(endpoint), "/api/v1/settings/budget", {}, limit);
    co_return JsonObject(json).optionalReal("budgetUsd");
}

// Decodes by the reply's Content-Type: text/csv without a charset is read as Latin-1.
QCoro::Task<QString> getText(Endpoint endpoint, QByteArray path, QByteArray query,
                             std::chrono::milliseconds limit) {
    HttpRequest request{"GET", std::move(path), std::move(query), std::nullopt, limit};
    const HttpReply reply = co_await sendChecked(std::move(endpoint), std::move(request));
    co_return reply.text();
}

// Apart from getRecord() because the result is a list, which has no fromJson() of its own.
QCoro::Task<QList<Agent>> getAgents(Endpoint endpoint, std::chrono::milliseconds limit) {
    const Json json = co_await getJson(std::move(endpoint), "/api/v1/agents", {}, limit);
    co_return Agent::listFromJson(json);
}

} // namespace

// The base text includes the status, as in "ApiException(404): no such task", while m_message
// keeps the bare message.
ApiException::ApiException(int statusCode, const QString& message)
    : Error(QStringLiteral("ApiException(") + QString::number(statusCode) + QStringLiteral("): ") +
            message),
      m_statusCode(statusCode), m_message(message) {}

NetworkError::NetworkError(QNetworkReply::NetworkError code, const QString& text)
    : Error(text), m_code(code) {}

// Carries Qt's TimeoutError code even when the reply itself reported a cancellation. As a subclass
// of NetworkError it must be caught before it.
TimeoutError::TimeoutError(const QString& text) : NetworkError(QNetworkReply::TimeoutError, text) {}

// The address is not checked here; a bad one shows up as InvalidArgument from the first request.
ApiService::ApiService(QString baseUrl, QString adminToken, ApiTimeLimits limits)
    : m_baseUrl(std::move(baseUrl)), m_adminToken(std::move(adminToken)), m_limits(limits) {}

// Form encoding in the order given, with repeated names kept: name "q" with value "a b&c" gives
// "q=a+b%26c". No parameters give an empty query, for which buildUrl() adds no '?'.
QByteArray ApiService::encodeQuery(const QueryParams& params) {
    QByteArray query;
    for (const auto& [name, value] : params) {
        if (!query.isEmpty())
            query += '&';
        query += percentEncode(name, "*-._", true) + '=' + percentEncode(value, "*-._", true);
    }
    return query;
}

// Escapes '/' as well, so an id stays one segment: "a/b c" becomes "a%2Fb%20c". A space must be
// %20 because '+' is a literal plus in a path.
QByteArray ApiService::encodePathSegment(const QString& segment) {
    return percentEncode(segment, "-_.!~*'()", false);
}

// Like the methods below, not a coroutine itself: the members are copied into the helper's
// arguments during the call, so the task may outlive this service. Health has a time limit of its
// own.
QCoro::Task<HealthStatus> ApiService::health() const {
    return getRecord<HealthStatus>({m_baseUrl, m_adminToken}, "/api/v1/health", {},
                                   m_limits.health);
}

// The filters are encoded before the task is returned, so the caller's reference need not outlive
// this call.
QCoro::Task<AgenticDashboard> ApiService::dashboard(const DashboardFilters& filters) const {
    return getRecord<AgenticDashboard>({m_baseUrl, m_adminToken}, "/api/v1/dashboard",
                                       encodeQuery(filters.toQueryParams()), m_limits.standard);
}

QCoro::Task<TaskListResponse> ApiService::tasks(const DashboardFilters& filters, int page) const {
    QueryParams params = filters.toQueryParams();
    // Paging follows the filters; the page number is passed on unchecked and the size is fixed.
    params.append({QStringLiteral("page"), QString::number(page)});
    params.append({QStringLiteral("size"), QString::number(tasksPageSize)});
    return getRecord<TaskListResponse>({m_baseUrl, m_adminToken}, "/api/v1/tasks",
                                       encodeQuery(params), m_limits.standard);
}

// The id is data, so it is encoded as one segment before joining the path.
QCoro::Task<TaskDetail> ApiService::task(const QString& id) const {
    return getRecord<TaskDetail>({m_baseUrl, m_adminToken},
                                 "/api/v1/tasks/" + encodePathSegment(id), {}, m_limits.standard);
}

// Returns the CSV as text, under its own time limit instead of the standard one.
QCoro::Task<QString> ApiService::exportTasksCsv(const DashboardFilters& filters) const {
    return getText({m_baseUrl, m_adminToken}, "/api/v1/tasks/export.csv",
                   encodeQuery(filters.toQueryParams()), m_limits.exportCsv);
}

QCoro::Task<QList<Agent>> ApiService::agents() const {
    return getAgents({m_baseUrl, m_adminToken}, m_limits.standard);
}

QCoro::Task<CollectorStatus> ApiService::collectors() const {
    return getRecord<CollectorStatus>({m_baseUrl, m_adminToken}, "/api/v1/collectors", {},
                                      m_limits.standard);
}

QCoro::Task<McpConfig> ApiService::mcpConfig() const {
    return getRecord<McpConfig>({m_baseUrl, m_adminToken}, "/api/v1/mcp/config", {},
                                m_limits.standard);
}

QCoro::Task<std::optional<double>> ApiService::getCostBudget() const {
    return readBudget({m_baseUrl, m_adminToken}, m_limits.standard);
}

// An empty optional clears the budget; a NaN or infinite value fails before anything is sent.
QCoro::Task<> ApiService::setCostBudget(std::optional<double> usd) const {
    return putBudget({m_baseUrl, m_adminToken}, usd, m_limits.standard);
}

QCoro::Task<CollectorConfigMap> ApiService::collectorConfigs() const {
    return getRecord<CollectorConfigMap>({m_baseUrl, m_adminToken}, "/api/v1/collectors/config", {},
                                         m_limits.standard);
}

// Writes the whole map to the path that collectorConfigs() reads. It is serialised during the
// call, so later changes to `configs` do not reach the request.
QCoro::Task<> ApiService::saveCollectorConfigs(const CollectorConfigMap& configs) const {
    return putJson({m_baseUrl, m_adminToken}, "/api/v1/collectors/config", configs.toJson(),
                   m_limits.standard);
}

} // namespace quorvane

/*
 * Keeps an error's text in both QString and UTF-8 form, and recovers display text from a captured
 * exception by rethrowing it.
 */
#include "utils/errors.h"

namespace quorvane {

Error::Error(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}

QString errorText(const std::exception_ptr& error) {
    if (!error)
        return QStringLiteral("Unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Must precede std::exception, which is a base of Error.
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace quorvane

#pragma once

#include <stdexcept>
#include <string>

namespace quorvane::backend {

// Base of the service's own failures; what() is the text shown to the user.
class BackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A setting (environment or command line) that cannot be used. Ends the
// program with its exit code and one line on standard error.
class UsageError : public BackendError {
public:
    UsageError(const std::string& text, int exitCode) : BackendError(text), m_exitCode(exitCode) {}
    int exitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// The database refused an operation (locked past the busy timeout, full disk,
// corrupt file).
class DatabaseError : public BackendError {
public:
    explicit DatabaseError(const std::string& text, int code = 0)
        : BackendError(text), m_code(code) {}
    // SQLite's primary result code, 0 when not from SQLite.
    int code() const { return m_code; }

private:
    int m_code;
};

// A client sent something unusable; the HTTP layer answers 400 with the text.
class BadRequest : public BackendError {
public:
    using BackendError::BackendError;
};

// A client asked for something that does not exist; answered with 404.
class NotFound : public BackendError {
public:
    using BackendError::BackendError;
};

} // namespace quorvane::backend

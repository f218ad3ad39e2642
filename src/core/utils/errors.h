#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace quorvane {

// Base of our own failures. The text form is what the user sees in error views
// and transient messages; what() carries the same text as UTF-8.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& text);
    QString text() const { return m_text; }

private:
    QString m_text;
};

// A caller passed something unusable (an empty or unsafe path, for example).
class InvalidArgument : public Error {
public:
    using Error::Error;
};

// The operation cannot proceed in the current state of the world (a file
// outside the data directory, no home directory to save into).
class InvalidState : public Error {
public:
    using Error::Error;
};

// A file-system operation failed (permission, full disk, unreadable file).
class FileSystemError : public Error {
public:
    using Error::Error;
};

// The text form of any failure, for error views and messages.
QString errorText(const std::exception_ptr& error);

} // namespace quorvane

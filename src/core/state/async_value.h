#pragma once

#include "utils/errors.h"

#include <exception>
#include <optional>
#include <utility>

namespace quorvane::state {

// The snapshot of an async cell: loading, data or error. A loading snapshot
// keeps the previous value and error, and an error keeps the previous value,
// so a view can go on showing old content while it refreshes or after a
// transient failure.
template <class T> class AsyncValue {
public:
    enum class Kind { Loading, Data, Error };

    AsyncValue() = default; // loading, with nothing carried over

    static AsyncValue loading() { return AsyncValue(); }
    static AsyncValue data(T value) {
        AsyncValue v;
        v.m_kind = Kind::Data;
        v.m_value = std::move(value);
        return v;
    }
    static AsyncValue error(std::exception_ptr error, std::optional<T> previous = std::nullopt) {
        AsyncValue v;
        v.m_kind = Kind::Error;
        v.m_error = std::move(error);
        v.m_value = std::move(previous);
        return v;
    }

    // The loading snapshot of a recomputation: carries this one's value and error.
    AsyncValue asLoading() const {
        AsyncValue v = *this;
        v.m_kind = Kind::Loading;
        return v;
    }

    Kind kind() const { return m_kind; }
    bool isLoading() const { return m_kind == Kind::Loading; }
    bool isData() const { return m_kind == Kind::Data; }
    bool isError() const { return m_kind == Kind::Error; }
    // Loading while something older is still shown.
    bool isRefreshing() const { return isLoading() && (m_value.has_value() || m_error); }
    // Loading with nothing older to show: the first computation.
    bool isFirstLoad() const { return isLoading() && !isRefreshing(); }

    bool hasValue() const { return m_value.has_value(); }
    bool hasError() const { return static_cast<bool>(m_error); }

    // The value of the snapshot: data gives its value; loading the previous
    // value if any, else none; error the previous value if any, else it raises
    // the stored error.
    const std::optional<T>& value() const {
        if (m_kind == Kind::Error && !m_value)
            std::rethrow_exception(m_error);
        return m_value;
    }
    // The carried value without raising.
    const std::optional<T>& valueOrNone() const { return m_value; }
    std::exception_ptr error() const { return m_error; }
    QString errorText() const { return quorvane::errorText(m_error); }

private:
    Kind m_kind = Kind::Loading;
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

} // namespace quorvane::state

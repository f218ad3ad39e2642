#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quorvane {

// What the home screen hands a page besides the state graph. A page that is
// already shown receives new input in place (the same page object), so a
// selection made elsewhere reaches it without rebuilding the page.
struct PageInput {
    // The task whose detail the tasks page shows; absent for the list.
    std::optional<QString> taskId;
    // Dashboard: open a task on the tasks page (changes page and task at once).
    std::function<void(const QString&)> openTask;
    // Tasks page: select a task (the page index is kept) and go back to the list.
    std::function<void(const QString&)> selectTask;
    std::function<void()> clearTask;
};

// Implemented by pages that take new input while shown.
class InputPage {
public:
    virtual ~InputPage() = default;
    virtual void setInput(const PageInput& input) = 0;
};

} // namespace quorvane

#pragma once

#include "providers/app_providers.h"
#include "screens/page_input.h"
#include "state/graph.h"

#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace quorvane {

class LoadingError;
class TaskDetailView;

// The tasks page: one page of 80 tasks under the dashboard's filters, paging,
// CSV export, and the detail of the selected task in place of the list.
class TasksScreen : public QWidget, public InputPage {
public:
    TasksScreen(state::Container& container, PageInput input, QWidget* parent = nullptr);

    // A new selection from the shell: switches between list and detail in place.
    void setInput(const PageInput& input) override;

    // Exports the tasks matching the filters into a CSV file and reports the
    // outcome by a message at the bottom of the window, even after the page
    // is gone.
    QCoro::Task<void> _exportCsv(FiltersKey filters);

    enum class View { loading, error, empty, list, detail };
    View view() const;
    LoadingError* errorView() const { return m_error; }
    TaskDetailView* detailView() const { return m_detail; }
    // The header's page text, empty when hidden.
    QString pageText() const;
    QPushButton* exportButton() const { return m_export; }
    QAbstractButton* previousButton() const { return m_previous; }
    QAbstractButton* nextButton() const { return m_next; }
    bool pagingShown() const;
    // Per row: its number, title and subtitle texts (tests).
    QStringList rowTexts(int row) const;
    int rowCount() const;
    void tapRow(int row);

private:
    void rebuild();
    void showList(const TaskListResponse& reply, int pageCell);
    void clearRows();

    state::Container& m_container;
    state::Watcher m_watcher;
    PageInput m_input;
    QStackedLayout* m_stack;
    QWidget* m_loading;
    LoadingError* m_error;
    QWidget* m_empty;
    QWidget* m_list;
    QLabel* m_pageText;
    QPushButton* m_export;
    QAbstractButton* m_previous;
    QAbstractButton* m_next;
    QVBoxLayout* m_rows;
    TaskDetailView* m_detail = nullptr;
    // What the shown list was fetched for: a page or filter change shows the
    // loading indicator, a refresh of the same page keeps the list.
    FiltersKey m_listFilters;
    int m_listPage = -1;
};

} // namespace quorvane

#pragma once

#include "state/graph.h"

#include <QWidget>

class QLabel;
class QStackedLayout;
class QTextEdit;

namespace quorvane {

class LoadingError;
class McpScreen;

// The MCP page: how to register the backend's MCP server in an MCP client.
class McpScreen : public QWidget {
public:
    explicit McpScreen(state::Container& container, QWidget* parent = nullptr);

    // Puts the text on the clipboard and confirms with a floating message.
    void _copy(const QString& text);
    // The text the "MCP server" panel's Copy button puts on the clipboard.
    QString commandLine() const { return m_commandLine; }
    QString configJson() const { return m_configJson; }
    LoadingError* errorView() const { return m_error; }

    // What the page shows: the progress indicator, the error with its Retry,
    // or the two panels (with the progress indicator over them while they
    // reload).
    enum class View { loading, error, data };
    View view() const;
    bool isRefreshing() const;
    // The JSON panel's body, exactly as shown.
    QString shownJson() const;

private:
    void rebuild();

    state::Watcher m_watcher;
    QStackedLayout* m_stack;
    QWidget* m_loading;
    LoadingError* m_error;
    QWidget* m_content;
    QLabel* m_transport;
    QLabel* m_endpoint;
    QLabel* m_command;
    QLabel* m_args;
    QTextEdit* m_json;
    QWidget* m_refreshing;
    QString m_commandLine;
    QString m_configJson;
};

} // namespace quorvane

/*
 * Shows the MCP server configuration as labelled rows and as JSON text, each in a panel with a
 * copy button. The constructor builds all widgets once; rebuild() runs again when the watched
 * provider changes and fills them in. It also stores the command line and the JSON in members,
 * which the copy buttons read when clicked. A stack switches between loading, error and content,
 * and a second spinner lies over the content during a reload.
 */
#include "screens/mcp_screen.h"

#include "providers/app_providers.h"
#include "widgets/common_widgets.h"
#include "widgets/cursor_shell.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace quorvane {

namespace {

namespace text {
const auto serverTitle = QStringLiteral("MCP server");
const auto jsonTitle = QStringLiteral("JSON Config");
const auto intro =
    QStringLiteral("Standard MCP server configuration — add this server to any MCP client.");
const auto copy = QStringLiteral("Copy");
const auto copied = QStringLiteral("Copied to clipboard");
} // namespace text

QLabel* monoValue() {
    auto* label =
        new ThemedLabel(QString(), AppTheme::monoFont(12), AppTheme::colors(Brightness::dark).text,
                        AppTheme::colors(Brightness::light).text);
    label->setTextFormat(Qt::PlainText); // a path with "<" is no markup
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

// Selectable monospace text shown exactly as given (tabs, runs of spaces and
// line breaks kept), with a line height of 1.5 and as tall as its lines.
class PlainTextBlock : public QTextEdit {
public:
    PlainTextBlock() {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        // Long lines are not broken but scroll sideways. The vertical bar can be off because
        // fitHeight() makes the block as tall as its text and the page around it scrolls.
        setLineWrapMode(QTextEdit::NoWrap);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFont(AppTheme::monoFont(12));
        setStyleSheet(
            QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0; }"));
        viewport()->setAutoFillBackground(false);
        // With no margin, the document's size is the height of its lines alone, which fitHeight()
        // counts on.
        document()->setDocumentMargin(0);
    }
    void setText(const QString& text) {
        setPlainText(text);
        // Replacing the text makes new blocks, so the line height is applied again every time. The
        // height is fitted last because the spacing changes it.
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
        cursor.mergeBlockFormat(format);
        fitHeight();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // The base class handles the new size first, so fitHeight() measures against the current
        // viewport. A narrower block may need the horizontal bar and so more height.
        QTextEdit::resizeEvent(event);
        fitHeight();
    }

private:
    void fitHeight() {
        // This is a height in pixels, not a number of lines. A document 90.4 high gives 91, and
        // with a scroll bar 14 high the block becomes 105.
        const int lines = static_cast<int>(std::ceil(document()->size().height()));
        const bool wide = document()->idealWidth() > viewport()->width();
        const int height = lines + (wide ? horizontalScrollBar()->sizeHint().height() : 0);
        // setFixedHeight() can cause another resizeEvent(), which calls this method again; the
        // comparison ends that loop once the height fits.
        if (height != this->height())
            setFixedHeight(height);
    }
};

// _InfoRow: a grey label 80 units wide, then the value as selectable monospace text.
QWidget* infoRow(const QString& label, QLabel* value) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);
    auto* caption = new ThemedLabel(label, AppTheme::uiFont(13), argb(palette::caption));
    caption->setFixedWidth(80);
    // Aligned to the top so that the caption stays beside the first line when a long value wraps.
    layout->addWidget(caption, 0, Qt::AlignTop);
    layout->addWidget(value, 1);
    return row;
}

// _CopyButton: a compact text button.
QPushButton* copyButton(std::function<void()> action) {
    auto* button = new QPushButton(text::copy);
    button->setProperty("variant", QStringLiteral("text"));
    button->setFont(AppTheme::uiFont(11, QFont::Medium));
    button->setCursor(Qt::PointingHandCursor);
    // The button is also the context object, so the connection ends with it and the action cannot
    // run later.
    QObject::connect(button, &QPushButton::clicked, button, std::move(action));
    return button;
}

} // namespace

McpScreen::McpScreen(state::Container& container, QWidget* parent)
    : QWidget(parent), m_watcher(container, [this] { rebuild(); }) {
    AppTheme::applyStyleSheet(this);
    m_stack = new QStackedLayout(this);
    m_loading = centredSpinner();
    m_error = new LoadingError;
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_error);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);

    auto* serverBody = new QWidget;
    auto* serverColumn = new QVBoxLayout(serverBody);
    serverColumn->setContentsMargins(0, 0, 0, 0);
    serverColumn->setSpacing(0);
    auto* intro = new ThemedLabel(text::intro, AppTheme::uiFont(13), argb(palette::caption));
    intro->setWordWrap(true);
    serverColumn->addWidget(intro);
    serverColumn->addSpacing(12);
    m_transport = monoValue();
    m_endpoint = monoValue();
    m_command = monoValue();
    m_args = monoValue();
    serverColumn->addWidget(infoRow(QStringLiteral("Transport"), m_transport));
    serverColumn->addWidget(infoRow(QStringLiteral("Endpoint"), m_endpoint));
    serverColumn->addWidget(infoRow(QStringLiteral("Command"), m_command));
    serverColumn->addWidget(infoRow(QStringLiteral("Args"), m_args));
    // The action reads m_commandLine at the click, not now, when it is still empty, so it copies
    // what the last rebuild() stored. The JSON button works the same way.
    column->addWidget(new CursorPanel(text::serverTitle, serverBody,
                                      {.subtitle = std::nullopt,
                                       .legend = {},
                                       .actions = {copyButton([this] { _copy(m_commandLine); })}}));

    m_json = new PlainTextBlock;
    column->addWidget(new CursorPanel(text::jsonTitle, m_json,
                                      {.subtitle = std::nullopt,
                                       .legend = {},
                                       .actions = {copyButton([this] { _copy(m_configJson); })}}));
    // Takes up the spare height, so the panels stay at the top of a tall window.
    column->addStretch();
    scroll->setWidget(list);
    // While the panels reload, the progress indicator shows over them.
    m_content = new QWidget;
    auto* layers = new QGridLayout(m_content);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->addWidget(scroll, 0, 0);
    m_refreshing = centredSpinner();
    // The spinner shares the grid cell with the scroll area and lies on top of it. Letting the
    // mouse through keeps scrolling, selecting and copying possible during a reload.
    m_refreshing->setAttribute(Qt::WA_TransparentForMouseEvents);
    layers->addWidget(m_refreshing, 0, 0);
    m_stack->addWidget(m_content);
    rebuild();
}

McpScreen::View McpScreen::view() const {
    QWidget* current = m_stack->currentWidget();
    return current == m_content ? View::data : current == m_error ? View::error : View::loading;
}

bool McpScreen::isRefreshing() const {
    // isHidden() reflects the spinner's own setting, whereas isVisible() would also be false while
    // the window itself is not shown.
    return view() == View::data && !m_refreshing->isHidden();
}

QString McpScreen::shownJson() const {
    return m_json->toPlainText();
}

void McpScreen::rebuild() {
    m_watcher.clear();
    const auto snapshot = m_watcher.watch(mcpConfigProvider);
    // The kind decides: an error shows the error even when older data exists.
    if (snapshot.isError()) {
        // The retry action keeps a reference to the container itself, not to this local name, so
        // it stays valid after rebuild() returns, as long as the container lives. Invalidating the
        // provider leads back to rebuild() through the watch.
        auto& container = m_watcher.container();
        m_error->setError(snapshot.errorText(),
                          [&container] { container.invalidate(mcpConfigProvider); });
        m_stack->setCurrentWidget(m_error);
        return;
    }
    // No error and no value yet means the first load, so the full loading view shows instead of
    // the spinner over the content.
    const auto& config = snapshot.valueOrNone();
    if (!config) {
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    const QString args = config->args.join(QLatin1Char(' '));
    // A command "run" with the arguments "a" and "b" is copied as "run a b".
    m_commandLine = config->command + QLatin1Char(' ') + args;
    m_configJson = config->configJson;
    m_transport->setText(config->transport);
    m_endpoint->setText(config->endpointHint);
    m_command->setText(config->command);
    m_args->setText(args);
    // The cast holds because the constructor stores a PlainTextBlock here. It is needed because
    // QTextEdit::setText() is not virtual: the base version would skip the line height and the
    // fitting, and could read the text as markup.
    static_cast<PlainTextBlock*>(m_json)->setText(config->configJson);
    // A reload that still holds the older value keeps the panels filled and only adds the spinner.
    m_refreshing->setVisible(snapshot.isLoading());
    m_stack->setCurrentWidget(m_content);
}

void McpScreen::_copy(const QString& value) {
    QGuiApplication::clipboard()->setText(value, QClipboard::Clipboard);
    showTransientMessage(this, text::copied, argb(0xFF16131C));
}

} // namespace quorvane

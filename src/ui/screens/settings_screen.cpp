/*
 * Builds the settings form and connects it to the application's providers and backend actions.
 * buildForm() creates the widgets once, and rebuild() then reruns when a watched provider changes,
 * choosing between spinner, error and form and refreshing the status lines. The first
 * configuration fills the fields, while the collector settings and the budget are fetched when the
 * backend turns ready. Button presses collect the field texts, start an asynchronous action and
 * come back through deliver(), which drops the result if the page is gone. The loaded and loading
 * flags decide what may be fetched or edited, so they have to change in step with the widgets.
 */
#include "screens/settings_screen.h"

#include "providers/app_providers.h"
#include "providers/theme_mode.h"
#include "screens/settings_widgets.h"
#include "services/settings_actions.h"
#include "widgets/common_widgets.h"
#include "widgets/cursor_shell.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quorvane {

namespace {

// The page's fixed texts (the actions' messages live with the actions).
namespace text {
const auto appearance = QStringLiteral("Appearance");
const auto theme = QStringLiteral("Theme");
const auto budgetTitle = QStringLiteral("Cost budget");
const auto budgetSubtitle =
    QStringLiteral("Optional spend ceiling — the dashboard flags when you're close to it");
const auto budgetLabel = QStringLiteral("Budget (USD)");
const auto budgetHint = QStringLiteral("Leave blank to disable");
const auto save = QStringLiteral("Save");
const auto preferences = QStringLiteral("Preferences");
const auto api = QStringLiteral("API");
const auto host = QStringLiteral("Host");
const auto hostHint = QStringLiteral("Manager API host");
const auto port = QStringLiteral("Port");
const auto portHint = QStringLiteral("Manager API port");
const auto useTls = QStringLiteral("Use TLS (HTTPS)");
const auto token = QStringLiteral("Admin token");
const auto tokenHint =
    QStringLiteral("Bearer token for /api/v1 (also in the data directory's admin-token file)");
const auto clearToken = QStringLiteral("Clear token");
const auto backend = QStringLiteral("Backend");
const auto manager = QStringLiteral("Manager path");
const auto managerHint = QStringLiteral("Dev only — release builds use bundled backend");
const auto dataDir = QStringLiteral("Data directory");
const auto dataDirHint = QStringLiteral("SQLite DB and secrets (default: app data dir)");
const auto autoStart = QStringLiteral("Auto-start backend");
const auto autoStartHint = QStringLiteral("Launch bundled or dev backend on app start");
// This and the two prefixes below end in a space because rebuild() appends the value directly,
// giving for example "Registered agents: 3".
const auto backendState = QStringLiteral("Backend state: ");
const auto collectorsPrefix = QStringLiteral("Collectors: ");
const auto agentsPrefix = QStringLiteral("Registered agents: ");
const auto collectors = QStringLiteral("Collectors");
const auto collectorsPending =
    QStringLiteral("File patterns and formats load from the backend once it is running.");
const auto restart = QStringLiteral("Restart backend");
const auto dangerZone = QStringLiteral("Danger Zone");
const auto resetTitle = QStringLiteral("Reset SQLite Database");
const auto resetSubtitle = QStringLiteral("Delete all data and restart the backend from scratch.");
const auto resetButton = QStringLiteral("Reset Database");
} // namespace text

// Both code points lie in Unicode's Private Use Area, so they show as icons only in a font that
// assigns them.
constexpr char16_t kVisibility = 0xe8f4;
constexpr char16_t kVisibilityOff = 0xe8f5;

// ThemedLabel takes the dark theme's colour first and the light theme's second; swapping them
// would give text that fades into the background.
ThemedLabel* bodyLabel(const QString& value) {
    return new ThemedLabel(value, AppTheme::uiFont(13), AppTheme::colors(Brightness::dark).text,
                           AppTheme::colors(Brightness::light).text);
}

// Wrapping lets a long explanation grow downwards instead of forcing the form wider.
ThemedLabel* greyLabel(const QString& value) {
    auto* label = new ThemedLabel(value, AppTheme::uiFont(12), argb(palette::caption));
    label->setWordWrap(true);
    return label;
}

// A label and, under it in grey, an explanation, with a switch at the end.
QWidget* switchRow(const QString& label, const QString& hint, Switch* toggle) {
    // The row and its labels are created without a parent. Adding the row to another layout later
    // gives it an owner, and its children go with it.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(bodyLabel(label));
    // An empty hint adds no label, so a row such as the TLS one has no blank second line.
    if (!hint.isEmpty())
        labels->addWidget(greyLabel(hint));
    layout->addLayout(labels, 1);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// Stacks the widgets top to bottom in the order given. The holder becomes their parent through its
// layout, so they are destroyed together with it.
QWidget* column(std::initializer_list<QWidget*> widgets, int spacing = 12) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* w : widgets)
        layout->addWidget(w);
    return holder;
}

// Runs an action and hands its message to the page if the page is still shown.
QCoro::Task<void> deliver(QPointer<SettingsScreen> page, QCoro::Task<SettingsMessage> action,
                          std::function<void(SettingsScreen&, const SettingsMessage&)> done) {
    // The task is a by-value parameter and so lives in this coroutine's frame until it finishes.
    // The page may be destroyed during the wait, which is why it is held by QPointer and tested
    // only afterwards.
    const SettingsMessage message = co_await action;
    if (page)
        done(*page, message);
}

} // namespace

// The watcher's callback is rebuild(), which uses nearly all the widgets. Nothing is watched until
// the rebuild() call at the end, so the callback has no cause to run while the pointers are still
// unset.
SettingsScreen::SettingsScreen(state::Container& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_watcher(container, [this] { rebuild(); }) {
    AppTheme::applyStyleSheet(this);
    m_stack = new QStackedLayout(this);
    m_loadingView = centredSpinner();
    m_errorView = new ThemedLabel(QString(), AppTheme::uiFont(13), argb(palette::caption));
    m_errorView->setAlignment(Qt::AlignCenter);
    m_errorView->setWordWrap(true);
    m_stack->addWidget(m_loadingView);
    m_stack->addWidget(m_errorView);

    m_scroll = new QScrollArea;
    // Makes the form follow the viewport's width; without it the page would keep its own size and
    // the centring in buildForm() would have no effect.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // A permanent scroll bar keeps the viewport's width constant, so the form does not shift
    // sideways when its height changes.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setWidget(buildForm());
    m_stack->addWidget(m_scroll);
    // Has to come after buildForm(), because it fills the fields and looks up the collector boxes
    // created there.
    rebuild();
}

SettingsScreen::~SettingsScreen() = default;

// Creates the whole form once and returns it without a parent; the scroll area takes ownership.
// Values from the configuration and the backend are put in later, so the fields start out empty.
QWidget* SettingsScreen::buildForm() {
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* form = new QWidget;
    form->setMaximumWidth(520);
    // Centred and as wide as allowed, whatever its content asks for.
    outer->addStretch(1);
    // The stretch factors are 1, 10 and 1. With 600 pixels left inside the margins the form gets
    // about 500; with 900 its share would be 750, so the 520 limit applies and the two sides split
    // the rest.
    outer->addWidget(form, 10);
    outer->addStretch(1);
    auto* panels = new QVBoxLayout(form);
    panels->setContentsMargins(0, 0, 0, 0);
    panels->setSpacing(12);

    // Appearance.
    m_theme = new ThemeSelector;
    // A choice takes effect at once, without Save. The selector's displayed mode comes back
    // through themeModeProvider, which rebuild() watches.
    m_theme->onChoose = [this](ThemeMode mode) {
        m_container.notifier(themeModeProvider).setThemeMode(mode);
    };
    panels->addWidget(
        new CursorPanel(text::appearance, column({bodyLabel(text::theme), m_theme}, 8)));

    // Cost budget.
    m_budget = new LabeledField(text::budgetLabel, text::budgetHint);
    auto* dollar = new ThemedLabel(QStringLiteral("$ "), AppTheme::uiFont(13),
                                   AppTheme::colors(Brightness::dark).muted,
                                   AppTheme::colors(Brightness::light).muted);
    // The layout sits on the line edit itself, so the dollar sign is drawn inside the field but is
    // not part of its text. _saveBudget() therefore reads just what was typed.
    auto* dollarLayout = new QHBoxLayout(m_budget->edit());
    dollarLayout->setContentsMargins(13, 0, 0, 0);
    dollarLayout->addWidget(dollar, 0, Qt::AlignVCenter);
    dollarLayout->addStretch();
    // Moves the typed text to the right so that it does not run under the dollar sign.
    m_budget->edit()->setTextMargins(10, 0, 0, 0);
    m_budget->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_budgetSave = new BusyButton(text::save);
    m_budgetSave->setProperty("variant", QStringLiteral("filled"));
    connect(m_budgetSave, &QPushButton::clicked, this, [this] { _saveBudget(); });
    auto* budgetRow = new QWidget;
    auto* budgetLayout = new QHBoxLayout(budgetRow);
    budgetLayout->setContentsMargins(0, 0, 0, 0);
    budgetLayout->setSpacing(12);
    budgetLayout->addWidget(m_budget, 1);
    budgetLayout->addWidget(m_budgetSave, 0, Qt::AlignTop);
    panels->addWidget(
        new CursorPanel(text::budgetTitle, budgetRow,
                        {.subtitle = text::budgetSubtitle, .legend = {}, .actions = {}}));

    // Preferences.
    auto* prefs = new QWidget;
    auto* list = new QVBoxLayout(prefs);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    list->addWidget(new CursorSectionHeader(text::api));
    m_host = new LabeledField(text::host, text::hostHint);
    m_port = new LabeledField(text::port, text::portHint);
    m_port->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    list->addWidget(m_host);
    list->addWidget(m_port);
    m_tls = new Switch;
    // Records the choice without applying it; _save() reads _useTls from here rather than asking
    // the switch.
    m_tls->onToggled = [this](bool on) { _useTls = on; };
    list->addWidget(switchRow(text::useTls, QString(), m_tls));

    m_token = new LabeledField(text::token, text::tokenHint);
    m_token->edit()->setEchoMode(QLineEdit::Password);
    // 8226 is the decimal code of the bullet character, U+2022, used to mask the token.
    m_token->edit()->setStyleSheet(
        QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    // Reserves room at the right edge so that a long token does not run under the eye button
    // placed there.
    m_token->edit()->setTextMargins(0, 0, 28, 0);
    m_eye = new GlyphToggle(kVisibility);
    m_eye->setAccessibleName(QStringLiteral("Show token"));
    auto* eyeLayout = new QHBoxLayout(m_token->edit());
    eyeLayout->setContentsMargins(0, 0, 6, 0);
    eyeLayout->addStretch();
    eyeLayout->addWidget(m_eye, 0, Qt::AlignVCenter);
    // The icon and the accessible name describe what a press would do, not the present state.
    // _obscureToken starts true, so the first press makes it false, shows the plain text and
    // changes the name to "Hide token".
    connect(m_eye, &QAbstractButton::clicked, this, [this] {
        _obscureToken = !_obscureToken;
        m_token->edit()->setEchoMode(_obscureToken ? QLineEdit::Password : QLineEdit::Normal);
        m_eye->setGlyph(_obscureToken ? kVisibility : kVisibilityOff);
        m_eye->setAccessibleName(_obscureToken ? QStringLiteral("Show token")
                                               : QStringLiteral("Hide token"));
    });
    list->addWidget(m_token);
    m_clearToken = new BusyButton(text::clearToken);
    connect(m_clearToken, &QPushButton::clicked, this, [this] { _clearToken(); });
    list->addWidget(m_clearToken, 0, Qt::AlignLeft);

    list->addWidget(new CursorSectionHeader(text::backend));
    m_manager = new LabeledField(text::manager, text::managerHint);
    m_dataDir = new LabeledField(text::dataDir, text::dataDirHint);
    list->addWidget(m_manager);
    list->addWidget(m_dataDir);
    m_autoStart = new Switch;
    // Matches the initial value of _autoStart, so the switch and the flag agree before the
    // configuration has arrived.
    m_autoStart->setOn(true);
    m_autoStart->onToggled = [this](bool on) { _autoStart = on; };
    list->addWidget(switchRow(text::autoStart, text::autoStartHint, m_autoStart));
    m_backendState = bodyLabel(QString());
    m_collectorsLine = bodyLabel(QString());
    m_agentsLine = bodyLabel(QString());
    list->addWidget(column({m_backendState, m_collectorsLine, m_agentsLine}, 4));

    list->addWidget(new CursorSectionHeader(text::collectors));
    m_collectorsNote = greyLabel(text::collectorsPending);
    list->addWidget(m_collectorsNote);
    // The keys used here are the ones _loadFromConfig() and _fetchCollectorConfigs() look up
    // later. Both index m_boxes directly, so each tool needs its box before either of them runs.
    for (const CollectorTool& tool : collectorTools()) {
        auto* box = new CollectorBox(tool.label);
        // The callback outlives the loop, so it captures its own copy of the key instead of the
        // loop's reference.
        const QString key = tool.key;
        box->onFormatChosen = [this, key](const QString& value) { _formats[key] = value; };
        // A starting value until the backend reports its own format, which then replaces it in
        // _fetchCollectorConfigs().
        _formats[key] = QStringLiteral("jsonl");
        m_boxes[key] = box;
        list->addWidget(box);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_saveButton = new QPushButton(text::save);
    m_saveButton->setProperty("variant", QStringLiteral("filled"));
    m_saveButton->setCursor(Qt::PointingHandCursor);
    connect(m_saveButton, &QPushButton::clicked, this, [this] { _save(); });
    m_restart = new BusyButton(text::restart);
    connect(m_restart, &QPushButton::clicked, this, [this] { _restartBackend(); });
    buttons->addWidget(m_saveButton);
    buttons->addWidget(m_restart);
    buttons->addStretch();
    list->addLayout(buttons);
    panels->addWidget(new CursorPanel(text::preferences, prefs));

    // Danger Zone.
    m_reset = new BusyButton(text::resetButton);
    // The style sheet below selects by this object name, so the two have to be changed together or
    // the button loses its red look.
    m_reset->setObjectName(QStringLiteral("dangerButton"));
    m_reset->setStyleSheet(QStringLiteral(
        "QPushButton#dangerButton { color: #EE6B64; background: rgba(238,107,100,0.14);"
        " border: none; font-weight: 600; }"
        "QPushButton#dangerButton:hover { background: rgba(238,107,100,0.22); }"
        "QPushButton#dangerButton:disabled { background: rgba(238,107,100,0.08); }"));
    connect(m_reset, &QPushButton::clicked, this, [this] { _resetDatabase(); });
    auto* danger = new QWidget;
    auto* dangerRow = new QHBoxLayout(danger);
    dangerRow->setContentsMargins(0, 0, 0, 0);
    dangerRow->setSpacing(12);
    auto* dangerText = new QVBoxLayout;
    dangerText->setSpacing(2);
    dangerText->addWidget(bodyLabel(text::resetTitle));
    dangerText->addWidget(greyLabel(text::resetSubtitle));
    dangerRow->addLayout(dangerText, 1);
    dangerRow->addWidget(m_reset, 0, Qt::AlignVCenter);
    panels->addWidget(new CursorPanel(text::dangerZone, danger));
    panels->addStretch();
    return page;
}

// Uses find() because operator[] would insert a null box for an unknown key, and the loops over
// m_boxes would then dereference it.
CollectorBox* SettingsScreen::collectorBox(const QString& toolKey) const {
    const auto it = m_boxes.find(toolKey);
    return it == m_boxes.end() ? nullptr : it->second;
}

// The QPointer turns null by itself once the dialog is deleted, so callers get null rather than a
// dangling pointer.
ResetDialog* SettingsScreen::resetDialog() const {
    return m_resetDialog.data();
}

QString SettingsScreen::backendStateText() const {
    return m_backendState->text();
}

QString SettingsScreen::collectorsText() const {
    // isHidden() reports whether the label itself was hidden. isVisible() would also be false
    // whenever the page is not on screen, making the text look empty.
    return m_collectorsLine->isHidden() ? QString() : m_collectorsLine->text();
}

QString SettingsScreen::agentsText() const {
    return m_agentsLine->isHidden() ? QString() : m_agentsLine->text();
}

QString SettingsScreen::configErrorText() const {
    return m_stack->currentWidget() == m_errorView ? m_errorView->text() : QString();
}

bool SettingsScreen::showsForm() const {
    return m_stack->currentWidget() == m_scroll;
}

// Brings the page in line with the current provider values. It may run at any time and often, so
// it must leave the user's unsaved edits alone; the configurable fields are therefore filled
// behind the _loaded flag.
void SettingsScreen::rebuild() {
    // Each pass starts from an empty set of watches and registers again what it reads, so a pass
    // that returns early depends on the configuration alone.
    m_watcher.clear();
    const auto config = m_watcher.watch(appConfigProvider);
    const auto& value = config.valueOrNone();
    // A value takes precedence over the error state: while one is available the form stays, and
    // the error or spinner appears only without one.
    if (!value) {
        if (config.isError()) {
            m_errorView->setText(config.errorText());
            m_stack->setCurrentWidget(m_errorView);
        } else {
            m_stack->setCurrentWidget(m_loadingView);
        }
        return;
    }
    // Filling the form on the first value only keeps a later configuration change, such as the one
    // after a save, from overwriting text being typed.
    if (!_loaded)
        _loadFromConfig(*value);

    std::shared_ptr<BackendService> backend;
    try {
        backend = m_watcher.watch(backendServiceProvider);
    } catch (...) {
        // Only with the configuration's own error.
    }
    // Runs with a null backend too, so the follower is not left on an earlier service. Its
    // callback is rebuild(), which brings the state line up to date.
    m_supervisor.follow(backend);
    m_backendState->setText(text::backendState +
                            backendStateName(backend ? backend->state() : BackendState::stopped));

    const auto status = m_watcher.watch(collectorStatusProvider);
    const auto& running = status.valueOrNone();
    // The line needs a successful status that holds a value; while loading or after an error it is
    // hidden rather than left showing old text.
    m_collectorsLine->setVisible(status.isData() && running);
    if (status.isData() && running) {
        // With collectors a and b running the line reads "Collectors: running (a, b)"; with an
        // empty list the parentheses are left out.
        QString line =
            text::collectorsPrefix + QString::fromLatin1(running->running ? "running" : "stopped");
        if (!running->collectors.isEmpty())
            line += QStringLiteral(" (") + running->collectors.join(QStringLiteral(", ")) +
                    QLatin1Char(')');
        // Tools read in an unusual way (Windsurf: hooks only) say so, one per line.
        for (const CollectorToolState& tool : running->tools) {
            if (tool.note && !tool.note->isEmpty())
                line += u'\n' + tool.name + QStringLiteral(": ") + *tool.note;
        }
        m_collectorsLine->setText(line);
    }
    const auto agents = m_watcher.watch(agentsProvider);
    m_agentsLine->setVisible(agents.isData() && agents.valueOrNone());
    if (agents.isData() && agents.valueOrNone())
        m_agentsLine->setText(text::agentsPrefix + QString::number(agents.valueOrNone()->size()));

    m_theme->setMode(m_watcher.watch(themeModeProvider));

    // The backend's own settings are fetched once it answers, and again after
    // a failure when it becomes ready anew.
    const auto ready = m_watcher.watch(backendReadyProvider);
    const bool isReady = ready.isData() && ready.valueOrNone().value_or(false);
    // Acts on the change from not ready to ready, not on readiness itself. For the sequence true,
    // true, false, true it fetches on the first and the fourth pass, and the fetch methods skip
    // whatever is already loaded. Fetching on every ready pass would repeat a failing request at
    // each rebuild.
    if (isReady && !m_wasReady) {
        _fetchCollectorConfigs();
        _fetchBudget();
    }
    m_wasReady = isReady;

    // Until the backend's collector settings are known they cannot be edited:
    // what would be typed there could not be saved without overwriting them.
    m_collectorsNote->setVisible(!_collectorsLoaded);
    for (const auto& [key, box] : m_boxes) {
        box->pattern()->setEnabled(_collectorsLoaded);
        box->formatBox()->setEnabled(_collectorsLoaded);
    }
    m_stack->setCurrentWidget(m_scroll);
}

// Copies the configuration into the fields and sets both the flags and their switches, since
// _save() reads the flags. File patterns and formats are not set here; they come from the backend.
void SettingsScreen::_loadFromConfig(const AppConfig& config) {
    m_host->setText(config.host);
    m_port->setText(QString::number(config.port));
    m_manager->setText(config.managerPath);
    m_dataDir->setText(config.dataDir);
    m_token->setText(config.adminToken);
    _autoStart = config.autoStartBackend;
    _useTls = config.useTls;
    m_autoStart->setOn(_autoStart);
    m_tls->setOn(_useTls);
    for (const CollectorTool& tool : collectorTools())
        m_boxes[tool.key]->paths()->setText(_pathValue(config, tool.key));
    // From here on rebuild() leaves these fields to the user for as long as the page exists.
    _loaded = true;
}

// Fetches the backend's collector settings at most once successfully. The loading flag prevents a
// second request while one is under way, and a failure leaves the loaded flag false so that a
// later readiness can retry.
void SettingsScreen::_fetchCollectorConfigs() {
    if (_collectorsLoaded || _collectorsLoading)
        return;
    _collectorsLoading = true;
    // The coroutine takes its data as parameters, which are copied into its frame. Captures would
    // belong to the temporary lambda, which is destroyed while the request is still waiting. The
    // container is passed by reference and so has to outlive the request.
    [](QPointer<SettingsScreen> self, state::Container& container) -> QCoro::Task<void> {
        // Stays empty when the request throws, which separates a failure from an answer that holds
        // no entries.
        std::optional<CollectorConfigMap> configs;
        try {
            const auto api = container.read(apiServiceProvider);
            configs = co_await api->collectorConfigs();
        } catch (...) {
            // Left unloaded: Save then leaves the backend's settings alone,
            // and the next readiness of the backend tries again.
        }
        if (!self)
            co_return;
        // Cleared before the success test, so that a failed request does not block the next
        // attempt.
        self->_collectorsLoading = false;
        if (!configs)
            co_return;
        self->_collectorConfigs = *configs;
        // Two keys are in play: the form's own maps use tool.key, while the backend's answer is
        // looked up by tool.backendKey.
        for (const CollectorTool& tool : collectorTools()) {
            const CollectorConfig config = configs->value(tool.backendKey);
            // Stored as well as shown, because _save() sends _formats and not the state of the
            // box.
            self->_formats[tool.key] = config.format;
            CollectorBox* box = self->m_boxes[tool.key];
            box->setFormat(config.format);
            box->pattern()->setText(config.filePattern);
        }
        // Has to be set before rebuild(), which uses this flag to enable the pattern and format
        // fields and to hide the note.
        self->_collectorsLoaded = true;
        self->rebuild();
    }(QPointer<SettingsScreen>(this), m_container);
}

void SettingsScreen::_fetchBudget() {
    if (_budgetLoaded || _budgetLoading)
        return;
    _budgetLoading = true;
    [](QPointer<SettingsScreen> self, state::Container& container) -> QCoro::Task<void> {
        // The two levels mean different things. An empty outer value says the request failed and
        // the field is left alone; a filled outer value with an empty inner one says the backend
        // answered without a budget, and that is passed on to budgetFieldText().
        std::optional<std::optional<double>> budget;
        try {
            const auto api = container.read(apiServiceProvider);
            budget = co_await api->getCostBudget();
        } catch (...) {
            // The field keeps what it holds; the next readiness tries again.
        }
        if (!self)
            co_return;
        self->_budgetLoading = false;
        if (!budget)
            co_return;
        self->m_budget->setText(budgetFieldText(*budget));
        self->_budgetLoaded = true;
    }(QPointer<SettingsScreen>(this), m_container);
}

void SettingsScreen::report(const SettingsMessage& message) {
    // An empty text lets an action end without showing anything.
    if (message.text.isEmpty())
        return;
    showTransientMessage(this, message.text, message.error ? argb(palette::red) : argb(0xFF16131C));
}

// Takes a snapshot of the form, so edits made while the save is running do not affect it. The port
// is passed on as typed text, not as a number.
void SettingsScreen::_save() {
    SettingsForm form;
    form.host = m_host->text();
    form.port = m_port->text();
    form.adminToken = m_token->text();
    form.managerPath = m_manager->text();
    form.dataDir = m_dataDir->text();
    form.useTls = _useTls;
    form.autoStartBackend = _autoStart;
    for (const auto& [key, box] : m_boxes) {
        form.watchPaths[key] = box->paths()->text();
        form.filePatterns[key] = box->pattern()->text();
    }
    form.formats = _formats;
    // _collectorsLoaded tells saveSettings() whether the patterns and formats in the form came
    // from the backend or are still placeholders.
    deliver(this, saveSettings(m_container, std::move(form), _collectorsLoaded),
            [](SettingsScreen& page, const SettingsMessage& message) { page.report(message); });
}

void SettingsScreen::_saveBudget() {
    if (_savingBudget)
        return;
    // A text that is no budget never reaches the backend.
    const auto parsed = parseBudgetField(m_budget->text());
    if (!parsed.ok()) {
        report({parsed.error, true});
        return;
    }
    // The text is captured at the press, so the value checked above is the one handed to
    // saveBudget(), even if the field changes meanwhile.
    runBusy(&SettingsScreen::_savingBudget, &SettingsScreen::m_budgetSave,
            [this, text = m_budget->text()] { return saveBudget(m_container, text); });
}

void SettingsScreen::_clearToken() {
    if (_clearingToken)
        return;
    // The field has to be emptied here because rebuild() does not refill it from the configuration
    // after the first load. On an error the token stays in the field.
    runBusy(
        &SettingsScreen::_clearingToken, &SettingsScreen::m_clearToken,
        [this] { return clearToken(m_container); },
        [](SettingsScreen& page, const SettingsMessage& message) {
            if (!message.error)
                page.m_token->setText(QString());
        });
}

void SettingsScreen::_restartBackend() {
    if (_restarting)
        return;
    runBusy(&SettingsScreen::_restarting, &SettingsScreen::m_restart,
            [this] { return restartBackend(m_container); });
}

void SettingsScreen::_resetDatabase() {
    // Two guards cover two stages: the pointer while the dialog exists, the flag while the
    // accepted reset is running.
    if (_resetting || m_resetDialog)
        return;
    // The wording follows the stored configuration, not the switch on the page, so an unsaved
    // change of auto-start does not alter it. Defaults stand in when no configuration is
    // available.
    const AppConfig config =
        m_container.read(appConfigProvider).valueOrNone().value_or(AppConfig::defaultConfig());
    auto* dialog = new ResetDialog(resetConfirmationText(config.autoStartBackend), this);
    m_resetDialog = dialog;
    // The dialog is the sender of this signal, so it is deleted later from the event loop rather
    // than during its own emission. Any result other than Accepted ends here without a reset.
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        dialog->deleteLater();
        if (result == QDialog::Accepted)
            runReset();
    });
    // open() returns at once, so the answer arrives through the connection above, which has to be
    // in place first.
    dialog->open();
}

// Reached after the dialog has been accepted; it asks nothing itself.
void SettingsScreen::runReset() {
    runBusy(&SettingsScreen::_resetting, &SettingsScreen::m_reset,
            [this] { return resetDatabase(m_container); });
}

// The member pointers let one routine serve the four actions that have their own flag and busy
// button. Callers test the flag before calling, since it is not checked here.
void SettingsScreen::runBusy(bool SettingsScreen::*running, BusyButton* SettingsScreen::*button,
                             const std::function<QCoro::Task<SettingsMessage>()>& start,
                             std::function<void(SettingsScreen&, const SettingsMessage&)> then) {
    // Flag and button are set before start() is called. An action that finishes without waiting
    // runs the callback below immediately, and setting them afterwards would leave the button busy
    // for good.
    this->*running = true;
    (this->*button)->setBusy(true);
    // The callback works on the page it is handed instead of capturing this, so it touches the
    // page only after deliver() has found it still alive.
    deliver(this, start(),
            [running, button, then = std::move(then)](SettingsScreen& page,
                                                      const SettingsMessage& message) {
                if (then)
                    then(page, message);
                page.report(message);
                // Released last, after the follow-up step and the message, so a new press cannot
                // start before the result has been handled.
                page.*running = false;
                (page.*button)->setBusy(false);
            });
}

} // namespace quorvane

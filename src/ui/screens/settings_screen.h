#pragma once

#include "models/app_config.h"
#include "models/collector_config.h"
#include "screens/supervisor_follower.h"
#include "services/backend_service.h"
#include "state/graph.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;

namespace quorvane {

class BusyButton;
class CollectorBox;
class GlyphToggle;
class LabeledField;
class ResetDialog;
class Switch;
class ThemeSelector;
struct SettingsMessage;

// The settings page: theme, cost budget, connection, token, paths and the
// collectors' file settings, with Save, the maintenance actions and the
// database reset. The form is filled once per visit from the configuration;
// the backend's collector settings and budget once the backend is ready.
class SettingsScreen : public QWidget {
public:
    explicit SettingsScreen(state::Container& container, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    void _loadFromConfig(const AppConfig& config);
    void _fetchCollectorConfigs();
    void _fetchBudget();
    void _save();
    void _saveBudget();
    void _clearToken();
    void _restartBackend();
    // Asks first; the reset runs only when the dialog answers yes.
    void _resetDatabase();

    // What the page shows, for tests.
    LabeledField* hostField() const { return m_host; }
    LabeledField* portField() const { return m_port; }
    LabeledField* tokenField() const { return m_token; }
    LabeledField* managerField() const { return m_manager; }
    LabeledField* dataDirField() const { return m_dataDir; }
    LabeledField* budgetField() const { return m_budget; }
    Switch* tlsSwitch() const { return m_tls; }
    Switch* autoStartSwitch() const { return m_autoStart; }
    GlyphToggle* eyeButton() const { return m_eye; }
    ThemeSelector* themeSelector() const { return m_theme; }
    CollectorBox* collectorBox(const QString& toolKey) const;
    QPushButton* saveButton() const { return m_saveButton; }
    BusyButton* budgetSaveButton() const { return m_budgetSave; }
    BusyButton* clearTokenButton() const { return m_clearToken; }
    BusyButton* restartButton() const { return m_restart; }
    BusyButton* resetButton() const { return m_reset; }
    // The confirmation dialog while it is open.
    ResetDialog* resetDialog() const;
    QString backendStateText() const;
    // Empty while hidden.
    QString collectorsText() const;
    QString agentsText() const;
    QString configErrorText() const;
    bool showsForm() const;
    bool collectorsLoaded() const { return _collectorsLoaded; }
    bool budgetLoaded() const { return _budgetLoaded; }
    const std::map<QString, QString>& formats() const { return _formats; }

private:
    void rebuild();
    void runReset();
    // Runs an action behind its button: the button shows progress and the
    // flag keeps a second press out until the message is shown; `then` sees
    // the message first.
    void runBusy(bool SettingsScreen::*running, BusyButton* SettingsScreen::*button,
                 const std::function<QCoro::Task<SettingsMessage>()>& start,
                 std::function<void(SettingsScreen&, const SettingsMessage&)> then = {});
    void report(const SettingsMessage& message);
    QWidget* buildForm();

    state::Container& m_container;
    state::Watcher m_watcher;

    // Form state.
    bool _autoStart = true;
    bool _useTls = false;
    bool _obscureToken = true;
    bool _loaded = false;
    bool _collectorsLoaded = false;
    bool _collectorsLoading = false;
    bool _budgetLoaded = false;
    bool _budgetLoading = false;
    bool _savingBudget = false;
    bool _resetting = false;
    bool _clearingToken = false;
    bool _restarting = false;
    std::map<QString, QString> _formats;  // tool key → format value
    CollectorConfigMap _collectorConfigs; // as the backend reported them
    bool m_wasReady = false;              // readiness seen at the last rebuild

    SupervisorFollower m_supervisor{this, [this] { rebuild(); }};

    QStackedLayout* m_stack;
    QWidget* m_loadingView;
    QLabel* m_errorView;
    QScrollArea* m_scroll;
    ThemeSelector* m_theme;
    LabeledField* m_budget;
    BusyButton* m_budgetSave;
    LabeledField* m_host;
    LabeledField* m_port;
    Switch* m_tls;
    LabeledField* m_token;
    GlyphToggle* m_eye;
    BusyButton* m_clearToken;
    LabeledField* m_manager;
    LabeledField* m_dataDir;
    Switch* m_autoStart;
    QLabel* m_backendState;
    QLabel* m_collectorsLine;
    QLabel* m_agentsLine;
    QLabel* m_collectorsNote;
    std::map<QString, CollectorBox*> m_boxes;
    QPushButton* m_saveButton;
    BusyButton* m_restart;
    BusyButton* m_reset;
    QPointer<ResetDialog> m_resetDialog;
};

} // namespace quorvane

#pragma once

// The settings page's own small views: labelled fields, the theme selector,
// buttons that show progress, the collector boxes and the reset dialog.

#include "providers/theme_mode.h"
#include "widgets/common_widgets.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPushButton>

#include <functional>
#include <vector>

class QComboBox;
class QLineEdit;

namespace quorvane {

// A text field with its label above and an optional hint line below.
class LabeledField : public QWidget {
public:
    LabeledField(const QString& label, const QString& hint, QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }
    QString text() const;
    void setText(const QString& text);

private:
    QLineEdit* m_edit;
};

// One glyph of the icon font as a flat button (the token field's eye).
class GlyphToggle : public QAbstractButton {
public:
    explicit GlyphToggle(char16_t glyph, QWidget* parent = nullptr);
    void setGlyph(char16_t glyph);
    char16_t glyph() const { return m_glyph; }
    QSize sizeHint() const override { return QSize(28, 28); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char16_t m_glyph;
};

// "System", "Light", "Dark" side by side; one is selected.
class ThemeSelector : public QWidget {
public:
    explicit ThemeSelector(QWidget* parent = nullptr);
    void setMode(ThemeMode mode);
    ThemeMode mode() const { return m_mode; }
    QPushButton* segment(ThemeMode mode) const;
    std::function<void(ThemeMode)> onChoose;

private:
    ThemeMode m_mode = ThemeMode::dark;
    std::vector<std::pair<ThemeMode, QPushButton*>> m_segments;
};

// A button that, while busy, is disabled and shows a small progress
// indicator in place of its label (keeping its size).
class BusyButton : public QPushButton {
public:
    explicit BusyButton(const QString& label, QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_label;
    bool m_busy = false;
    Spinner* m_spinner;
};

// The box of one collector tool: its name and log-format selector, the file
// pattern and the watch paths.
class CollectorBox : public QWidget {
public:
    CollectorBox(const QString& label, QWidget* parent = nullptr);
    QComboBox* formatBox() const { return m_format; }
    LabeledField* pattern() const { return m_pattern; }
    LabeledField* paths() const { return m_paths; }
    // Selects the format value; one the selector does not offer is shown as
    // it is and kept.
    void setFormat(const QString& value);
    std::function<void(const QString&)> onFormatChosen;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QComboBox* m_format;
    LabeledField* m_pattern;
    LabeledField* m_paths;
};

// The confirmation before the database is reset: "Cancel" answers no,
// "Reset" yes; closing it any other way answers no.
class ResetDialog : public QDialog {
public:
    ResetDialog(const QString& text, QWidget* parent);
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* resetButton() const { return m_reset; }
    QString question() const { return m_question; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_question;
    QPushButton* m_cancel;
    QPushButton* m_reset;
};

} // namespace quorvane

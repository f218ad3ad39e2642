#pragma once

#include "theme/app_theme.h"
#include "widgets/common_widgets.h"

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QVBoxLayout;

namespace quorvane {

// One navigation entry: the same glyph outlined normally and filled while
// selected.
struct CursorNavItem {
    QString label;
    char16_t icon;
    char16_t activeIcon;
};

// A push button showing a glyph before its label, in the button's text colour.
class GlyphButton : public QPushButton {
public:
    GlyphButton(char16_t glyph, qreal glyphSize, const QString& label, QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;

private:
    void refreshIcon();
    char16_t m_glyph;
    qreal m_glyphSize;
};

// A pill-shaped navigation row of the activity bar.
class SidebarNavItem : public InkSurface {
public:
    SidebarNavItem(CursorNavItem item, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    const CursorNavItem& item() const { return m_item; }
    QSize sizeHint() const override { return QSize(196, 38); }

protected:
    QPainterPath shape() const override;
    void paintEvent(QPaintEvent* event) override;

private:
    CursorNavItem m_item;
    bool m_selected = false;
};

// The left column: brand block, navigation entries and the Refresh button.
class CursorActivityBar : public QWidget {
public:
    CursorActivityBar(std::vector<CursorNavItem> items, QWidget* parent = nullptr);
    void setSelectedIndex(int index);
    int selectedIndex() const { return m_selected; }
    SidebarNavItem* navItem(int index) const { return m_navItems.at(static_cast<size_t>(index)); }
    QPushButton* refreshButton() const { return m_refresh; }

    std::function<void(int)> onSelect;
    std::function<void()> onRefresh;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<SidebarNavItem*> m_navItems;
    QPushButton* m_refresh;
    int m_selected = -1;
};

// The bar above the page: title, an optional crumb and the status chip.
class CursorTitleBar : public QWidget {
public:
    explicit CursorTitleBar(QWidget* parent = nullptr);
    void setTitle(const QString& title, const std::optional<QString>& crumb);
    QString title() const;
    // The crumb shown, if any.
    std::optional<QString> crumb() const;
    StatusChip* statusChip() const { return m_chip; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemedLabel* m_title;
    ThemedLabel* m_separator;
    ThemedLabel* m_crumb;
    StatusChip* m_chip;
};

// A small glyph and text of the status bar.
class CursorStatusItem : public QWidget {
public:
    CursorStatusItem(const QString& text, std::optional<char16_t> icon = std::nullopt,
                     QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* m_text;
};

// The bar below the page: items on the left and on the right.
class CursorStatusBar : public QWidget {
public:
    CursorStatusBar(std::vector<QWidget*> leftItems, std::vector<QWidget*> rightItems,
                    QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A glass panel with a header (title, subtitle, legend, actions) above its body.
class CursorPanel : public GlassPanel {
public:
    struct Options {
        std::optional<QString> subtitle;
        std::vector<QWidget*> legend;
        std::vector<QWidget*> actions;
    };
    CursorPanel(const QString& title, QWidget* child, Options options = {},
                QWidget* parent = nullptr);
    QWidget* body() const { return m_child; }

private:
    QWidget* m_child;
};

// "┃ LABEL" in amber, introducing a group of rows.
class CursorSectionHeader : public ThemedLabel {
public:
    explicit CursorSectionHeader(const QString& label, QWidget* parent = nullptr);
};

} // namespace quorvane

#include "panel/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace panel {
namespace {

QString first_installed(std::initializer_list<const char*> families)
{
    const QStringList installed = QFontDatabase::families();
    for (const char* family : families)
        if (installed.contains(QString::fromLatin1(family), Qt::CaseInsensitive))
            return QString::fromLatin1(family);
    return QString::fromLatin1(*families.begin());
}

// Fusion draws check indicators, scroll bars and message boxes from the palette.
QPalette dark_palette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(COLORS.bg_dark));
    palette.setColor(QPalette::WindowText, QColor(COLORS.text_primary));
    palette.setColor(QPalette::Base, QColor(COLORS.bg_input));
    palette.setColor(QPalette::AlternateBase, QColor(COLORS.bg_card));
    palette.setColor(QPalette::Text, QColor(COLORS.text_primary));
    palette.setColor(QPalette::Button, QColor(COLORS.bg_input));
    palette.setColor(QPalette::ButtonText, QColor(COLORS.text_primary));
    palette.setColor(QPalette::Highlight, QColor(COLORS.accent_purple));
    palette.setColor(QPalette::HighlightedText, QColor(COLORS.text_primary));
    palette.setColor(QPalette::ToolTipBase, QColor(COLORS.bg_card));
    palette.setColor(QPalette::ToolTipText, QColor(COLORS.text_primary));
    palette.setColor(QPalette::PlaceholderText, QColor(COLORS.text_muted));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(COLORS.text_muted));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(COLORS.text_muted));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(COLORS.text_muted));
    return palette;
}

}  // namespace

QString ui_font_family()
{
    static const QString family = first_installed({"Segoe UI", "DejaVu Sans", "Noto Sans"});
    return family;
}

QString mono_font_family()
{
    static const QString family = first_installed({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono"});
    return family;
}

QString font_rule(int points, bool bold, const QString& family)
{
    return QStringLiteral("font: %1%2pt \"%3\";").arg(bold ? QStringLiteral("bold ") : QString()).arg(points).arg(family);
}

QString theme_style_sheet()
{
    // Where two rules match a hovered and pressed button, the later one wins:
    // each :hover rule follows its :pressed rule so hover takes precedence.
    QString sheet = QStringLiteral(R"(
QWidget { background-color: %bg_dark%; color: %text_primary%; %base_font% }
QMainWindow, QDialog, QFrame { background-color: %bg_dark%; }
QFrame[kind="Card"] { background-color: %bg_card%; }
QLabel { background-color: %bg_dark%; color: %text_primary%; }
QLabel[kind="Title"] { color: %accent_cyan%; %title_font% }
QLabel[kind="Subtitle"] { color: %text_muted%; %base_font% }
QLabel[kind="Success"] { color: %success%; }
QLabel[kind="Danger"] { color: %danger%; }
QLabel[kind="Accent"] { color: %accent_cyan%; %bold_font% }
QPushButton {
  background-color: %bg_input%; color: %text_primary%; %bold_font%
  border: 1px solid %border%; padding: 6px 12px;
}
QPushButton:focus { border: 1px solid %accent_cyan%; }
QPushButton:pressed { background-color: %accent_purple%; color: %text_primary%; }
QPushButton:hover { background-color: %accent_cyan%; color: %bg_dark%; }
QPushButton:disabled { background-color: %bg_card%; color: %text_muted%; border-color: %bg_input%; }
QPushButton[kind="Primary"] { background-color: %accent_cyan%; color: %bg_dark%; %primary_font% padding: 8px 16px; }
QPushButton[kind="Primary"]:pressed { background-color: %primary_pressed%; color: %text_primary%; }
QPushButton[kind="Primary"]:hover { background-color: %accent_purple%; color: %bg_dark%; }
QPushButton[kind="Primary"]:disabled { background-color: %bg_card%; color: %text_muted%; }
QPushButton[kind="Danger"] { background-color: %danger%; color: %text_primary%; }
QPushButton[kind="Danger"]:pressed { background-color: %accent_purple%; color: %text_primary%; }
QPushButton[kind="Danger"]:hover { background-color: %accent_cyan%; color: %bg_dark%; }
QLineEdit {
  background-color: %bg_input%; color: %text_primary%; border: 1px solid %border%; padding: 6px;
  selection-background-color: %accent_purple%;
}
QLineEdit:focus { border: 1px solid %accent_cyan%; }
QCheckBox { background-color: %bg_dark%; color: %text_primary%; }
QCheckBox::indicator {
  width: 14px; height: 14px; border: 2px solid %accent_cyan%; border-radius: 3px; background-color: %bg_input%;
}
QCheckBox::indicator:checked { background-color: %accent_cyan%; }
QGroupBox {
  background-color: %bg_card%; color: %accent_cyan%; border: 1px solid %border%;
  margin-top: 14px; padding-top: 8px;
}
QGroupBox::title {
  subcontrol-origin: margin; subcontrol-position: top left; left: 10px; padding: 0 4px;
  background-color: %bg_card%; color: %accent_cyan%; %bold_font%
}
QScrollArea { border: none; }
QScrollBar:vertical { background-color: %bg_card%; width: 12px; margin: 0px; border: none; }
QScrollBar::handle:vertical { background-color: %border%; min-height: 24px; border-radius: 4px; margin: 2px; }
QScrollBar::handle:vertical:hover { background-color: %accent_cyan%; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QMessageBox { background-color: %bg_card%; }
QMessageBox QLabel { background-color: %bg_card%; }
)");
    return fill_style_sheet(std::move(sheet), {
        {"%base_font%", font_rule(10)},
        {"%bold_font%", font_rule(10, true)},
        {"%title_font%", font_rule(16, true)},
        {"%primary_font%", font_rule(11, true)},
    });
}

QString fill_style_sheet(QString sheet, StyleValues fonts)
{
    const std::pair<const char*, const char*> colours[] = {
        {"%bg_dark%", COLORS.bg_dark},
        {"%bg_card%", COLORS.bg_card},
        {"%bg_input%", COLORS.bg_input},
        {"%accent_cyan%", COLORS.accent_cyan},
        {"%accent_purple%", COLORS.accent_purple},
        {"%accent_orange%", COLORS.accent_orange},
        {"%text_primary%", COLORS.text_primary},
        {"%text_muted%", COLORS.text_muted},
        {"%success%", COLORS.success},
        {"%danger%", COLORS.danger},
        {"%warning%", COLORS.warning},
        {"%border%", COLORS.border},
        {"%primary_pressed%", PRIMARY_PRESSED},
    };
    for (const auto& [name, value] : colours)
        sheet.replace(QLatin1String(name), QLatin1String(value));
    for (const auto& [name, value] : fonts)
        sheet.replace(QLatin1String(name), value);
    return sheet;
}

void setup_premium_theme(QWidget* root)
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_palette());
    QFont base(ui_font_family());
    base.setPointSize(10);
    QApplication::setFont(base);
    qApp->setStyleSheet(theme_style_sheet());
    QPalette window_palette = root->palette();
    window_palette.setColor(QPalette::Window, QColor(COLORS.bg_dark));
    root->setPalette(window_palette);
    root->setAutoFillBackground(true);
}

}  // namespace panel

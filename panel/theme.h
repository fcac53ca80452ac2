// The panel's one dark look: the palette and the widget styles built from it.
#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

class QWidget;

namespace panel {

struct Palette {
    const char* bg_dark = "#020617";
    const char* bg_card = "#0f172a";
    const char* bg_input = "#1e293b";
    const char* accent_cyan = "#22d3ee";
    const char* accent_purple = "#a855f7";
    const char* accent_orange = "#f97316";
    const char* text_primary = "#f9fafb";
    const char* text_muted = "#9ca3af";
    const char* success = "#4ade80";
    const char* danger = "#f97373";
    const char* warning = "#facc15";
    const char* border = "#334155";
};

inline constexpr Palette COLORS{};

// Background of the primary button while pressed; not part of the palette.
inline constexpr const char* PRIMARY_PRESSED = "#6366f1";

// Dynamic property that selects a named style, e.g. kind="Primary" on a button.
inline constexpr const char* STYLE_KIND = "kind";

// "Segoe UI" / "Consolas" where installed, else the closest common fallback.
QString ui_font_family();
QString mono_font_family();

// CSS-like font shorthand for style sheets, e.g. font_rule(10, true).
QString font_rule(int points, bool bold = false, const QString& family = ui_font_family());

// A style sheet with its placeholders filled: every palette colour by its name
// (%bg_dark%, %accent_cyan%, ..., %primary_pressed%), then `fonts`, e.g.
// {"%bold_font%", font_rule(10, true)}.
using StyleValues = std::initializer_list<std::pair<const char*, QString>>;
QString fill_style_sheet(QString sheet, StyleValues fonts);

// Installs the Fusion base style, the dark palette and the style sheet for the
// whole application; call once, on the main window, before creating widgets.
void setup_premium_theme(QWidget* root);

QString theme_style_sheet();

}  // namespace panel

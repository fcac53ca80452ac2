#include "panel/config_editor.h"

#include "config/truth.h"
#include "config/write.h"
#include "panel/theme.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace panel {

using krv::config::Kind;
using krv::config::Row;

namespace {

template <typename Keep>
std::vector<const Row*> shown_rows(Keep keep)
{
    std::vector<const Row*> out;
    for (const Row& row : krv::config::rows())
        if (row.shown_by_panel() && keep(row))
            out.push_back(&row);
    return out;
}

// The stored value of a key, else the panel's default for it, else nothing.
const Json* value_or_default(const Json& settings, const std::string& key)
{
    if (const auto stored = settings.find(key); stored != settings.end())
        return &*stored;
    if (const auto fallback = DEFAULT_CONFIG().find(key); fallback != DEFAULT_CONFIG().end())
        return &*fallback;
    return nullptr;
}

QString error_text(const std::exception& e)
{
    return QString::fromStdString(e.what());
}

// For a decimal text that std::from_chars found out of double range: whether it
// is too small (rounds to zero) rather than too large. The text has already
// matched the fraction pattern, so it is digits, an optional point, an optional exponent.
bool is_underflow(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    const std::size_t exponent_at = text.find_first_of("eE");
    const std::string_view digits = text.substr(0, exponent_at);
    std::int64_t exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view exponent_text = text.substr(exponent_at + 1);
        const bool negative = exponent_text.starts_with('-');
        if (negative || exponent_text.starts_with('+'))
            exponent_text.remove_prefix(1);
        const char* end = exponent_text.data() + exponent_text.size();
        if (std::from_chars(exponent_text.data(), end, exponent).ec == std::errc::result_out_of_range)
            exponent = std::int64_t{1} << 62;  // far beyond any digit count, so its sign decides
        if (negative)
            exponent = -exponent;
    }
    // Decimal order of the first significant digit: 0 for 1..9, -1 for 0.1..0.9.
    const std::size_t point = std::min(digits.find('.'), digits.size());
    const std::size_t first = digits.find_first_of("123456789");
    if (first == std::string_view::npos)
        return true;  // all zeros; from_chars does not refuse these anyway
    const std::int64_t order = first < point ? std::int64_t(point - first) - 1 : -std::int64_t(first - point);
    return order + exponent < 0;
}

QString not_parsed_text(Kind kind)
{
    switch (kind) {
    case Kind::Whole: return QStringLiteral(" must be a whole number.");
    case Kind::UserIds: return QStringLiteral(" must be Telegram user ids (whole numbers above 0) separated by commas.");
    default: return QStringLiteral(" must be a number.");
    }
}

// A number the file holds for a key the form does not show, read as the engine reads
// it; the table's default when absent; nothing when the engine would refuse it anyway.
std::optional<double> hidden_number(const Json& settings, const std::string& key)
{
    const auto stored = settings.find(key);
    const Json& value = stored == settings.end() ? krv::config::row(key).default_value : *stored;
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        if (const auto parsed = parse_entry(Kind::Fraction, QString::fromStdString(value.get<std::string>()).trimmed()))
            return parsed->get<double>();
    return std::nullopt;
}

QString label_of(const char* key)
{
    return QString::fromStdString(krv::config::row(key).label);
}

bool holds_text(const Json& settings, const char* key)
{
    const auto value = settings.find(key);
    return value != settings.end() && value->is_string() && !QString::fromStdString(value->get<std::string>()).trimmed().isEmpty();
}

}  // namespace

QStringList mismatches(const Json& settings)
{
    QStringList problems;
    // The buy amount must cover the fee allowance the file holds (or its default), which
    // the form does not show.
    const auto buy = settings.find("buy_amount_sol");
    const std::optional<double> fee = hidden_number(settings, "fee_allowance_sol");
    if (buy != settings.end() && buy->is_number() && fee && krv::config::fee_allowance_problem(*fee, buy->get<double>()))
        problems << label_of("buy_amount_sol")
                        + QStringLiteral(" must not be below fee_allowance_sol (%1) in config.json: raise the buy or "
                                         "lower fee_allowance_sol.")
                              .arg(QString::fromStdString(krv::config::format_double(*fee)));
    const auto priority = settings.find("priority_fee_sol");
    if (priority != settings.end() && priority->is_number() && fee && priority->get<double>() > *fee)
        problems << label_of("priority_fee_sol")
                        + QStringLiteral(" must not be above fee_allowance_sol (%1) in config.json: every buy would be "
                                         "refused.")
                              .arg(QString::fromStdString(krv::config::format_double(*fee)));
    if (holds_text(settings, "private_key_file") && holds_text(settings, "private_key"))
        problems << label_of("private_key_file")
                        + QStringLiteral(" cannot be used while config.json holds private_key: keep one of them.");
    return problems;
}

const std::vector<const Row*>& form_rows()
{
    static const std::vector<const Row*> rows = shown_rows([](const Row& row) { return row.kind != Kind::Truth; });
    return rows;
}

const std::vector<const Row*>& switch_rows()
{
    static const std::vector<const Row*> rows = shown_rows([](const Row& row) { return row.kind == Kind::Truth; });
    return rows;
}

QString entry_text(const Json& value)
{
    if (value.is_array()) {
        // A list of user ids, as the user types it: "123, 456".
        QStringList items;
        for (const Json& item : value)
            items << entry_text(item);
        return items.join(QStringLiteral(", "));
    }
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_float())
        return QString::fromStdString(krv::config::format_double(value.get<double>()));
    return QString::fromStdString(value.dump());  // whole numbers, true, null, ...
}

std::optional<Json> parse_entry(Kind kind, const QString& trimmed)
{
    static const QRegularExpression whole(QStringLiteral(R"(^[+-]?[0-9]+$)"));
    static const QRegularExpression fraction(
        QStringLiteral(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)"));
    const std::string text = trimmed.toStdString();
    const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
    const char* last = text.data() + text.size();
    switch (kind) {
    case Kind::Text: return Json(text);
    case Kind::Whole: {
        std::int64_t value = 0;
        if (!whole.match(trimmed).hasMatch() || std::from_chars(first, last, value).ec != std::errc())
            return std::nullopt;  // not digits, or beyond 64 bits
        return Json(value);
    }
    case Kind::Fraction: {
        if (!fraction.match(trimmed).hasMatch())
            return std::nullopt;
        double value = 0;
        const std::errc ec = std::from_chars(first, last, value).ec;
        if (ec == std::errc::result_out_of_range && is_underflow(text))
            value = text.starts_with('-') ? -0.0 : 0.0;  // the nearest double, as for any other number
        else if (ec != std::errc() || !std::isfinite(value))
            return std::nullopt;  // JSON cannot hold an infinite value
        return Json(value);
    }
    case Kind::UserIds: {
        krv::config::UserIdsRead read = krv::config::read_user_ids(Json(text));
        if (read.problem)
            return std::nullopt;
        Json ids = Json::array();
        for (const std::string& id : read.ids)
            ids.push_back(std::stoll(id));  // within 64 bits: read_user_ids holds them to it
        return ids;
    }
    case Kind::Truth: break;  // a check box, not an entry
    }
    return std::nullopt;
}

ConfigEditorWindow::ConfigEditorWindow(QWidget* parent, std::function<void()> on_saved_callback, Dialogs& dialogs)
    : QWidget(parent, Qt::Window), on_saved_callback(std::move(on_saved_callback)), dialogs_(dialogs)
{
    setWindowTitle(QStringLiteral("Korvane \u2013 Config Editor"));
    setFixedSize(520, 600);
    // Thinner entries than the theme's so that all the rows fit the fixed height.
    setStyleSheet(QStringLiteral("QLineEdit { padding: 3px 6px; }"));
    SetAsideReport report;
    try {
        cfg = load_config(&report);
        // The file may have become unusable since the main window loaded it.
        warn_if_set_aside(dialogs_, parent, report);
    } catch (const std::exception& e) {
        cfg = DEFAULT_CONFIG();  // saving re-loads first, so these never overwrite the file
        dialogs_.error(parent, QStringLiteral("Error"), QStringLiteral("Could not load config.json:\n") + error_text(e));
    }
    create_widgets();
}

void ConfigEditorWindow::create_widgets()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("Edit Bot Settings"), this);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(font_rule(12, true));
    layout->addWidget(title);
    layout->addSpacing(6);

    // The form scrolls if the fonts make the rows taller than the fixed window.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(create_form());
    layout->addWidget(scroll, 1);

    layout->addSpacing(8);
    for (const Row* row : switch_rows()) {
        auto* box = new QCheckBox(QString::fromStdString(row->label), this);
        box->setObjectName(QString::fromStdString(row->key));
        const Json* value = value_or_default(cfg, row->key);
        box->setChecked(value && krv::config::is_truthy(*value));
        layout->addWidget(box, 0, Qt::AlignLeft);
        switches.push_back({row->key, box});
    }
    layout->addSpacing(4 + 12);

    auto* buttons = new QHBoxLayout();
    auto* save_btn = new QPushButton(QStringLiteral("Save Config"), this);
    save_btn->setObjectName(QStringLiteral("save_btn"));
    auto* close_btn = new QPushButton(QStringLiteral("Close"), this);
    close_btn->setObjectName(QStringLiteral("close_btn"));
    connect(save_btn, &QPushButton::clicked, this, &ConfigEditorWindow::save_config);
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(save_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    layout->addLayout(buttons);
}

QWidget* ConfigEditorWindow::create_form()
{
    auto* form = new QWidget(this);
    auto* rows = new QVBoxLayout(form);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    QFont label_font(ui_font_family());
    label_font.setPointSize(10);
    const int label_width = QFontMetrics(label_font).horizontalAdvance(QString(24, QLatin1Char('0')));

    for (const Row* row : form_rows()) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 3, 0, 3);
        auto* label = new QLabel(QString::fromStdString(row->label) + QLatin1Char(':'), form);
        label->setFixedWidth(label_width);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        auto* field = new QLineEdit(form);
        field->setObjectName(QString::fromStdString(row->key));
        const Json* value = value_or_default(cfg, row->key);
        field->setText(value ? entry_text(*value) : QString());
        field->setCursorPosition(0);
        line->addWidget(label);
        line->addWidget(field, 1);
        // Secrets (the bot token, the stream's key, the RPC addresses whose query often
        // holds an API key): hidden as the main window hides them, until the user asks.
        if (row->secret) {
            field->setEchoMode(QLineEdit::Password);
            auto* show = new QPushButton(QStringLiteral("Show"), form);
            show->setObjectName(QString::fromStdString(row->key) + QStringLiteral("_show"));
            show->setCheckable(true);
            connect(show, &QPushButton::toggled, field, [field, show](bool shown) {
                field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
                show->setText(shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
            });
            line->addWidget(show);
        }
        rows->addLayout(line);
        entries.push_back({row->key, field, row->kind});
    }
    rows->addStretch(1);
    return form;
}

bool ConfigEditorWindow::apply_form(Json& settings)
{
    // Every bad field at once, by the name the user sees, so one round of fixes is enough.
    QStringList problems;
    for (const Entry& entry : entries) {
        const QString text = entry.field->text().trimmed();
        const QString label = QString::fromStdString(krv::config::row(entry.key).label);
        if (entry.kind != Kind::Text && entry.kind != Kind::UserIds && text.isEmpty()) {
            problems << label + QStringLiteral(" cannot be empty.");
            continue;
        }
        std::optional<Json> value = parse_entry(entry.kind, text);
        if (!value) {
            problems << label + not_parsed_text(entry.kind);
            continue;
        }
        // The engine refuses the same values at its start: they can only be mistakes.
        const Row& row = krv::config::row(entry.key);
        const auto problem = value->is_number()   ? krv::config::range_problem(row, value->get<double>())
                             : value->is_string() ? krv::config::choice_problem(row, value->get<std::string>())
                                                  : std::nullopt;
        if (problem) {
            problems << label + ' ' + QString::fromStdString(*problem) + '.';
            continue;
        }
        settings[entry.key] = std::move(*value);  // an existing key keeps its place
    }
    // Between fields only once each field is right, so that no problem is told twice.
    if (problems.isEmpty())
        problems << mismatches(settings);
    if (!problems.isEmpty()) {
        dialogs_.error(this, QStringLiteral("Error"), problems.join('\n'));
        return false;
    }
    for (const Switch& s : switches)
        settings[s.key] = s.box->isChecked();
    return true;
}

void ConfigEditorWindow::save_config()
{
    const auto report_failure = [this](const std::exception& e) {
        dialogs_.error(this, QStringLiteral("Error"), QStringLiteral("Failed to save config:\n") + error_text(e));
    };
    // Fresh from disk, so keys outside the form (private_key) and edits made
    // elsewhere since this window opened survive.
    Json settings;
    SetAsideReport report;
    try {
        settings = load_config(&report);
    } catch (const std::exception& e) {
        report_failure(e);
        return;
    }
    warn_if_set_aside(dialogs_, this, report);
    if (!apply_form(settings))
        return;
    try {
        ::panel::save_config(settings);
        QString saved = QStringLiteral("Configuration saved successfully.");
        // The engine read its settings at its start and keeps them.
        if (engine_running_ && engine_running_())
            saved += QStringLiteral("\nThe engine is running: the change applies at its next start.");
        dialogs_.information(this, QStringLiteral("Saved"), saved);
        if (on_saved_callback)
            on_saved_callback();
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

}  // namespace panel

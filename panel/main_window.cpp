#include "panel/main_window.h"

#include "config/address.h"
#include "config/files.h"
#include "config/key_file.h"
#include "config/keys.h"
#include "config/wallet_address.h"
#include "config/truth.h"
#include "panel/backtest_tab.h"
#include "panel/config_editor.h"
#include "panel/engine_control.h"
#include "panel/log_tail_worker.h"
#include "panel/log_view.h"
#include "panel/positions_tab.h"
#include "panel/theme.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

namespace panel {
namespace {

QString main_window_style_sheet()
{
    QString sheet = QStringLiteral(R"(
#header, #brand { background-color: %bg_card%; }
#logo { background-color: %accent_cyan%; color: %bg_dark%; %logo_font% }
#brand_name { background-color: %bg_card%; color: %text_primary%; %brand_font% }
#brand_subtitle { background-color: %bg_card%; color: %text_muted%; %subtitle_font% }
#mode_label { background-color: %bg_card%; color: %accent_cyan%; %mode_font% }
#button_row { background-color: %bg_dark%; }
#rpc_label { background-color: %bg_dark%; color: %text_muted%; %small_font% }
#log_text {
  background-color: %bg_dark%; color: %text_primary%; %log_font%
  border: 1px solid %border%;
  selection-background-color: %accent_purple%; selection-color: %text_primary%;
}
#log_text:focus { border: 1px solid %accent_cyan%; }
#main_tabs::pane { border: none; border-top: 1px solid %border%; }
#main_tabs QTabBar::tab {
  background-color: %bg_card%; color: %text_muted%; %tab_font%
  border: 1px solid %border%; border-bottom: none; padding: 6px 16px; margin-right: 2px;
}
#main_tabs QTabBar::tab:selected { background-color: %bg_dark%; color: %accent_cyan%; }
#main_tabs QTabBar::tab:hover { color: %text_primary%; }
#status_bar { background-color: %bg_card%; }
#status_label { background-color: %bg_card%; color: %text_muted%; %small_font% padding: 0px 15px; }
)");
    return fill_style_sheet(std::move(sheet), {
        {"%logo_font%", font_rule(14, true)},
        {"%brand_font%", font_rule(16, true)},
        {"%subtitle_font%", font_rule(8)},
        {"%mode_font%", font_rule(10, true)},
        {"%small_font%", font_rule(9)},
        {"%tab_font%", font_rule(10, true)},
        {"%log_font%", font_rule(10, false, mono_font_family())},
    });
}

QLabel* make_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

QPushButton* make_button(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

bool is_dry_run(const Json& settings)
{
    const auto dry_run = settings.find("dry_run");
    return dry_run == settings.end() || krv::config::is_truthy(*dry_run);
}

QString mode_label_text(const Json& settings)
{
    return QStringLiteral("Mode: ") + (is_dry_run(settings) ? QStringLiteral("DRY RUN") : QStringLiteral("LIVE"));
}

namespace {

// The wallet a live start trades from, as the engine takes it: private_key_file when
// set, else private_key.
struct WalletSource {
    std::optional<std::string> address;
    QString source;  // where it was looked for, in words
};

QString text_of(const Json& settings, const char* key)
{
    const auto value = settings.find(key);
    if (value == settings.end() || !value->is_string())
        return {};
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

WalletSource live_wallet(const Json& settings)
{
    const QString key_file = text_of(settings, "private_key_file");
    if (key_file.isEmpty()) {
        const auto key = settings.find("private_key");
        if (key == settings.end() || !key->is_string())
            return {std::nullopt, QStringLiteral("config.json's private_key")};
        return {krv::config::wallet_address(key->get_ref<const std::string&>()),
                QStringLiteral("config.json's private_key")};
    }
    // Read here only for the address; the text is wiped when `file` goes.
    const krv::config::KeyFile file = krv::config::read_key_file(key_file.toStdString());
    if (!file.problem.empty())
        return {std::nullopt, QStringLiteral("the key file %1 (it %2)").arg(key_file, QString::fromStdString(file.problem))};
    return {krv::config::wallet_address(file.text), QStringLiteral("the key file %1").arg(key_file)};
}

}  // namespace

QString live_start_question(const Json& settings)
{
    if (is_dry_run(settings))
        return {};
    const auto amount_value = settings.find("buy_amount_sol");
    const Json amount = amount_value == settings.end() ? krv::config::row("buy_amount_sol").default_value : *amount_value;
    QString amount_text;
    if (amount.is_number()) {
        amount_text = QString::number(amount.get<double>(), 'f', 9);
        while (amount_text.endsWith(QLatin1Char('0')))
            amount_text.chop(1);
        if (amount_text.endsWith(QLatin1Char('.')))
            amount_text.chop(1);
    }
    else {
        amount_text = QString::fromStdString(amount.dump());  // the engine refuses it; shown as written
    }
    const QString buys = QStringLiteral("%1 SOL per token").arg(amount_text);
    const WalletSource wallet = live_wallet(settings);
    if (!wallet.address)
        return QStringLiteral("Start LIVE trading with real funds?\n\n"
                              "The wallet address can't be read from %1; the engine "
                              "checks the key itself and refuses one it can't use.\nEach buy: %2.")
            .arg(wallet.source, buys);
    return QStringLiteral("Start LIVE trading with real funds?\n\nWallet %1 will buy with %2.")
        .arg(QString::fromStdString(*wallet.address), buys);
}

QString rpc_label_text(const Json& settings)
{
    const QString prefix = QStringLiteral("RPC: ");
    const auto rpc = settings.find("rpc");
    if (rpc == settings.end() || !rpc->is_string())
        return prefix + QStringLiteral("(not an address)");
    const QString address = QString::fromStdString(rpc->get<std::string>()).trimmed();
    if (address.isEmpty())
        return prefix;
    const std::optional<std::string> shown = krv::config::shown_address(address.toStdString());
    return prefix + (shown ? QString::fromStdString(*shown) : QStringLiteral("(not an address)"));
}

BotGUI::BotGUI(Dialogs& dialogs, QString engine_dir)
    : dialogs_(dialogs), program_dir_(std::move(engine_dir)), engine_(new EngineControl(program_dir_, this))
{
    setWindowTitle(QStringLiteral("Korvane \u2013 Control Panel"));
    resize(1000, 700);
    setMinimumSize(900, 600);
    setup_premium_theme(this);
    create_widgets();
    connect_engine_control();
    update_config_labels();
    start_log_tail_thread();
}

BotGUI::~BotGUI()
{
    stop_log_tail_thread();
    engine_->kill();
}

void BotGUI::connect_engine_control()
{
    connect(start_btn, &QPushButton::clicked, this, &BotGUI::request_start);
    connect(stop_btn, &QPushButton::clicked, engine_, &EngineControl::stop);
    connect(engine_, &EngineControl::status_changed, this, &BotGUI::set_status);
    connect(positions_, &PositionsTab::status_message, this, &BotGUI::set_status);
    connect(backtest_, &BacktestTab::status_message, this, &BotGUI::set_status);
    connect(backtest_, &BacktestTab::settings_written, this, &BotGUI::update_config_labels);
    backtest_->set_engine_running_check([this] { return engine_->process() != nullptr; });
    connect(engine_, &EngineControl::running_changed, this, &BotGUI::set_engine_buttons);
    connect(engine_, &EngineControl::information, this,
            [this](const QString& title, const QString& text) { dialogs_.information(this, title, text); });
    connect(engine_, &EngineControl::error, this,
            [this](const QString& title, const QString& text) { dialogs_.error(this, title, text); });
}

void BotGUI::create_widgets()
{
    setStyleSheet(main_window_style_sheet());
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(create_header());
    layout->addWidget(create_button_row());
    layout->addWidget(create_tabs(), 1);
    layout->addWidget(create_status_bar());
    setCentralWidget(central);
}

QWidget* BotGUI::create_header()
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(70);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(15, 10, 15, 10);
    row->setSpacing(0);

    QLabel* logo = make_label(QStringLiteral("KRV"), QStringLiteral("logo"), header);
    logo->setFixedSize(50, 50);
    logo->setAlignment(Qt::AlignCenter);
    row->addWidget(logo);
    row->addSpacing(15 + 5);

    auto* brand = new QWidget(header);
    brand->setObjectName(QStringLiteral("brand"));
    auto* brand_lines = new QVBoxLayout(brand);
    brand_lines->setContentsMargins(0, 0, 0, 0);
    brand_lines->setSpacing(0);
    brand_lines->addWidget(make_label(QStringLiteral("Korvane"), QStringLiteral("brand_name"), brand));
    brand_lines->addWidget(
        make_label(QStringLiteral("SOLANA PUMP.FUN SNIPER ENGINE"), QStringLiteral("brand_subtitle"), brand));
    row->addWidget(brand);
    row->addStretch(1);

    mode_label = make_label(QStringLiteral("Mode: ?"), QStringLiteral("mode_label"), header);
    mode_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(mode_label);
    return header;
}

QWidget* BotGUI::create_button_row()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("button_row"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(15, 10, 15, 10);
    row->setSpacing(10);

    start_btn = make_button(QStringLiteral("\u25B6 Start Bot"), QStringLiteral("start_btn"), bar);
    start_btn->setProperty(STYLE_KIND, QStringLiteral("Primary"));
    stop_btn = make_button(QStringLiteral("\u2B1B Stop Bot"), QStringLiteral("stop_btn"), bar);
    stop_btn->setEnabled(false);
    edit_cfg_btn = make_button(QStringLiteral("\u2699 Edit Config"), QStringLiteral("edit_cfg_btn"), bar);
    refresh_btn = make_button(QStringLiteral("\U0001F504 Reload"), QStringLiteral("refresh_btn"), bar);
    connect(edit_cfg_btn, &QPushButton::clicked, this, &BotGUI::open_config_editor);
    connect(refresh_btn, &QPushButton::clicked, this, &BotGUI::update_config_labels);
    for (QPushButton* button : {start_btn, stop_btn, edit_cfg_btn, refresh_btn})
        row->addWidget(button);
    row->addStretch(1);

    rpc_label = make_label(QStringLiteral("RPC: ?"), QStringLiteral("rpc_label"), bar);
    row->addWidget(rpc_label);
    return bar;
}

QWidget* BotGUI::create_tabs()
{
    auto* outer = new QWidget(this);
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(15, 0, 15, 10);
    auto* tabs = new QTabWidget(outer);
    tabs->setObjectName(QStringLiteral("main_tabs"));
    tabs->addTab(create_log_pane(tabs), QStringLiteral("Log"));
    positions_ = new PositionsTab(dialogs_, tabs);
    tabs->addTab(positions_, QStringLiteral("Positions"));
    backtest_ = new BacktestTab(dialogs_, program_dir_, tabs);
    tabs->addTab(backtest_, QStringLiteral("Backtest"));
    outer_layout->addWidget(tabs);
    return outer;
}

QWidget* BotGUI::create_log_pane(QWidget* parent)
{
    auto* outer = new QWidget(parent);
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(0, 5, 0, 0);

    auto* frame = new QGroupBox(QStringLiteral("\U0001F4CA Live Trading Log"), outer);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(5, 5, 5, 5);
    log_text = new QPlainTextEdit(frame);
    log_text->setObjectName(QStringLiteral("log_text"));
    log_text->setReadOnly(true);
    log_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    inner->addWidget(log_text);
    outer_layout->addWidget(frame);
    return outer;
}

QWidget* BotGUI::create_status_bar()
{
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setFixedHeight(30);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 5, 0, 5);
    status_label = make_label(QStringLiteral("\u2728 Ready to dominate the market."), QStringLiteral("status_label"), bar);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(status_label);
    return bar;
}

std::optional<Json> BotGUI::read_settings()
{
    return load_config_or_tell(dialogs_, this);
}

bool BotGUI::update_config_labels()
{
    const std::optional<Json> read = read_settings();
    if (!read)
        return false;
    const Json& settings = *read;
    mode_label->setText(mode_label_text(settings));
    const std::string_view journal = krv::config::journal_file(is_dry_run(settings));
    positions_->set_journal_file(QString::fromUtf8(journal.data(), qsizetype(journal.size())));
    rpc_label->setText(rpc_label_text(settings));
    backtest_->set_base_settings(settings);
    set_status(QStringLiteral("\u2699 Settings loaded from config.json."));
    return true;
}

void BotGUI::request_start()
{
    // Unread settings cannot say whether the start would trade live.
    const std::optional<Json> settings = read_settings();
    if (!settings)
        return;
    const QString question = live_start_question(*settings);
    if (!question.isEmpty() && !dialogs_.question(this, QStringLiteral("Live trading"), question)) {
        set_status(QStringLiteral("Live start cancelled."));
        return;
    }
    engine_->start();
}

void BotGUI::open_config_editor()
{
    auto* editor = new ConfigEditorWindow(this, [this] { update_config_labels(); }, dialogs_);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->set_engine_running_check([this] { return engine_->process() != nullptr; });
    editor->show();
}

void BotGUI::append_log(const QString& text)
{
    append_coloured_log(log_text, text);
}

void BotGUI::start_log_tail_thread()
{
    log_thread_ = new QThread(this);
    log_worker_ = new LogTailWorker(LOG_FILE, stop_log);
    log_worker_->moveToThread(log_thread_);
    connect(log_thread_, &QThread::started, log_worker_, &LogTailWorker::begin);
    connect(log_thread_, &QThread::finished, log_worker_, &QObject::deleteLater);
    connect(log_worker_, &LogTailWorker::text_read, this, &BotGUI::append_log, Qt::QueuedConnection);
    // Emptied for a new run: that run may write more than the old offset before the
    // tail's next poll would notice the cut.
    connect(engine_, &EngineControl::log_emptied, log_worker_, &LogTailWorker::restart_at_start, Qt::QueuedConnection);
    log_thread_->start();
}

void BotGUI::stop_log_tail_thread()
{
    stop_log = true;
    if (!log_thread_)
        return;
    log_thread_->quit();
    log_thread_->wait();
    delete log_thread_;
    log_thread_ = nullptr;
    log_worker_ = nullptr;
}

void BotGUI::on_close()
{
    stop_log_tail_thread();
    engine_->kill();
    for (ConfigEditorWindow* editor : findChildren<ConfigEditorWindow*>())
        editor->close();
}

void BotGUI::closeEvent(QCloseEvent* event)
{
    on_close();
    event->accept();
}

void BotGUI::set_status(const QString& text)
{
    status_label->setText(text);
}

void BotGUI::set_engine_buttons(bool running)
{
    start_btn->setEnabled(!running);
    stop_btn->setEnabled(running);
}

}  // namespace panel

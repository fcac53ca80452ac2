// The settings editor: what it shows, what it refuses, what it saves.
#include "config/write.h"
#include "panel/config_editor.h"
#include "panel/settings_store.h"
#include "panel/theme.h"
#include "panel_test_support.h"

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace panel;
using namespace panel_test;

namespace {

// Bundles what a test needs: a parent widget, dialogs that record boxes instead of asking anyone,
// and the editor window wired to both. Widgets are looked up by object name, so the config keys
// double as the names the form must give its line edits. The window reads the settings file while
// it is constructed, so a test puts the file in place before making an Editor.
class Editor {
public:
    explicit Editor(std::function<void()> on_saved = {}) : window(&parent, std::move(on_saved), dialogs) {}

    // findChild gives a null pointer when no line edit has that name, and type() uses the result
    // unchecked, so a misspelt key crashes the test instead of failing a comparison.
    QLineEdit* field(const QString& key) const { return window.findChild<QLineEdit*>(key); }
    QCheckBox* dry_run() const { return window.findChild<QCheckBox*>(QStringLiteral("dry_run")); }
    void type(const QString& key, const QString& text) { field(key)->setText(text); }
    // The click is delivered before mouseClick returns. The tests look at the dialogs and the file
    // straight afterwards, so they rely on the save finishing inside the click handler.
    void press_save() { QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("save_btn")), Qt::LeftButton); }

    // Declaration order matters here: window takes both parent and dialogs, so they must be built
    // before it and outlive it. A QWidget also deletes its remaining children when destroyed;
    // window is a member, not a heap object, so it has to be gone before parent is.
    QWidget parent;
    RecordingDialogs dialogs;
    ConfigEditorWindow window;
};

// Reads and parses the file afresh on each call, so it shows what is on disk and not what the form
// holds. The parse result is dereferenced unchecked: call it only where the file must hold a valid
// JSON object.
Json saved_settings()
{
    return *parse_config_bytes(read_bytes(CONFIG_FILE)).object;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it supplies the rows for the slot of the same name without the suffix, which then
// runs once per row. Each test builds its own WorkDir and then its Editor, so no settings carry
// over from one test, or one row, to the next.
class ConfigEditorTest : public QObject {
    Q_OBJECT

private slots:
    void window_has_its_title_and_fixed_size();
    void form_shows_the_stored_values();
    void saving_says_when_the_change_applies();
    void the_dry_run_box_shows_in_both_states();
    void secrets_are_masked_until_shown();
    void unusable_file_at_opening_is_reported_once();
    void bad_input_is_refused_and_nothing_written_data();
    void bad_input_is_refused_and_nothing_written();
    void typed_values_are_saved_in_their_kinds_data();
    void typed_values_are_saved_in_their_kinds();
    void save_keeps_keys_outside_the_form_and_later_edits();
    void what_the_engine_refuses_across_keys_is_refused_data();
    void what_the_engine_refuses_across_keys_is_refused();
    void unticking_dry_run_saves_false_then_calls_back();
    void unwritable_file_is_reported();
};

void ConfigEditorTest::window_has_its_title_and_fixed_size()
{
    // Made before the editor, so the editor finds this folder's settings when it opens and, as
    // locals are destroyed in reverse, is gone before the folder object is.
    WorkDir dir;
    Editor editor;
    QCOMPARE(editor.window.windowTitle(), QStringLiteral("Korvane \u2013 Config Editor"));
    // Equal minimum and maximum sizes are what make the window fixed: no resize can leave 520 by
    // 600.
    QCOMPARE(editor.window.minimumSize(), QSize(520, 600));
    QCOMPARE(editor.window.maximumSize(), QSize(520, 600));
    // The editor has a parent widget yet must still be a window of its own, and one that does not
    // block the rest of the panel.
    QVERIFY(editor.window.isWindow());
    QVERIFY(!editor.window.isModal());
}

void ConfigEditorTest::form_shows_the_stored_values()
{
    WorkDir dir;
    // Seven keys are stored, some in unusual kinds: numbers as text, a null, and a list mixing a
    // number with a string. Keys left out, such as buy_amount_sol and min_confidence_score, must
    // appear with their defaults.
    write_bytes(CONFIG_FILE, "{\"min_liquidity_usd\": 8000, \"min_volume_5m\": 1e3, \"max_trades_per_hour\": \"12\","
                             " \"session_end_hour_utc\": null, \"dry_run\": \"false\","
                             " \"telegram_command_user_ids\": [111, \"222\"], \"private_key_file\": \"keys/id.json\"}");
    Editor editor;
    QCOMPARE(editor.field("buy_amount_sol")->text(), QStringLiteral("0.25"));
    QCOMPARE(editor.field("min_liquidity_usd")->text(), QStringLiteral("8000"));
    // The stored number's kind decides its text: 1e3 is a floating-point value and shows as
    // 1000.0, while the integer 8000 above shows without a point.
    QCOMPARE(editor.field("min_volume_5m")->text(), QStringLiteral("1000.0"));
    QCOMPARE(editor.field("min_confidence_score")->text(), QStringLiteral("70.0"));
    QCOMPARE(editor.field("max_trades_per_hour")->text(), QStringLiteral("12"));
    QCOMPARE(editor.field("session_end_hour_utc")->text(), QStringLiteral("null"));
    QCOMPARE(editor.field("rpc")->text(), QStringLiteral("https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE"));
    // The list becomes one line joined by a comma and a blank, and the string "222" looks the same
    // as the number 111.
    QCOMPARE(editor.field("telegram_command_user_ids")->text(), QStringLiteral("111, 222"));
    QCOMPARE(editor.field("private_key_file")->text(), QStringLiteral("keys/id.json"));
    QCOMPARE(editor.field("private_key_file")->echoMode(), QLineEdit::Normal);  // a path, not a secret
    QVERIFY(editor.dry_run()->isChecked());  // the text "false" is true, as the engine reads it
    // Ties the form to its row table: a row without a line edit, or a stray line edit, makes the
    // two counts differ.
    QCOMPARE(editor.window.findChildren<QLineEdit*>().size(), qsizetype(form_rows().size()));
}

// Unchecked, the box must still be seen: its frame is drawn, and checked it is filled.
void ConfigEditorTest::the_dry_run_box_shows_in_both_states()
{
    WorkDir dir;
    Editor editor;
    // The theme goes on the parent and not on the editor window, so the box gets its colours only
    // if they pass down from parent to child.
    setup_premium_theme(&editor.parent);
    editor.parent.show();
    editor.window.show();
    const QColor cyan(COLORS.accent_cyan);
    // Renders the box by itself and counts the pixels that are exactly the accent colour. Blended
    // edge pixels do not count, so the result may vary a little with the platform's drawing.
    const auto cyan_pixels = [&] {
        const QImage image = editor.dry_run()->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y) == cyan;
        return count;
    };
    editor.dry_run()->setChecked(false);
    const int unchecked = cyan_pixels();
    editor.dry_run()->setChecked(true);
    const int checked = cyan_pixels();
    // The limits are lower bounds to allow for such variation. An unticked box needs 30 accent
    // pixels for its frame; if it has 60, the ticked one needs at least 91, which a frame alone
    // would not reach.
    QVERIFY2(unchecked >= 30, qPrintable(QString::number(unchecked)));
    QVERIFY2(checked > unchecked + 30, qPrintable(QStringLiteral("%1 %2").arg(checked).arg(unchecked)));
}

void ConfigEditorTest::secrets_are_masked_until_shown()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, R"({"rpc": "https://rpc.example/?api-key=SECRET", "telegram_token": "1:TOKEN"})");
    Editor editor;
    for (const char* key : {"rpc", "telegram_token"}) {
        QLineEdit* field = editor.field(key);
        // The button that reveals a secret is named after its key, for example rpc_show.
        auto* show = editor.window.findChild<QPushButton*>(QString::fromLatin1(key) + QStringLiteral("_show"));
        QVERIFY(show);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        // displayText() is what the screen shows, with mask characters in place of the text, while
        // text() keeps the real value. Checking displayText() proves that the secret is not drawn.
        QVERIFY(!field->displayText().contains(QStringLiteral("SECRET")) && !field->displayText().contains(QStringLiteral("TOKEN")));
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QCOMPARE(field->displayText(), field->text());
        QCOMPARE(show->text(), QStringLiteral("Hide"));
        // The second click masks the field again, so the save further down happens with both
        // secrets hidden and would catch mask characters being written in place of the text.
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
    }
    QCOMPARE(editor.field("buy_amount_sol")->echoMode(), QLineEdit::Normal);
    // Masking changes nothing that is saved.
    editor.press_save();
    QCOMPARE(saved_settings()["rpc"], Json("https://rpc.example/?api-key=SECRET"));
    QCOMPARE(saved_settings()["telegram_token"], Json("1:TOKEN"));
}

// A running engine keeps the settings it started with.
void ConfigEditorTest::saving_says_when_the_change_applies()
{
    WorkDir dir;
    for (bool running : {false, true}) {
        // A new editor for each pass starts with no recorded boxes, so the size check holds both
        // times. The folder is shared: the second pass opens the file that the first one saved.
        Editor editor;
        editor.window.set_engine_running_check([running] { return running; });
        editor.press_save();
        QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
        QCOMPARE(editor.dialogs.boxes[0].text,
                 running ? QStringLiteral("Configuration saved successfully.\n"
                                          "The engine is running: the change applies at its next start.")
                         : QStringLiteral("Configuration saved successfully."));
    }
}

void ConfigEditorTest::unusable_file_at_opening_is_reported_once()
{
    WorkDir dir;
    // The bare word after the value makes this invalid JSON. It also holds a key, so the copy set
    // aside must match it byte for byte, or the user would lose the only record of it.
    const QByteArray broken = "{\"private_key\": \"5Secret\" oops}";
    write_bytes(CONFIG_FILE, broken);
    Editor editor;

    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    const RecordedBox box = editor.dialogs.boxes[0];
    QCOMPARE(box.kind, QStringLiteral("warning"));
    QCOMPARE(box.title, QStringLiteral("Settings file set aside"));
    // A default QDir means the current directory, and the pattern leaves the end of the copy's
    // name open. Exactly one match is expected, so a second copy from the same opening would fail
    // here.
    const QStringList copies = QDir().entryList({QStringLiteral("config.json.broken-*")});
    QCOMPARE(copies.size(), 1);
    QCOMPARE(read_bytes(copies[0]), broken);
    QVERIFY2(box.text.contains(dir.file(copies[0])), qPrintable(box.text));
    QCOMPARE(editor.field("buy_amount_sol")->text(), QStringLiteral("0.25"));  // the defaults fill the form

    // Once the bad file is set aside, saving must work normally: the second box says "Saved" and
    // is not a repeat of the warning.
    editor.press_save();
    QCOMPARE(editor.dialogs.boxes.size(), size_t(2));
    QCOMPARE(editor.dialogs.boxes[1].title, QStringLiteral("Saved"));
}

void ConfigEditorTest::bad_input_is_refused_and_nothing_written_data()
{
    QTest::addColumn<QStringList>("edits");  // key, text, key, text, ...
    QTest::addColumn<QString>("message");
    // Whole-number rows judge the spelling and not just the value: 12.0 equals 12 but is refused,
    // and so is 1e3 in the next row, though a fraction row accepts 1e3.
    QTest::newRow("fraction in a whole row") << QStringList{"max_trades_per_hour", "12.0"}
                                             << "Max trades per hour must be a whole number.";
    QTest::newRow("exponent in a whole row") << QStringList{"max_open_positions", "1e3"}
                                             << "Max open positions must be a whole number.";
    // Blanks are stripped before the test for emptiness, so three spaces are reported as empty and
    // not as a malformed number.
    QTest::newRow("empty number") << QStringList{"buy_amount_sol", "   "} << "Buy amount (SOL) cannot be empty.";
    QTest::newRow("empty whole number") << QStringList{"session_start_hour_utc", ""}
                                        << "Session start hour (UTC) cannot be empty.";
    QTest::newRow("words") << QStringList{"stop_loss_percent", "sixty"} << "Stop loss (%) must be a number.";
    QTest::newRow("infinity") << QStringList{"take_profit_percent", "1e999"}
                              << "Take profit (%) must be a number.";
    QTest::newRow("overflow") << QStringList{"take_profit_percent", "1e400"}
                              << "Take profit (%) must be a number.";
    // The digits are 1 followed by 400 zeros, so with e-50 the value is 1e350, still above the
    // largest double (about 1.8e308). A negative exponent therefore does not prove that a number
    // is small.
    QTest::newRow("overflow in digits, tiny exponent") << QStringList{"min_volume_5m", "1" + QString(400, '0') + "e-50"}
                                                       << "Min volume 5m (USD) must be a number.";
    QTest::newRow("not a number") << QStringList{"take_profit_percent", "nan"}
                                  << "Take profit (%) must be a number.";
    QTest::newRow("digit groups") << QStringList{"min_volume_5m", "15,000"} << "Min volume 5m (USD) must be a number.";
    // About 1e20, while a signed 64-bit integer ends near 9.2e18. It must be refused, not wrapped
    // or clamped, and it gets the same message as text that is not a whole number.
    QTest::newRow("beyond 64 bits") << QStringList{"max_open_positions", "99999999999999999999"}
                                    << "Max open positions must be a whole number.";
    QTest::newRow("negative take profit") << QStringList{"take_profit_percent", "-20"}
                                          << "Take profit (%) must be above 0.";
    // "At most" includes the limit and "below" or "above" excludes it: hour 23 is accepted in the
    // table of saved values, whereas a stop loss of exactly 100 is refused in the next row.
    QTest::newRow("hour beyond the day") << QStringList{"session_end_hour_utc", "30"}
                                         << "Session end hour (UTC) must be at most 23.";
    QTest::newRow("stop loss that never fires") << QStringList{"stop_loss_percent", "100"}
                                                << "Stop loss (%) must be below 100.";
    QTest::newRow("no open positions") << QStringList{"max_open_positions", "0"}
                                       << "Max open positions must be at least 1.";
    QTest::newRow("no trades an hour") << QStringList{"max_trades_per_hour", "0"}
                                       << "Max trades per hour must be at least 1.";
    QTest::newRow("a buy of nothing") << QStringList{"buy_amount_sol", "0"} << "Buy amount (SOL) must be above 0.";
    QTest::newRow("a buy beyond all SOL") << QStringList{"buy_amount_sol", "2e9"}
                                          << "Buy amount (SOL) must be at most 1000000000.";
    // The fee allowance is not in the form: its default is held against the buy.
    QTest::newRow("a buy below the fee allowance")
        << QStringList{"buy_amount_sol", "0.005"}
        << "Buy amount (SOL) must not be below fee_allowance_sol (0.01) in config.json: raise the buy or lower "
           "fee_allowance_sol.";
    // One bad entry refuses the whole list: 111 is a valid id but is not saved without its
    // neighbour.
    QTest::newRow("a user name for an id") << QStringList{"telegram_command_user_ids", "111, @alice"}
                                           << "Telegram command user IDs must be Telegram user ids (whole numbers "
                                              "above 0) separated by commas.";
    // Every bad field at once, in the form's order.
    QTest::newRow("every bad row named") << QStringList{"session_end_hour_utc", "x", "buy_amount_sol", "",
                                                        "take_profit_percent", "0"}
                                         << "Buy amount (SOL) cannot be empty.\n"
                                            "Take profit (%) must be above 0.\n"
                                            "Session end hour (UTC) must be a whole number.";
}

void ConfigEditorTest::bad_input_is_refused_and_nothing_written()
{
    QFETCH(QStringList, edits);
    QFETCH(QString, message);
    WorkDir dir;
    Editor editor;
    // Read after the editor has opened, because opening may itself write the file. The later
    // comparison then covers the refused save alone.
    const QByteArray before = read_bytes(CONFIG_FILE);
    // Walks the flat list two at a time, key then text. With i + 1 in the condition, a key without
    // a text is skipped and not read past the end.
    for (qsizetype i = 0; i + 1 < edits.size(); i += 2)
        editor.type(edits[i], edits[i + 1]);

    editor.press_save();
    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    QCOMPARE(editor.dialogs.boxes[0].kind, QStringLiteral("error"));
    QCOMPARE(editor.dialogs.boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(editor.dialogs.boxes[0].text, message);
    QCOMPARE(read_bytes(CONFIG_FILE), before);
    QCOMPARE(editor.field(edits[0])->text(), edits[1]);  // the user's input stays
}

void ConfigEditorTest::typed_values_are_saved_in_their_kinds_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("typed");
    // Compared as raw file text, since parsing could hide the difference between 1000 and 1000.0,
    // which is what these rows check.
    QTest::addColumn<QString>("json");  // the member's value as written to the file
    QTest::newRow("exponent") << "min_liquidity_usd" << "1e3" << "1000.0";
    QTest::newRow("blanks around") << "buy_amount_sol" << " 0.5 " << "0.5";
    QTest::newRow("whole typed in a fraction row") << "min_volume_5m" << "8000" << "8000.0";
    QTest::newRow("leading point") << "stop_loss_percent" << ".5" << "0.5";
    QTest::newRow("whole with sign") << "max_trades_per_hour" << " +7 " << "7";
    QTest::newRow("last hour of the day") << "session_end_hour_utc" << "23" << "23";
    // Too small is treated differently from too large: 1e-400 is below the smallest double and is
    // saved as 0.0, while 1e400 is refused. The next two rows reach the same zero through 400
    // leading zeros and through an exponent that does not itself fit in 64 bits.
    QTest::newRow("underflow") << "min_volume_5m" << "1e-400" << "0.0";
    QTest::newRow("underflow in digits") << "stop_loss_percent" << "0." + QString(400, '0') + "1" << "0.0";
    QTest::newRow("underflow, exponent beyond 64 bits") << "min_liquidity_usd" << "5e-99999999999999999999" << "0.0";
    QTest::newRow("emptied chat id") << "telegram_chat_id" << "" << "\"\"";
    QTest::newRow("text trimmed") << "rpc" << "  http://127.0.0.1:8899  " << "\"http://127.0.0.1:8899\"";
    QTest::newRow("non-ASCII text") << "telegram_token" << "t\u00f6ken" << "\"t\\u00f6ken\"";
    // Shows the clean-up of the list: blanks are stripped, 0222 becomes 222 and the empty entry
    // after the last comma is dropped. The expected text follows the file's two-space indent, so
    // the items sit at four spaces.
    QTest::newRow("user ids as numbers") << "telegram_command_user_ids" << " 111,0222 , " << "[\n    111,\n    222\n  ]";
    QTest::newRow("no user ids") << "telegram_command_user_ids" << "" << "[]";
    QTest::newRow("key file trimmed") << "private_key_file" << " keys/id.json " << "\"keys/id.json\"";
}

void ConfigEditorTest::typed_values_are_saved_in_their_kinds()
{
    QFETCH(QString, key);
    QFETCH(QString, typed);
    QFETCH(QString, json);
    WorkDir dir;
    Editor editor;
    editor.type(key, typed);
    editor.press_save();

    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    QCOMPARE(editor.dialogs.boxes[0].title, QStringLiteral("Saved"));
    const QByteArray text = read_bytes(CONFIG_FILE);
    // The line break and two spaces tie the match to a top-level member, as nested ones are
    // indented further. Giving arg() both strings at once fills the two places in one pass, so a
    // percent sign in a value could not be taken for a placeholder.
    QVERIFY2(text.contains(QStringLiteral("\n  \"%1\": %2").arg(key, json).toUtf8()), text.constData());
    // Untouched rows are rewritten in their kinds too.
    QCOMPARE(saved_settings()["min_confidence_score"], Json(70.0));
    QCOMPARE(saved_settings()["max_open_positions"], Json(8));
    // Skipped for the rows that type into min_volume_5m, since they change this very line. For the
    // others, the raw text shows that an untouched fraction row keeps its decimal point.
    if (key != QLatin1String("min_volume_5m"))
        QVERIFY(text.contains("\"min_volume_5m\": 15000.0,"));
}

void ConfigEditorTest::save_keeps_keys_outside_the_form_and_later_edits()
{
    WorkDir dir;
    // Begins with the full defaults and adds private_key after them, which fixes the key order
    // that the last check relies on.
    Json initial = DEFAULT_CONFIG();
    initial["private_key"] = "5WalletKey";
    write_bytes(CONFIG_FILE, QByteArray::fromStdString(krv::config::file_text(initial)));
    Editor editor;

    // Changed by hand after the window opened: a new key and a form key.
    Json edited = initial;
    // This key reaches the file only after the window opened, so it can survive only if saving
    // reads the file again and merges the form into it, instead of writing back what was loaded at
    // opening.
    edited["note"] = "added later";
    edited["buy_amount_sol"] = 9.0;
    save_config(edited);

    editor.type(QStringLiteral("stop_loss_percent"), QStringLiteral("40"));
    editor.press_save();
    const Json saved = saved_settings();
    QCOMPARE(saved["private_key"], Json("5WalletKey"));
    QCOMPARE(saved["note"], Json("added later"));
    QCOMPARE(saved["buy_amount_sol"], Json(0.25));  // the form's value wins for its keys
    QCOMPARE(saved["stop_loss_percent"], Json(40.0));
    QStringList keys;
    for (const auto& item : saved.items())
        keys << QString::fromStdString(item.key());
    QCOMPARE(keys.last(), QStringLiteral("note"));
    // Indexes start at 0: with n default keys at 0 to n-1, private_key must still be at n. The
    // save has to update keys in place and not reorder the file.
    QCOMPARE(keys.indexOf("private_key"), qsizetype(DEFAULT_CONFIG().size()));
}

// Keys outside the form meet the form's values: the file's fee allowance and its private_key.
void ConfigEditorTest::what_the_engine_refuses_across_keys_is_refused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("edits");  // key, text, key, text, ...
    QTest::addColumn<QString>("message");    // empty: saved
    QTest::newRow("written fee allowance above the buy")
        << QByteArray(R"({"fee_allowance_sol": 0.2})") << QStringList{"buy_amount_sol", "0.1"}
        << "Buy amount (SOL) must not be below fee_allowance_sol (0.2) in config.json: raise the buy or lower "
           "fee_allowance_sol.";
    // An allowance stored as text with blanks around it counts as the number 0.2, and the message
    // shows it in that plain form.
    QTest::newRow("fee allowance as text") << QByteArray(R"({"fee_allowance_sol": " 0.2 "})")
                                           << QStringList{"buy_amount_sol", "0.1"}
                                           << "Buy amount (SOL) must not be below fee_allowance_sol (0.2) in "
                                              "config.json: raise the buy or lower fee_allowance_sol.";
    // The same 0.005 is refused when the default allowance of 0.01 applies. Here the file's 0.001
    // takes its place, and 0.005 is not below it.
    QTest::newRow("a small buy with a smaller allowance")
        << QByteArray(R"({"fee_allowance_sol": 0.001})") << QStringList{"buy_amount_sol", "0.005"} << QString();
    QTest::newRow("a key file beside a private_key")
        << QByteArray(R"({"private_key": "5WalletKey"})") << QStringList{"private_key_file", "id.json"}
        << "Private key file cannot be used while config.json holds private_key: keep one of them.";
    // A private_key of blanks alone counts as not set, so it does not conflict with the key file
    // and the save goes through.
    QTest::newRow("a key file beside an empty private_key")
        << QByteArray(R"({"private_key": " "})") << QStringList{"private_key_file", "id.json"} << QString();
}

void ConfigEditorTest::what_the_engine_refuses_across_keys_is_refused()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, edits);
    QFETCH(QString, message);
    WorkDir dir;
    write_bytes(CONFIG_FILE, file);
    Editor editor;
    const QByteArray before = read_bytes(CONFIG_FILE);  // with the defaults the editor added
    for (qsizetype i = 0; i + 1 < edits.size(); i += 2)
        editor.type(edits[i], edits[i + 1]);

    editor.press_save();
    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    // Rows without a message expect success. They return before the last check because a
    // successful save does change the file.
    if (message.isEmpty()) {
        QCOMPARE(editor.dialogs.boxes[0].title, QStringLiteral("Saved"));
        return;
    }
    QCOMPARE(editor.dialogs.boxes[0].kind, QStringLiteral("error"));
    QCOMPARE(editor.dialogs.boxes[0].text, message);
    QCOMPARE(read_bytes(CONFIG_FILE), before);
}

void ConfigEditorTest::unticking_dry_run_saves_false_then_calls_back()
{
    WorkDir dir;
    int callbacks = 0;
    size_t boxes_at_callback = 0;
    // The callback is handed over before the editor exists, so it reaches the editor through this
    // pointer, captured by reference and filled in just after construction. A callback made during
    // construction would find it null.
    Editor* editor_ptr = nullptr;
    Editor editor([&] {
        ++callbacks;
        boxes_at_callback = editor_ptr->dialogs.boxes.size();
    });
    editor_ptr = &editor;
    editor.dry_run()->setChecked(false);
    editor.press_save();

    QCOMPARE(saved_settings()["dry_run"], Json(false));
    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    QCOMPARE(editor.dialogs.boxes[0].kind, QStringLiteral("information"));
    QCOMPARE(editor.dialogs.boxes[0].text, QStringLiteral("Configuration saved successfully."));
    QCOMPARE(callbacks, 1);
    // The callback noted how many boxes had been recorded when it ran. A 1 means the "Saved" box
    // came first; a 0 would mean the callback ran ahead of it.
    QCOMPARE(boxes_at_callback, size_t(1));  // after the "Saved" box was dismissed
}

void ConfigEditorTest::unwritable_file_is_reported()
{
    WorkDir dir;
    Editor editor;
    const QByteArray before = read_bytes(CONFIG_FILE);
    // Made after the editor, since opening may need to write to the folder. Being declared last,
    // it is also destroyed first, before the editor and the WorkDir.
    ReadOnlyDir read_only(dir.path());
    if (!read_only.ok())
        QSKIP("cannot make a folder read-only here");

    editor.press_save();
    QCOMPARE(editor.dialogs.boxes.size(), size_t(1));
    QCOMPARE(editor.dialogs.boxes[0].title, QStringLiteral("Error"));
    // Only the fixed opening is compared. What follows it gives the cause, whose wording can
    // differ between systems.
    QVERIFY2(editor.dialogs.boxes[0].text.startsWith(QStringLiteral("Failed to save config:\n")),
             qPrintable(editor.dialogs.boxes[0].text));
    QCOMPARE(read_bytes(CONFIG_FILE), before);
}

// Supplies main(): it creates the application object that widgets need and runs the class's slots.
// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file, so its
// generated code has to be compiled in here.
QTEST_MAIN(ConfigEditorTest)
#include "test_config_editor.moc"

// config.json in the panel: the reader's refusals in words, load/save and repair.
// The writer's layout and the truth rule are the config library's (tests/config).
#include "panel/settings_store.h"
#include "panel_test_support.h"

#include <QFileInfo>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>

using namespace panel;
using namespace panel_test;

namespace {

const QByteArray kDefaultFileText =
    "{\n"
    "  \"rpc\": \"https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE\",\n"
    "  \"rpc_ws\": \"\",\n"
    "  \"private_key_file\": \"\",\n"
    "  \"buy_amount_sol\": 0.25,\n"
    "  \"buy_slippage_percent\": 15,\n"
    "  \"min_liquidity_usd\": 8000,\n"
    "  \"min_volume_5m\": 15000,\n"
    "  \"take_profit_percent\": 250,\n"
    "  \"stop_loss_percent\": 60,\n"
    "  \"trailing_stop_percent\": 0,\n"
    "  \"trailing_activation_percent\": 0,\n"
    "  \"max_hold_minutes\": 0,\n"
    "  \"partial_take_profit_percent\": 0,\n"
    "  \"partial_take_profit_fraction\": 0.5,\n"
    "  \"exit_on_creator_sell\": false,\n"
    "  \"sell_route\": \"jupiter\",\n"
    "  \"priority_fee_sol\": 0.001,\n"
    "  \"max_priority_fee_sol\": 0.01,\n"
    "  \"sale_resend_seconds\": 2,\n"
    "  \"exit_slippage_percent\": 50,\n"
    "  \"jito_url\": \"\",\n"
    "  \"jito_tip_sol\": 0,\n"
    "  \"max_trades_per_hour\": 12,\n"
    "  \"min_confidence_score\": 70.0,\n"
    "  \"max_open_positions\": 8,\n"
    "  \"session_start_hour_utc\": 0,\n"
    "  \"session_end_hour_utc\": 23,\n"
    "  \"telegram_token\": \"\",\n"
    "  \"telegram_chat_id\": \"\",\n"
    "  \"telegram_command_user_ids\": [],\n"
    "  \"dry_run\": true,\n"
    "  \"record\": true,\n"
    "  \"record_days\": 14,\n"
    "  \"record_follow_minutes\": 30,\n"
    "  \"record_follow_max\": 500,\n"
    "  \"pump_api_key\": \"\"\n"
    "}";

QStringList keys_of(const Json& object)
{
    QStringList keys;
    for (const auto& item : object.items())
        keys << QString::fromStdString(item.key());
    return keys;
}

QStringList default_keys()
{
    return keys_of(DEFAULT_CONFIG());
}

QStringList broken_copies()
{
    return QDir().entryList({QStringLiteral("config.json.broken-*")}, QDir::Files | QDir::Dirs | QDir::Hidden);
}

// Files of this process cannot grow past the limit while it lives (root included),
// as on a full disk; renames still work. A write past it fails with EFBIG instead
// of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ok_ = ::getrlimit(RLIMIT_FSIZE, &previous_) == 0;
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        if (ok_)
            ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

}  // namespace

class SettingsStoreTest : public QObject {
    Q_OBJECT

private slots:
    void reader_refuses_unusable_bytes_data();
    void reader_refuses_unusable_bytes();

    void missing_file_is_created_with_the_defaults();
    void empty_object_is_treated_as_missing();
    void partial_file_is_completed_in_its_own_order();
    void complete_file_is_returned_untouched();
    void unusable_file_is_kept_aside_data();
    void unusable_file_is_kept_aside();
    void second_unusable_file_in_the_same_second_gets_its_own_copy();
    void defaults_that_cannot_be_written_after_the_move_name_the_copy();
    void save_replaces_the_file_owner_only_and_keeps_unknown_keys();
    void unwritable_directory_reaches_the_caller();
    void full_disk_fails_the_save_and_keeps_the_file();
};

void SettingsStoreTest::reader_refuses_unusable_bytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("problem");
    QTest::newRow("empty file") << QByteArray() << "it is not valid JSON";
    QTest::newRow("not JSON") << QByteArray("{\"rpc\": ") << "it is not valid JSON";
    QTest::newRow("array") << QByteArray("[1, 2]") << "its top level is not a JSON object";
    QTest::newRow("text") << QByteArray("\"x\"") << "its top level is not a JSON object";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << "it starts with a byte-order mark";
    QTest::newRow("not UTF-8") << QByteArray("{\"rpc\": \"\xE9\"}") << "it is not UTF-8 text";
}

void SettingsStoreTest::reader_refuses_unusable_bytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, problem);
    const ParsedConfig parsed = parse_config_bytes(bytes);
    QVERIFY(!parsed.object);
    QCOMPARE(parsed.problem, problem);
}

void SettingsStoreTest::missing_file_is_created_with_the_defaults()
{
    WorkDir dir;
    const Json settings = load_config();
    QCOMPARE(keys_of(settings), default_keys());
    QCOMPARE(read_bytes(CONFIG_FILE), kDefaultFileText);
    QCOMPARE(unix_mode(CONFIG_FILE), 0600u);

    // The returned object is a copy: changing it leaves the table alone.
    Json copy = load_config();
    copy["dry_run"] = false;
    QCOMPARE(DEFAULT_CONFIG()["dry_run"], Json(true));

    // Deleted while the panel runs: the next load writes it again.
    QVERIFY(QFile::remove(CONFIG_FILE));
    load_config();
    QCOMPARE(read_bytes(CONFIG_FILE), kDefaultFileText);
}

void SettingsStoreTest::empty_object_is_treated_as_missing()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, "{ }");
    QCOMPARE(keys_of(load_config()), default_keys());
    QCOMPARE(read_bytes(CONFIG_FILE), kDefaultFileText);
}

void SettingsStoreTest::partial_file_is_completed_in_its_own_order()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, "{\"dry_run\": false, \"zeta\": \"mine\", \"min_liquidity_usd\": 8000.0}");
    const Json settings = load_config();

    QStringList expected_keys = {"dry_run", "zeta", "min_liquidity_usd"};
    for (const QString& key : default_keys())
        if (!expected_keys.contains(key))
            expected_keys << key;
    QCOMPARE(keys_of(settings), expected_keys);
    QCOMPARE(settings["dry_run"], Json(false));

    const Json on_disk = *parse_config_bytes(read_bytes(CONFIG_FILE)).object;
    QCOMPARE(keys_of(on_disk), expected_keys);
    QCOMPARE(on_disk, settings);
    QVERIFY(read_bytes(CONFIG_FILE).contains("\"min_liquidity_usd\": 8000.0,"));  // stays a fraction
}

void SettingsStoreTest::complete_file_is_returned_untouched()
{
    WorkDir dir;
    // Every key, odd spacing, private_key, text where a number belongs: no rewrite.
    Json complete = DEFAULT_CONFIG();
    complete["max_trades_per_hour"] = "12";
    complete["private_key"] = "5KeyKeyKey";
    const QByteArray original = QByteArray::fromStdString(complete.dump()) + "\n\n";
    write_bytes(CONFIG_FILE, original);

    const Json settings = load_config();
    QCOMPARE(read_bytes(CONFIG_FILE), original);
    QCOMPARE(settings["private_key"], Json("5KeyKeyKey"));
    QCOMPARE(settings["max_trades_per_hour"], Json("12"));
}

void SettingsStoreTest::unusable_file_is_kept_aside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("not JSON") << QByteArray("{\"private_key\": \"5Secret\",,}");
    QTest::newRow("not an object") << QByteArray("[\"5Secret\"]");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"private_key\": \"5Secret\"}");
    QTest::newRow("not UTF-8") << QByteArray("{\"private_key\": \"5Secret\xFF\"}");
    QTest::newRow("empty") << QByteArray();
}

void SettingsStoreTest::unusable_file_is_kept_aside()
{
    QFETCH(QByteArray, bytes);
    WorkDir dir;
    write_bytes(CONFIG_FILE, bytes);

    SetAsideReport report;
    const Json settings = load_config(&report);
    QCOMPARE(keys_of(settings), default_keys());
    QCOMPARE(read_bytes(CONFIG_FILE), kDefaultFileText);

    const QStringList copies = broken_copies();
    QCOMPARE(copies.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^config\.json\.broken-\d{8}-\d{6}$)")).match(copies[0]).hasMatch(),
             qPrintable(copies[0]));
    QCOMPARE(read_bytes(copies[0]), bytes);
    QCOMPARE(QFileInfo(report.broken_copy).fileName(), copies[0]);
    QVERIFY(!report.problem.isEmpty());
    QVERIFY(set_aside_message(report).contains(QFileInfo(copies[0]).absoluteFilePath()));

    // Told once: the next load finds a good file.
    SetAsideReport second;
    load_config(&second);
    QVERIFY(second.broken_copy.isEmpty());
}

void SettingsStoreTest::second_unusable_file_in_the_same_second_gets_its_own_copy()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, "first");
    load_config();
    write_bytes(CONFIG_FILE, "second");
    load_config();
    write_bytes(CONFIG_FILE, "third");
    load_config();

    QByteArrayList kept;
    for (const QString& name : broken_copies())
        kept << read_bytes(name);
    std::sort(kept.begin(), kept.end());
    QCOMPARE(kept, (QByteArrayList{"first", "second", "third"}));
}

void SettingsStoreTest::defaults_that_cannot_be_written_after_the_move_name_the_copy()
{
    WorkDir dir;
    const QByteArray broken = "{\"private_key\": \"5Secret\",,}";
    write_bytes(CONFIG_FILE, broken);

    SetAsideReport report;
    QString error;
    {
        // Too small for the defaults (a full disk, in effect); the rename goes through.
        FileSizeLimit limit(16);
        if (!limit.ok())
            QSKIP("cannot limit the file size here");
        try {
            load_config(&report);
        } catch (const SettingsError& e) {
            error = QString::fromStdString(e.what());
        }
    }
    const QStringList copies = broken_copies();
    QCOMPARE(copies.size(), 1);
    QCOMPARE(read_bytes(copies[0]), broken);
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write config.json: ")), qPrintable(error));
    QVERIFY2(error.contains(QFileInfo(copies[0]).absoluteFilePath()), qPrintable(error));
    QVERIFY(!error.contains(QStringLiteral("now holds the default settings")));
    QCOMPARE(QFileInfo(report.broken_copy).fileName(), copies[0]);
    QVERIFY(!QFileInfo::exists(CONFIG_FILE));  // nothing half-written in its place
}

void SettingsStoreTest::save_replaces_the_file_owner_only_and_keeps_unknown_keys()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, "{}");
    QVERIFY(QFile::setPermissions(CONFIG_FILE, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    Json settings = load_config();
    settings["private_key"] = "5Secret";
    settings["rpc"] = "https://r\u00e9seau.example/";
    save_config(settings);

    QCOMPARE(unix_mode(CONFIG_FILE), 0600u);
    const QByteArray text = read_bytes(CONFIG_FILE);
    QVERIFY(!text.endsWith('\n'));
    QVERIFY(text.contains("\"rpc\": \"https://r\\u00e9seau.example/\",\n"));
    QVERIFY(text.endsWith("  \"pump_api_key\": \"\",\n  \"private_key\": \"5Secret\"\n}"));
    QCOMPARE(load_config(), settings);
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{CONFIG_FILE});  // no temporary left
}

void SettingsStoreTest::unwritable_directory_reaches_the_caller()
{
    WorkDir dir;
    QVERIFY(QDir().mkpath(QStringLiteral("missing")));
    QVERIFY(QDir().mkpath(QStringLiteral("partial")));
    QVERIFY(QDir().mkpath(QStringLiteral("broken")));
    write_bytes(QStringLiteral("partial/config.json"), "{\"dry_run\": false}");
    write_bytes(QStringLiteral("broken/config.json"), "{not json");

    struct Case {
        const char* folder;
        QByteArray original;
    };
    for (const Case& c : {Case{"missing", {}}, Case{"partial", "{\"dry_run\": false}"}, Case{"broken", "{not json"}}) {
        QDir::setCurrent(dir.file(c.folder));
        ReadOnlyDir read_only(dir.file(c.folder));
        if (!read_only.ok())
            QSKIP("cannot make a folder read-only here");
        QVERIFY_THROWS_EXCEPTION(SettingsError, load_config());
        QCOMPARE(read_bytes(CONFIG_FILE), c.original);  // never lost, never half-written
        QCOMPARE(broken_copies(), QStringList());
        QVERIFY_THROWS_EXCEPTION(SettingsError, save_config(DEFAULT_CONFIG()));
    }
}

void SettingsStoreTest::full_disk_fails_the_save_and_keeps_the_file()
{
    WorkDir dir;
    Json settings = DEFAULT_CONFIG();
    settings["private_key"] = "5Secret";
    save_config(settings);
    const QByteArray before = read_bytes(CONFIG_FILE);
    settings["telegram_token"] = std::string(before.size(), 't');  // the new text is longer than the old

    QString error;
    {
        FileSizeLimit limit(before.size());
        if (!limit.ok())
            QSKIP("cannot limit the file size here");
        try {
            save_config(settings);
        } catch (const SettingsError& e) {
            error = QString::fromStdString(e.what());
        }
    }
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write config.json: ")), qPrintable(error));
    QCOMPARE(read_bytes(CONFIG_FILE), before);
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{CONFIG_FILE});  // no temporary left
}

QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "test_settings_store.moc"

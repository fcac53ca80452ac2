#include "panel/settings_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

namespace panel {
namespace {

const char* const kDefaultRpc = "https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE";

Json build_default_config()
{
    Json config = Json::object();
    config["rpc"] = kDefaultRpc;
    config["buy_amount_sol"] = 0.25;
    config["min_liquidity_usd"] = 8000;
    config["min_volume_5m"] = 15000;
    config["take_profit_percent"] = 250;
    config["stop_loss_percent"] = 60;
    config["max_trades_per_hour"] = 12;
    config["min_confidence_score"] = 70.0;
    config["max_open_positions"] = 8;
    config["session_start_hour_utc"] = 0;
    config["session_end_hour_utc"] = 23;
    config["telegram_token"] = "";
    config["telegram_chat_id"] = "";
    config["dry_run"] = true;
    return config;
}

bool path_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Picks config.json.broken-<YYYYmmdd-HHMMSS>, with a counter if that name is taken.
QString free_broken_name()
{
    const QString base = CONFIG_FILE + QStringLiteral(".broken-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 2; path_exists(name); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

// Renaming keeps the original bytes (and a wallet key in them) exactly as they were.
QString move_unusable_file_aside()
{
    const QString target = free_broken_name();
    std::error_code error;
    std::filesystem::rename(CONFIG_FILE.toStdString(), target.toStdString(), error);
    if (error)
        throw SettingsError("Cannot move the unusable config.json aside to " + target.toStdString() + ": "
                            + error.message());
    return target;
}

// Appends each default key the object lacks, in table order; true if any was added.
bool append_missing_defaults(Json& settings)
{
    bool appended = false;
    for (const auto& [key, value] : DEFAULT_CONFIG().items()) {
        if (!settings.contains(key)) {
            settings[key] = value;
            appended = true;
        }
    }
    return appended;
}

// Why the file was unusable and where its bytes are now.
QString kept_aside_text(const SetAsideReport& report)
{
    return QStringLiteral("config.json could not be used: %1.\n\n"
                          "Its original content was kept unchanged as:\n%2")
        .arg(report.problem, QFileInfo(report.broken_copy).absoluteFilePath());
}

Json fresh_defaults_saved()
{
    Json defaults = DEFAULT_CONFIG();
    save_config(defaults);
    return defaults;
}

}  // namespace

const Json& DEFAULT_CONFIG()
{
    static const Json defaults = build_default_config();
    return defaults;
}

Json load_config(SetAsideReport* report)
{
    if (!path_exists(CONFIG_FILE))
        return fresh_defaults_saved();

    ParsedConfig parsed;
    QFile file(CONFIG_FILE);
    if (file.open(QIODevice::ReadOnly))
        parsed = parse_config_bytes(file.readAll());
    else
        parsed.problem = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    file.close();

    if (!parsed.object) {
        const SetAsideReport moved{move_unusable_file_aside(), parsed.problem};
        if (report)
            *report = moved;
        try {
            return fresh_defaults_saved();
        } catch (const SettingsError& e) {
            // The original is already renamed: the error alone must say where it went.
            throw SettingsError(std::string(e.what()) + "\n\n" + kept_aside_text(moved).toStdString());
        }
    }

    Json settings = std::move(*parsed.object);
    if (settings.empty())
        return fresh_defaults_saved();
    if (append_missing_defaults(settings))
        save_config(settings);
    return settings;
}

void save_config(const Json& settings)
{
    QSaveFile file(CONFIG_FILE);
    const auto fail = [&](const char* what) {
        throw SettingsError(std::string("Cannot ") + what + " config.json: " + file.errorString().toStdString());
    };
    // Unbuffered: a buffered write that fails at commit still replaces the file
    // with the part written (seen with Qt 6.4 on a full disk).
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail("create");
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail("protect");
    const std::string text = write_config_json(settings);
    // A short write means the rest failed; writing the rest again gives its reason.
    for (qint64 done = 0, size = static_cast<qint64>(text.size()); done < size;) {
        const qint64 written = file.write(text.data() + done, size - done);
        if (written <= 0)
            fail("write");
        done += written;
    }
    if (file.error() != QFileDevice::NoError)
        fail("write");
    if (!file.commit())
        fail("replace");
}

bool truth_value(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;  // null
    }
}

QString set_aside_message(const SetAsideReport& report)
{
    return kept_aside_text(report) + QStringLiteral("\n\nconfig.json now holds the default settings.");
}

}  // namespace panel

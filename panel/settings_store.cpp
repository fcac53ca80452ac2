#include "panel/settings_store.h"

#include "config/keys.h"
#include "config/read.h"
#include "config/write.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace panel {
namespace {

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
    static const Json defaults = krv::config::panel_defaults();
    return defaults;
}

ParsedConfig parse_config_bytes(const QByteArray& bytes)
{
    using krv::config::Problem;
    krv::config::ReadResult read = krv::config::read_bytes(std::string_view(bytes.constData(), bytes.size()));
    switch (read.problem) {
    case Problem::None: return {std::move(read.value), {}};
    case Problem::ByteOrderMark: return {std::nullopt, QStringLiteral("it starts with a byte-order mark")};
    case Problem::NotUtf8: return {std::nullopt, QStringLiteral("it is not UTF-8 text")};
    case Problem::Empty:
    case Problem::NotJson: return {std::nullopt, QStringLiteral("it is not valid JSON")};
    case Problem::NotObject: return {std::nullopt, QStringLiteral("its top level is not a JSON object")};
    case Problem::DuplicateKey:
        return {std::nullopt, QStringLiteral("the key \"%1\" appears more than once").arg(QString::fromStdString(read.duplicate_key))};
    }
    return {std::nullopt, QStringLiteral("it is not valid JSON")};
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
    // Owner-only from the first byte: the file may hold the wallet key.
    try {
        krv::config::write_file_owner_only(CONFIG_FILE.toStdString(), krv::config::file_text(settings));
    } catch (const krv::config::FileWriteError& e) {
        throw SettingsError(std::string("Cannot ") + e.step + " config.json: " + e.code().message());
    }
}

QString set_aside_message(const SetAsideReport& report)
{
    return kept_aside_text(report) + QStringLiteral("\n\nconfig.json now holds the default settings.");
}

}  // namespace panel

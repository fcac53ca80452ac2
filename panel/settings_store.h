// The panel's only access to config.json: load (with repair) and save. The keys,
// the reader's rules and the file layout are the config library's, as in the engine.
#pragma once

#include "config/json.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

class QWidget;

namespace panel {

using Json = krv::config::Json;

// Resolved against the current working directory, as the engine does.
inline const QString CONFIG_FILE = QStringLiteral("config.json");

// The keys a fresh config.json gets, in file order: the ones the panel shows.
const Json& DEFAULT_CONFIG();

struct ParsedConfig {
    std::optional<Json> object;  // set when the bytes hold a usable settings object
    QString problem;             // why not, in words for the user
};

// Accepts only UTF-8 without a byte-order mark holding one JSON object.
ParsedConfig parse_config_bytes(const QByteArray& bytes);

// The file could not be created, written or set aside.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Filled when load_config found an unusable config.json and moved it aside, even
// if writing the defaults then fails (the SettingsError names the copy as well).
struct SetAsideReport {
    QString broken_copy;  // where the original bytes went; empty when nothing was moved
    QString problem;      // why the file was unusable
};

// Returns the settings, creating config.json with the defaults or appending the
// missing default keys. An unusable file is renamed to config.json.broken-<time>
// and replaced by the defaults. Throws SettingsError when the file cannot be written.
Json load_config(SetAsideReport* report = nullptr);

class Dialogs;
// load_config for a window: an error box saying why when it fails (nothing then), and the
// warning that says where an unusable file went.
std::optional<Json> load_config_or_tell(Dialogs& dialogs, QWidget* parent);

// Replaces config.json in one step, readable and writable by its owner only from the
// new file's creation. Throws SettingsError on failure.
void save_config(const Json& settings);

// The message telling the user where an unusable config.json went.
QString set_aside_message(const SetAsideReport& report);

}  // namespace panel

// ConfigEditorWindow: the settings editor, a non-modal child window of the panel.
#pragma once

#include "config/keys.h"
#include "panel/dialogs.h"
#include "panel/settings_store.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace panel {

// The editor's entry rows, top to bottom: the table's keys that the panel shows,
// truth values aside (those are check boxes below the rows).
const std::vector<const krv::config::Row*>& form_rows();

// The table's keys that the editor shows as check boxes.
const std::vector<const krv::config::Row*>& switch_rows();

// The entry text for a stored value: text as is, numbers in their JSON form.
QString entry_text(const Json& value);

// The value a row of `kind` (not Truth) stores for its trimmed text, or nothing
// when it does not parse. User ids are stored as a list of numbers.
std::optional<Json> parse_entry(krv::config::Kind kind, const QString& trimmed);

// What the engine refuses in settings whose values each pass on their own, one line
// a problem, each naming the field by its label: a buy amount below the fee allowance
// (read from the file, which the form does not show), a key file beside a private_key.
QStringList mismatches(const Json& settings);

class ConfigEditorWindow : public QWidget {
    Q_OBJECT
public:
    explicit ConfigEditorWindow(QWidget* parent, std::function<void()> on_saved_callback = {},
                                Dialogs& dialogs = message_box_dialogs());

    // Whether the engine runs now: a save then says that it applies at the next start.
    void set_engine_running_check(std::function<bool()> check) { engine_running_ = std::move(check); }

public slots:
    void save_config();

private:
    struct Entry {
        std::string key;
        QLineEdit* field;
        krv::config::Kind kind;
    };
    struct Switch {
        std::string key;
        QCheckBox* box;  // its checked state is the stored truth value
    };

    void create_widgets();
    QWidget* create_form();
    // Fills the loaded settings with the form's values; false (after one error box naming
    // every bad field by its label) on bad input.
    bool apply_form(Json& settings);

    std::function<void()> on_saved_callback;
    std::function<bool()> engine_running_;
    Dialogs& dialogs_;
    Json cfg;
    std::vector<Entry> entries;
    std::vector<Switch> switches;
};

}  // namespace panel

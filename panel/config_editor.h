// ConfigEditorWindow: the settings editor, a non-modal child window of the panel.
#pragma once

#include "panel/config_json.h"
#include "panel/dialogs.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace panel {

enum class ValueKind { Text, Whole, Fraction };

struct FormRow {
    const char* label;
    const char* key;
    ValueKind kind;
};

// The editor's rows, top to bottom.
const std::vector<FormRow>& form_rows();

// The entry text for a stored value: text as is, numbers in their JSON form.
QString entry_text(const Json& value);

// The value a row stores for its trimmed text, or nothing when it does not parse.
std::optional<Json> parse_entry(ValueKind kind, const QString& trimmed);

class ConfigEditorWindow : public QWidget {
    Q_OBJECT
public:
    explicit ConfigEditorWindow(QWidget* parent, std::function<void()> on_saved_callback = {},
                                Dialogs& dialogs = message_box_dialogs());

public slots:
    void save_config();

private:
    struct Entry {
        std::string key;
        QLineEdit* field;
        ValueKind kind;
    };

    void create_widgets();
    QWidget* create_form();
    // Fills the loaded settings with the form's values; false (after an error box) on bad input.
    bool apply_form(Json& settings);

    std::function<void()> on_saved_callback;
    Dialogs& dialogs_;
    Json cfg;
    std::vector<Entry> entries;
    QCheckBox* dry_chk = nullptr;  // its checked state is the dry-run switch
};

}  // namespace panel

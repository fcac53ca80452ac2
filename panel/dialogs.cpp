/*
 * Shows the panel's messages as modal Qt boxes and tells the user how loading the settings went.
 * The helpers reach the boxes only through the Dialogs reference they are given, so another
 * implementation can stand in.
 */
#include "panel/dialogs.h"

#include "panel/settings_store.h"

#include <QMessageBox>

namespace panel {
namespace {

class MessageBoxDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::information(parent, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::warning(parent, title, text);
    }
    void error(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::critical(parent, title, text);
    }
    bool question(QWidget* parent, const QString& title, const QString& text) override
    {
        // Only an explicit Yes returns true; pressing Enter straight away picks No.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    }
};

}  // namespace

Dialogs& message_box_dialogs()
{
    // Built on first use and kept until the program exits, so callers may hold on to the
    // reference.
    static MessageBoxDialogs dialogs;
    return dialogs;
}

void warn_if_set_aside(Dialogs& dialogs, QWidget* parent, const SetAsideReport& report)
{
    if (!report.broken_copy.isEmpty())
        dialogs.warning(parent, QStringLiteral("Settings file set aside"), set_aside_message(report));
}

// An empty result means the error box has already been shown, so the caller need not report the
// failure again. A set-aside warning does not prevent the settings from being returned.
std::optional<Json> load_config_or_tell(Dialogs& dialogs, QWidget* parent)
{
    SetAsideReport report;
    Json settings;
    try {
        settings = load_config(&report);
    } catch (const std::exception& e) {
        dialogs.error(parent, QStringLiteral("Error"),
                      QStringLiteral("Could not load config.json:\n") + QString::fromStdString(e.what()));
        return std::nullopt;
    }
    warn_if_set_aside(dialogs, parent, report);
    return settings;
}

}  // namespace panel

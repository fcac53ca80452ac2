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
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    }
};

}  // namespace

Dialogs& message_box_dialogs()
{
    static MessageBoxDialogs dialogs;
    return dialogs;
}

void warn_if_set_aside(Dialogs& dialogs, QWidget* parent, const SetAsideReport& report)
{
    if (!report.broken_copy.isEmpty())
        dialogs.warning(parent, QStringLiteral("Settings file set aside"), set_aside_message(report));
}

}  // namespace panel

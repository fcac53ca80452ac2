#include "panel/dialogs.h"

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
};

}  // namespace

Dialogs& message_box_dialogs()
{
    static MessageBoxDialogs dialogs;
    return dialogs;
}

}  // namespace panel

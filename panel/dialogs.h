// The one place the panel shows message boxes, so tests can answer them.
#pragma once

#include <QString>

class QWidget;

namespace panel {

struct SetAsideReport;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Each call returns once the user has dismissed the box.
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes or No, No the default; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Modal QMessageBox boxes.
Dialogs& message_box_dialogs();

// The warning that says where an unusable config.json went; nothing if none was moved.
void warn_if_set_aside(Dialogs& dialogs, QWidget* parent, const SetAsideReport& report);

}  // namespace panel

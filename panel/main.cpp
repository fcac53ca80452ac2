// krv_panel: the Korvane control panel.
#include "panel/main_window.h"
#include "panel/quit_on_signals.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // A stopped panel must not leave its engine trading alone: the window's end kills it.
    panel::quit_on_signals(app);
    panel::BotGUI window;
    window.show();
    return app.exec();
}

// krv_panel: the Korvane control panel.
#include "panel/main_window.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    panel::BotGUI window;
    window.show();
    return app.exec();
}

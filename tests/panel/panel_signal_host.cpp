// The panel as krv_panel runs it, with the stand-in engine: starts the engine, prints
// its process id once it runs, and lives until a signal (or a closed window) ends it.
#include "panel/engine_control.h"
#include "panel/main_window.h"
#include "panel/quit_on_signals.h"
#include "panel_test_support.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    panel::quit_on_signals(app);
    panel_test::RecordingDialogs dialogs;
    panel::BotGUI window(dialogs, app.arguments().value(1));
    window.show();
    panel::EngineControl& engine = window.engine_control();
    QObject::connect(&engine, &panel::EngineControl::status_changed, [&engine](const QString& status) {
        if (status == QLatin1String("Bot running.") && engine.process()) {
            std::printf("%lld\n", static_cast<long long>(engine.process()->processId()));
            std::fflush(stdout);
        }
    });
    engine.start();
    return app.exec();
}

// quit_on_signals: SIGTERM, SIGHUP and SIGINT end the panel through its event loop.
#pragma once

class QCoreApplication;

namespace panel {

// After this, each of the three signals makes `app` quit as a closed window does, so
// the window and its EngineControl are destroyed and the engine ends with the panel.
// Call once, before app.exec().
void quit_on_signals(QCoreApplication& app);

}  // namespace panel

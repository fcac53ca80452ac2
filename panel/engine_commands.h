// EngineCommands: one-line requests to the running engine through its control socket.
#pragma once

#include <QObject>
#include <QString>

namespace panel {

// The engine listens on a Unix socket in its working directory (the panel's too):
// it answers at once, leaves no files to clean up or poll, the kernel tells it the
// caller's uid, and only the owner can reach it (0600 inside the 0700 data folder).
class EngineCommands : public QObject {
    Q_OBJECT
public:
    // How long an answer may take, connection included.
    static constexpr int kTimeoutMs = 5000;

    explicit EngineCommands(QObject* parent = nullptr);

    // The socket's absolute path, from the working directory as it is now.
    static QString socket_path();

    // Sends "/sell <mint>\n"; answered() follows once the engine has closed the
    // connection, or with the reason it could not be asked.
    void sell(const QString& mint);

signals:
    // The engine's answer (one or more lines), or why there is none, for the status line.
    void answered(const QString& mint, const QString& text);

private:
    void send(const QString& mint, const QByteArray& line);
};

}  // namespace panel

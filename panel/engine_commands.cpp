/*
 * Sends one line to the engine over a local socket and collects the reply until the other side
 * closes. Each request owns its socket, timer and buffer, so requests can overlap. Disconnection,
 * an error and the timeout compete to end it, and the first to call finish decides the text passed
 * to answered().
 */
#include "panel/engine_commands.h"

#include "config/files.h"

#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace panel {
namespace {

// sun_path holds 108 bytes, the terminating zero included.
constexpr qsizetype kMaxSocketPath = 107;

const QString kNotRunning = QStringLiteral("The engine is not running \u2013 start it to sell.");

}  // namespace

EngineCommands::EngineCommands(QObject* parent) : QObject(parent) {}

QString EngineCommands::socket_path()
{
    return QDir::current().absoluteFilePath(QString::fromUtf8(krv::config::kControlSocketFile.data(),
                                                              qsizetype(krv::config::kControlSocketFile.size())));
}

void EngineCommands::sell(const QString& mint)
{
    send(mint, QStringLiteral("/sell %1\n").arg(mint).toUtf8());
}

void EngineCommands::send(const QString& mint, const QByteArray& line)
{
    const QString path = socket_path();
    // The limit counts encoded bytes, not characters. On this path answered() is emitted before
    // send() returns.
    if (QFile::encodeName(path).size() > kMaxSocketPath) {
        emit answered(mint, QStringLiteral("Cannot reach the engine: its socket path %1 is longer than the %2 bytes a "
                                           "local socket allows. Run the panel and engine from a shorter folder.")
                                .arg(path)
                                .arg(kMaxSocketPath));
        return;
    }
    auto* socket = new QLocalSocket(this);
    // As a child of the socket, the timer is deleted with it.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // Shared ownership, because the handlers run after send() has returned.
    auto answer = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    // Reports once per request. The flag is set and the socket's signals are cut before abort(),
    // which could otherwise trigger the disconnected handler again. Deletion is deferred because
    // this usually runs inside one of the socket's own signals.
    const auto finish = [this, socket, mint, done](const QString& text) {
        if (*done)
            return;
        *done = true;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        emit answered(mint, text);
    };
    connect(socket, &QLocalSocket::connected, this, [socket, line] { socket->write(line); });
    connect(socket, &QLocalSocket::readyRead, this, [socket, answer] { answer->append(socket->readAll()); });
    connect(socket, &QLocalSocket::disconnected, this, [socket, answer, finish] {
        // Picks up bytes that are still unread when the connection closes.
        answer->append(socket->readAll());
        const QString text = QString::fromUtf8(*answer).trimmed();
        finish(text.isEmpty() ? QStringLiteral("The engine closed the connection without an answer.") : text);
    });
    connect(socket, &QLocalSocket::errorOccurred, this, [socket, finish](QLocalSocket::LocalSocketError error) {
        switch (error) {
        case QLocalSocket::PeerClosedError:
            return;  // disconnected() follows with the answer
        // Either there is no socket file, or one exists with nobody listening.
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
            finish(kNotRunning);
            return;
        default:
            finish(QStringLiteral("Cannot reach the engine: %1").arg(socket->errorString()));
        }
    });
    // Text that arrived before the deadline is still passed on, marked as incomplete.
    connect(timer, &QTimer::timeout, this, [answer, finish] {
        const QString partial = QString::fromUtf8(*answer).trimmed();
        finish(partial.isEmpty() ? QStringLiteral("The engine did not answer within %1 s.").arg(kTimeoutMs / 1000)
                                 : partial + QStringLiteral(" (the engine did not finish its answer)"));
    });
    // One deadline covers both connecting and answering. The handlers are attached before
    // connectToServer because a local connection can succeed or fail within that call.
    timer->start(kTimeoutMs);
    socket->connectToServer(path);
}

}  // namespace panel

/*
 * Turns SIGTERM, SIGHUP and SIGINT into an ordinary end of the Qt event loop, carrying each from
 * the handler to a notifier through a socket pair.
 */
#include "panel/quit_on_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace panel {

namespace {

// The handler may only write a byte; the event loop reads it and quits.
int wake_fd = -1;

extern "C" void on_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &byte, 1);
}

}  // namespace

void quit_on_signals(QCoreApplication& app)
{
    int fds[2];
    // Without the pair no handler is installed, and the signals keep the disposition they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    // Set before sigaction installs the handler, so no signal finds it at -1.
    wake_fd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(notifier->socket()), &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

}  // namespace panel

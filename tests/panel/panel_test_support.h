// Helpers shared by the panel's tests.
#pragma once

#include "panel/dialogs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace panel_test {

struct RecordedBox {
    QString kind;  // "information", "warning", "error" or "question"
    QString title;
    QString text;
};

// Answers every box at once and keeps what it showed.
class RecordingDialogs : public panel::Dialogs {
public:
    std::vector<RecordedBox> boxes;
    std::function<void(const RecordedBox&)> on_box;  // runs while the "box" is open
    bool answer = false;  // to every question

    void information(QWidget*, const QString& title, const QString& text) override
    {
        record({QStringLiteral("information"), title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override
    {
        record({QStringLiteral("warning"), title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override
    {
        record({QStringLiteral("error"), title, text});
    }
    bool question(QWidget*, const QString& title, const QString& text) override
    {
        record({QStringLiteral("question"), title, text});
        return answer;
    }

private:
    void record(const RecordedBox& box)
    {
        boxes.push_back(box);
        if (on_box)
            on_box(box);
    }
};

// A fresh temporary directory that is the working directory while it lives.
class WorkDir {
public:
    WorkDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~WorkDir() { QDir::setCurrent(previous_); }
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QString previous_;
};

inline QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
inline bool process_running(qint64 pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    const QByteArray stat = read_bytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

// Owner-only, as every file the project writes that may hold a key.
inline void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline void append_bytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file's permission bits, e.g. 0600.
inline unsigned unix_mode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFFFFF;
}

inline bool can_create_file_in(const QString& dir)
{
    QFile probe(QDir(dir).filePath(QStringLiteral(".probe")));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    probe.close();
    probe.remove();
    return true;
}

// A directory that refuses new files and renames: without write permission for an
// ordinary user, with the immutable flag for root (whom permissions do not stop).
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(QString dir) : dir_(std::move(dir))
    {
        QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        if (can_create_file_in(dir_) && geteuid() == 0)
            immutable_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir_}) == 0;
        ok_ = !can_create_file_in(dir_);
    }
    ~ReadOnlyDir()
    {
        if (immutable_)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir_});
        QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    bool ok() const { return ok_; }

private:
    QString dir_;
    bool immutable_ = false;
    bool ok_ = false;
};

}  // namespace panel_test

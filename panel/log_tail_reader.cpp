#include "panel/log_tail_reader.h"

#include "panel/log_view.h"

#include <QFile>

namespace panel {
namespace {

// Bytes at the end that begin a UTF-8 character whose remaining bytes have not
// been written yet; malformed bytes elsewhere are decoded as U+FFFD instead of
// stalling the tail forever.
qsizetype unfinished_utf8_tail(const QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue;  // continuation byte: look further back for the lead
        const int needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

QString decode_log_bytes(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

}  // namespace

LogTailReader::LogTailReader(QString path, qint64 max_chunk_bytes, qint64 initial_tail_bytes)
    : path_(std::move(path)), max_chunk_bytes_(max_chunk_bytes), initial_tail_bytes_(initial_tail_bytes)
{
}

std::optional<QString> LogTailReader::read_next()
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;  // missing or unreadable: try again at the next poll
    const qint64 size = file.size();
    if (size < offset_)
        offset_ = 0;  // emptied or replaced: read it again from the start
    if (first_read_) {
        first_read_ = false;
        // A huge old log would freeze the view; show only its last part.
        if (size - offset_ > initial_tail_bytes_) {
            offset_ = size - initial_tail_bytes_;
            skip_to_line_start_ = true;
        }
    }
    if (size <= offset_ || !file.seek(offset_))
        return std::nullopt;
    QByteArray bytes = file.read(max_chunk_bytes_);
    if (bytes.isEmpty())
        return std::nullopt;

    QString preface;
    if (skip_to_line_start_) {
        const qsizetype newline = bytes.indexOf('\n');
        if (newline < 0 && bytes.size() == max_chunk_bytes_) {
            offset_ += bytes.size();  // one enormous line: drop it and keep looking
            return std::nullopt;
        }
        skip_to_line_start_ = false;
        const qsizetype skipped = newline < 0 ? 0 : newline + 1;
        preface = QStringLiteral("[PANEL] Earlier part of %1 not shown (%2 KiB).\n")
                      .arg(LOG_FILE)
                      .arg((offset_ + skipped) / 1024);
        offset_ += skipped;
        bytes.remove(0, skipped);
    }

    qsizetype usable = bytes.size();
    if (bytes.size() == max_chunk_bytes_) {
        const qsizetype last_newline = bytes.lastIndexOf('\n');
        if (last_newline >= 0)
            usable = last_newline + 1;  // cut a full chunk at a line end
    }
    usable -= unfinished_utf8_tail(bytes.left(usable));
    if (usable > 0 && bytes[usable - 1] == '\r')
        --usable;  // its LF may follow; keep CR LF as one line end

    offset_ += usable;
    const QString text = preface + decode_log_bytes(bytes.left(usable));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

void LogTailReader::restart_at_start()
{
    offset_ = 0;
    first_read_ = false;  // the whole new run is shown, however long it gets
    skip_to_line_start_ = false;
}

}  // namespace panel

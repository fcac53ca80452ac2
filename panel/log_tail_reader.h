// LogTailReader: what was appended to the log file since the last read.
#pragma once

#include <QString>

#include <optional>

namespace panel {

// Reads what was appended to a file since the last read. Owned by one thread.
class LogTailReader {
public:
    explicit LogTailReader(QString path, qint64 max_chunk_bytes = 1 << 20, qint64 initial_tail_bytes = 4 << 20);

    // The next piece of new text, or nothing when there is none yet. A shorter file
    // than the offset starts over from its beginning; an unfinished UTF-8 character
    // (or a CR that may start a CR LF) at the end waits for the next call.
    std::optional<QString> read_next();

    // The file was emptied for a new run: read it from its first byte, in full.
    void restart_at_start();

    qint64 offset() const { return offset_; }

private:
    QString path_;
    qint64 max_chunk_bytes_;
    qint64 initial_tail_bytes_;
    qint64 offset_ = 0;
    bool first_read_ = true;
    bool skip_to_line_start_ = false;
};

}  // namespace panel

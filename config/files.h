#pragma once
// The files the engine keeps in its working directory that the panel reads or talks
// to as well, relative to that directory.

#include <string_view>

namespace krv::config {

// The trade journal (SQLite): one file for live trading, another for dry runs, so a
// dry run never mixes its simulated trades into the live record.
inline constexpr std::string_view kLiveJournalFile = "data/journal.sqlite3";
inline constexpr std::string_view kDryJournalFile = "data/journal-dry.sqlite3";

constexpr std::string_view journal_file(bool dry_run) { return dry_run ? kDryJournalFile : kLiveJournalFile; }

// The engine's control socket (a Unix stream socket, owner only, inside the 0700
// data folder): one command line in, one answer line out.
inline constexpr std::string_view kControlSocketFile = "data/control.sock";

}  // namespace krv::config

#pragma once
// The value forms used in log records and notices.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace krv::text {

// Shortest text that reads back to the same double, with ".0" for integral
// values and exponent form below 1e-4 or from 1e16 on: 0.25, 250.0, 5e-05, 1e+16.
std::string repr_double(double x);

// No decimals, a comma between groups of three digits: 8,000.
std::string thousands(double x);

// Fixed decimals: fixed(0.1, 2) == "0.10".
std::string fixed(double x, int decimals);

// At least two digits with leading zeros: 05.
std::string two_digits(std::int64_t n);

// The first six characters of a text (a mint), never cutting a UTF-8 sequence.
std::string first6(std::string_view mint);

// Control characters (C0 and DEL) written as escapes: \n, \r, \t, else \xHH; with
// `keep_line_feeds`, line feeds pass as they are. Everything else is unchanged.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

// Text from outside made fit for a record: its first `max_bytes` bytes (never cutting a
// UTF-8 sequence), control characters escaped, "…" after a cut.
std::string excerpt(std::string_view text, std::size_t max_bytes = 200);

// The text without leading and trailing blanks (spaces, tabs, line breaks); a view
// into `text`, so that trimming a secret leaves no copy behind.
std::string_view trim(std::string_view text);

// printf-style formatting into a std::string.
std::string printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace krv::text

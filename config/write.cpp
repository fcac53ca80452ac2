/*
 * Renders a JSON value as indented ASCII text and replaces a file with such text in one step.
 * Rendering is recursive: append_value picks the form by type, and append_container lays out
 * objects and arrays and calls back for each item with a deeper indent. Fractions go through
 * format_double, which rebuilds the shortest digits in plain or exponent form. Writing is separate
 * and takes any text.
 */
#include "config/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/utf8.h"

namespace krv::config {
namespace {

// Needs a unit of at most 0xFFFF: the six characters and the terminator then fit buf.
void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// Malformed UTF-8 (which the reader never hands over) is written as U+FFFD.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    decode_utf8(text, i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          append_u_escape(out, cp);
        } else {
          // Splits the code point into a surrogate pair: U+1F600 leaves v = 0xF600, whose upper
          // bits give d83d and lower ten bits de00.
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Json& value, std::size_t indent);

// write_item gets the iterator, not the value, because an object's member also needs its key. An
// empty container stays on one line as {} or [].
template <typename WriteItem>
void append_container(std::string& out, const Json& items, char open, char close, std::size_t indent,
                      WriteItem write_item) {
  out += open;
  if (items.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (auto it = items.begin(); it != items.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(indent + 2, ' ');
    write_item(it);
  }
  out += '\n';
  out.append(indent, ' ');
  out += close;
}

void append_value(std::string& out, const Json& value, std::size_t indent) {
  switch (value.type()) {
    case Json::value_t::object:
      append_container(out, value, '{', '}', indent, [&](auto it) {
        append_quoted(out, it.key());
        out += ": ";
        append_value(out, it.value(), indent + 2);
      });
      return;
    case Json::value_t::array:
      append_container(out, value, '[', ']', indent, [&](auto it) { append_value(out, *it, indent + 2); });
      return;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      out += format_double(value.get<double>());
      return;
    default:  // whole numbers, true, false, null
      out += value.dump();
  }
}

}  // namespace

std::string file_text(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));

  const bool negative = sci[0] == '-';
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  // The limits apply to the decimal exponent: 0.0001 (exponent -4) is still written plainly,
  // 0.00001 becomes 1e-05.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
  }
  // The three plain layouts: 0.0005 has point -3 and gets three zeros after "0."; 70 has digits
  // "7" and point 2, so one zero and ".0" are added; 12.5 has digits "125" and point 2, so the dot
  // goes inside.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void write_file_owner_only(const std::string& path, std::string_view text) {
  // mkstemp makes the file 0600 and a name no one else holds, so no stale file's mode is inherited.
  std::string beside = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(beside.data(), O_CLOEXEC);
  if (fd < 0) throw FileWriteError(errno, "create");
  // errno is passed as an argument, so it is read before close and unlink can change it.
  const auto give_up = [&](int error, const char* step) {
    if (fd >= 0) ::close(fd);
    ::unlink(beside.c_str());
    return FileWriteError(error, step);
  };
  // An odd umask may have taken the owner's bits too.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw give_up(errno, "create");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw give_up(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) throw give_up(errno, "write");
  const int closed = ::close(fd);
  // Marks the descriptor as gone, so give_up does not close a number that another open may have
  // reused by then.
  fd = -1;
  if (closed != 0) throw give_up(errno, "write");
  if (::rename(beside.c_str(), path.c_str()) != 0) throw give_up(errno, "replace");
}

}  // namespace krv::config

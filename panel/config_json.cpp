/*
 * Converts settings between JSON values and text. Writing walks the value recursively:
 * append_value picks the form by type, sends objects and arrays through append_container, which
 * calls back into it for each item, and appends everything to one shared string. Strings leave as
 * pure ASCII. Reading applies its checks in order and reports the first one that fails in words
 * instead of throwing.
 */
#include "panel/config_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace panel {
namespace {

void append_u_escape(std::string& out, unsigned unit)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

void append_code_point_escaped(std::string& out, char32_t cp)
{
    if (cp < 0x10000) {
        append_u_escape(out, cp);
        return;
    }
    const char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
}

// Decodes one UTF-8 sequence at s[i]; returns U+FFFD and one byte for bad input.
char32_t next_code_point(const std::string& s, size_t& i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. Zero marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three
    // or four bytes. For C3 A9 that is 3, and the loop then yields (3 << 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            // Advance by one byte only, so the byte that broke the sequence is decoded again as a
            // possible start of its own.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    i += length;
    return cp;
}

void append_quoted(std::string& out, const std::string& text)
{
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Whatever passes this test is 0x20 to 0x7E and fits a single char.
            if (cp < 0x20 || cp >= 0x7F)
                append_code_point_escaped(out, cp);
            else
                out += static_cast<char>(cp);
        }
    }
    out += '"';
}

void append_value(std::string& out, const Json& value, int indent);

// Here indent is the column of the closing bracket; items sit two further in. write_item gets the
// iterator, not the element, because an object's key is reachable only through it. Empty
// containers stay on one line as {} or [].
template <typename Items, typename WriteItem>
void append_container(std::string& out, const Items& items, char open, char close, int indent, WriteItem write_item)
{
    if (items.empty()) {
        out += open;
        out += close;
        return;
    }
    out += open;
    out += '\n';
    bool first = true;
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!first)
            out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write_item(it);
    }
    out += '\n';
    out.append(indent, ' ');
    out += close;
}

void append_value(std::string& out, const Json& value, int indent)
{
    switch (value.type()) {
    case Json::value_t::object:
        append_container(out, value, '{', '}', indent, [&](auto it) {
            append_quoted(out, it.key());
            out += ": ";
            append_value(out, it.value(), indent + 2);
        });
        break;
    case Json::value_t::array:
        append_container(out, value, '[', ']', indent, [&](auto it) { append_value(out, *it, indent + 2); });
        break;
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum are written
    // unchanged.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_double(value.get<double>()); break;
    default: out += "null"; break;
    }
}

}  // namespace

std::string format_double(double value)
{
    if (std::isnan(value))
        return "null";  // JSON has no not-a-number
    if (std::isinf(value))
        return value > 0 ? "1e999" : "-1e999";  // reads back as infinity
    // Zero compares equal to -0.0, so the sign has to come from signbit.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    // Without a precision argument, to_chars gives the fewest digits that read back to the same
    // double, whatever the locale.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, result.ptr);  // e.g. "-1.2345e+17": shortest digits

    const bool negative = sci[0] == '-';
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    // The decimal point's position counted from the first digit: 12.5 is 1.25e+01, so digits are
    // "125", point is 2 and the split gives "12.5".
    const int point = exponent + 1;  // digits * 10^(point - digits.size())
    const int count = static_cast<int>(digits.size());

    std::string out = negative ? "-" : "";
    // Plain notation covers 0.0001 (point -3, three zeros put in front) up to just below 1e16
    // (point 16). 5e-05 has point -4 and falls through to exponent form. For 70.0, digits "7" with
    // point 2 gain one zero and ".0".
    if (point > -4 && point <= 16) {
        if (point <= 0)
            out += "0." + std::string(-point, '0') + digits;
        else if (point >= count)
            out += digits + std::string(point - count, '0') + ".0";
        else
            out += digits.substr(0, point) + "." + digits.substr(point);
        return out;
    }
    out += digits.substr(0, 1);
    if (count > 1)
        out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
}

std::string write_config_json(const Json& value)
{
    std::string out;
    append_value(out, value, 0);
    return out;
}

ParsedConfig parse_config_bytes(const QByteArray& bytes)
{
    // Tested first because the mark is itself valid UTF-8 and would pass the next check.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return {std::nullopt, QStringLiteral("it starts with a byte-order mark")};
    if (!QByteArrayView(bytes).isValidUtf8())
        return {std::nullopt, QStringLiteral("it is not UTF-8 text")};
    // With exceptions off, a syntax error comes back as a discarded value.
    Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return {std::nullopt, QStringLiteral("it is not valid JSON")};
    if (!parsed.is_object())
        return {std::nullopt, QStringLiteral("its top level is not a JSON object")};
    return {std::move(parsed), {}};
}

}  // namespace panel

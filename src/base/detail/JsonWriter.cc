#include "base/detail/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace morvel
{

void JsonWriter::begin_object()
{
    separate();
    out_->push_back('{');
    comma_ = false;
}

void JsonWriter::end_object()
{
    out_->push_back('}');
    comma_ = true;
}

void JsonWriter::begin_array()
{
    separate();
    out_->push_back('[');
    comma_ = false;
}

void JsonWriter::end_array()
{
    out_->push_back(']');
    comma_ = true;
}

void JsonWriter::key(std::string_view name)
{
    separate();
    append_string(name, out_);
    out_->push_back(':');
    comma_ = false;
}

void JsonWriter::string(std::string_view text)
{
    separate();
    append_string(text, out_);
    comma_ = true;
}

void JsonWriter::number(double value)
{
    separate();
    append_number(value, out_);
    comma_ = true;
}

void JsonWriter::append_string(std::string_view text, std::string* out)
{
    static const char hex[] = "0123456789abcdef";

    out->push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;  // start of bytes copied unchanged
    for (; p < end; ++p)
    {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        if (c == 0)
            break;
        out->append(run, p);
        run = p + 1;
        const char* esc = nullptr;
        switch (c)
        {
        case '\b':
            esc = "\\b";
            break;
        case '\t':
            esc = "\\t";
            break;
        case '\n':
            esc = "\\n";
            break;
        case '\f':
            esc = "\\f";
            break;
        case '\r':
            esc = "\\r";
            break;
        case '"':
            esc = "\\\"";
            break;
        case '\\':
            esc = "\\\\";
            break;
        default:
            break;
        }
        if (esc)
        {
            out->append(esc, 2);
        }
        else
        {
            // Other control bytes: invalid raw inside a JSON string.
            char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out->append(u, sizeof u);
        }
    }
    out->append(run, p);
    out->push_back('"');
}

void JsonWriter::append_number(double value, std::string* out)
{
    // Whole numbers in the 64-bit range as plain integers (-0 too).
    int64_t i = INT64_MIN;
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        i = static_cast<int64_t>(value);
    char buf[40];
    if (static_cast<double>(i) == value)
    {
        std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, i);
        out->append(buf, r.ptr);
        return;
    }

    if (!std::isfinite(value))
    {
        out->append("null");  // JSON has no infinity or NaN
        return;
    }

    // The shortest digits that read back to the same double, laid out as
    // printf's %g would lay out that many digits: the exponent form (sign,
    // at least two digits) below 1e-4 and when the digits end before the
    // decimal point, otherwise plain decimals.
    std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    bool negative = *p == '-';
    if (negative)
        ++p;

    char digits[24];
    int ndigits = 0;
    for (; p < end && *p != 'e'; ++p)
    {
        if (*p != '.')
            digits[ndigits++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

    if (exponent < -4 || exponent >= ndigits)
    {
        out->append(buf, static_cast<size_t>(end - buf));
        return;
    }

    if (negative)
        out->push_back('-');
    if (exponent >= 0)
    {
        out->append(digits, static_cast<size_t>(exponent) + 1);
        if (ndigits > exponent + 1)
        {
            out->push_back('.');
            out->append(digits + exponent + 1, static_cast<size_t>(ndigits - exponent - 1));
        }
    }
    else
    {
        out->append("0.");
        out->append(static_cast<size_t>(-exponent - 1), '0');
        out->append(digits, static_cast<size_t>(ndigits));
    }
}

}  // namespace morvel

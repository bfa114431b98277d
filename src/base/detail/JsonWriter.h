#pragma once

#include <string>
#include <string_view>

namespace morvel
{

// Compact JSON text written piece by piece onto the end of a string, byte
// for byte as Json::dump() lays out a tree of the same values (dump uses
// append_string and append_number below): for a document that only goes
// out as text, without building a tree first.
//
// The caller keeps the structure right (a key before each member's value,
// every begin matched by its end); the writer places the commas. A string
// ends at its first NUL byte, as it does once stored in a Json tree.
// The string belongs to the caller and must outlive the writer.
class JsonWriter
{
public:
    explicit JsonWriter(std::string* out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The name of the member whose value comes next.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(double value);

    // The quoted string with JSON's escapes; the number as an integer when
    // it is whole and within 64 bits, else in its shortest exact form,
    // null for infinities and NaN.
    static void append_string(std::string_view text, std::string* out);
    static void append_number(double value, std::string* out);

private:
    void separate()
    {
        if (comma_)
            out_->push_back(',');
    }

    std::string* out_;
    bool comma_ = false;  // a value ended last: the next piece needs a comma
};

}  // namespace morvel

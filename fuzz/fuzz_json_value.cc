// Json on hostile text.
//
// For every input that parses:
//   - dump() parses again and dumps to the same text (compact and indented);
//   - a deep copy dumps the same; walking it forwards and backwards visits
//     size() values;
// and, for plain ASCII input without NUL bytes (where both parsers must
// agree), nlohmann-json as the oracle:
//   - what nlohmann accepts parses here too; what only this side accepts
//     holds a number beyond the double range (written as null);
//   - nlohmann reads this side's dump() as the same document (numbers within
//     a relative 1e-15: long digit strings may round differently).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Json.h"

using morvel::Json;

namespace
{

bool same_number(double a, double b)
{
    if (a == b)
        return true;
    return std::fabs(a - b) <= 1e-15 * std::fmax(std::fabs(a), std::fabs(b));
}

// Structural equality; numbers compared as doubles.
bool same(const nlohmann::json& a, const nlohmann::json& b)
{
    if (a.is_number() && b.is_number())
        return same_number(a.get<double>(), b.get<double>());
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++) {
            if (!same(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

size_t depth_of(const std::string& s)
{
    size_t depth = 0, max = 0;
    for (char c : s) {
        if (c == '[' || c == '{')
            max = std::max(max, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return max;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    Json j = Json::parse(text);

    if (j.is_valid()) {
        std::string once = j.dump();
        Json again = Json::parse(once);
        if (!again.is_valid() || again.dump() != once)
            abort();
        Json indented = Json::parse(j.dump(2));
        if (!indented.is_valid() || indented.dump() != once)
            abort();
        Json copy(j);
        if (copy.dump() != once)
            abort();
        size_t forward = 0, backward = 0;
        for (auto it = copy.begin(); it != copy.end(); ++it)
            forward++;
        for (auto it = copy.rbegin(); it != copy.rend(); ++it)
            backward++;
        size_t expected = (copy.is_object() || copy.is_array()) ? copy.size() : 0;
        if (forward != expected || backward != expected)
            abort();
    }

    bool plain = true;
    for (unsigned char c : text) {
        if (c == 0 || c >= 0x80)
            plain = false;
    }
    // Escaped NULs cut strings here, and nlohmann has no depth limit.
    if (!plain || text.find("\\u0000") != std::string::npos || depth_of(text) >= 1000)
        return 0;

    nlohmann::json oracle = nlohmann::json::parse(text, nullptr, false);
    if (!oracle.is_discarded()) {
        if (!j.is_valid())
            abort();
        nlohmann::json mine = nlohmann::json::parse(j.dump(), nullptr, false);
        if (mine.is_discarded() || !same(mine, oracle))
            abort();
    } else if (j.is_valid() && j.dump().find("null") == std::string::npos) {
        abort();
    }
    return 0;
}

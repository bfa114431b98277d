// Cookie header splitting on arbitrary bytes, checked against a plain
// std::string model of the same rules: items cut at ';' and ',', the name
// before the first '=', the value all after it, both trimmed, empty
// names dropped, the first occurrence winning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/HttpCookie.h"

using namespace morvel;

namespace
{

std::string trim(const std::string& s)
{
    const char *ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::map<std::string, std::string> model(const std::string& header)
{
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= header.size()) {
        size_t stop = header.find_first_of(";,", start);
        if (stop == std::string::npos)
            stop = header.size();
        std::string item = header.substr(start, stop - start);
        size_t eq = item.find('=');
        std::string name = trim(item.substr(0, eq));
        if (!name.empty()) {
            std::string value;
            if (eq != std::string::npos)
                value = trim(item.substr(eq + 1));
            out.emplace(name, value);
        }
        start = stop + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Viewed without a terminating NUL, so reads past the end show.
    std::string input(reinterpret_cast<const char *>(data), size);
    auto cookies = HttpCookie::split(StringPiece(data, size));
    if (cookies != model(input))
        abort();
    for (const auto& kv : cookies) {
        // A value may hold '=' (base64 padding), never a separator.
        if (kv.first.find_first_of(";,=") != std::string::npos ||
            kv.second.find_first_of(";,") != std::string::npos)
            abort();
        HttpCookie cookie(kv.first, kv.second);
        if (cookie.dump() != kv.first + "=" + kv.second)
            abort();
    }
    return 0;
}

// Query and form splitting, URL encoding and decoding on arbitrary bytes.
// Checks: both splitters agree with each other and with the engine's
// splitter; keys and values never hold the separators; decoding undoes
// encoding; the encoder writes only unreserved bytes and upper-case escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/HttpContent.h"
#include "util/CodeUtil.h"
#include "util/UriUtil.h"

using namespace morvel;

namespace
{

bool unreserved(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

bool upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    auto query = UriUtil::split_query(input);
    auto form = Urlencode::parse_post_kv(input);
    check(query == form);
    check(query == URIParser::split_query(input));
    for (const auto& kv : query) {
        check(!kv.first.empty());
        check(kv.first.find_first_of("&=") == std::string::npos);
        check(kv.second.find_first_of("&=") == std::string::npos);
        check(input.find(kv.first) != std::string::npos);
    }

    std::string encoded = CodeUtil::url_encode(input);
    check(CodeUtil::url_decode(encoded) == input);
    bool escaped = false;
    for (size_t i = 0; i < encoded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            check(i + 2 < encoded.size() && upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]));
            i += 2;
            escaped = true;
        } else {
            check(unreserved(c));
        }
    }
    check(CodeUtil::is_url_encode(encoded) == escaped);

    std::string decoded = CodeUtil::url_decode(input);
    check(decoded.size() <= input.size());
    check(CodeUtil::is_url_encode(input) == (input.find_first_of("%+") != std::string::npos));
    return 0;
}

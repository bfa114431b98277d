#pragma once

#include <map>
#include <string>

#include "util/StringPiece.h"
#include "workflow/URIParser.h"

namespace morvel
{

// URI helpers of the framework on top of the engine's URIParser.
class UriUtil : public URIParser
{
public:
    // Query text (without '?') to keys and values: items cut at '&', empty
    // items and items with an empty key skipped, the value is the text
    // between the first and the second '=' (empty without '='), the first
    // occurrence of a key wins. Nothing is decoded or trimmed.
    static std::map<std::string, std::string> split_query(const StringPiece& query);

    // The request target is in absolute form with an http or https scheme
    // (RFC 9112 3.2.2): it starts with "http://" or "https://", the scheme
    // in any letter case. False for null.
    static bool is_absolute_http(const char* target);

    // The URI a request target names, into uri, with what URIParser::parse
    // returns: an absolute-form target (is_absolute_http) is that URI
    // itself, its own authority naming the host; any other target (origin
    // form "/path?query", "*", a bare "?query") follows "http://" + host,
    // host being the Host header's value. A null target counts as empty.
    static int parse_target(const StringPiece& host, const char* target, ParsedURI& uri);
};

}  // namespace morvel

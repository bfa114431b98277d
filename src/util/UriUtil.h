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
};

}  // namespace morvel

#pragma once

#include <string>

#include "util/StringPiece.h"

namespace morvel
{

class HttpResp;

namespace detail
{

// *value with token added to its comma list, unless the list has it (any
// case) or is "*".
void add_vary_token(std::string* value, const StringPiece& token);

// The reply's Vary with token in it: the header map's entry or, when the
// map has none, the message's own Vary lines (a relayed reply's), which the
// map's entry then replaces. Never a second line, never a token twice.
void add_vary(HttpResp* resp, const StringPiece& token);

}  // namespace detail
}  // namespace morvel

#include "core/detail/Vary.h"

#include "core/HttpMsg.h"
#include "util/StrUtil.h"
#include "workflow/HttpUtil.h"

namespace morvel
{
namespace detail
{

namespace
{

const std::string kVary = "Vary";

}  // namespace

void add_vary_token(std::string* value, const StringPiece& token)
{
    for (const StringPiece& part : StrUtil::split_piece<StringPiece>(*value, ','))
    {
        StringPiece t = StrUtil::trim(part);
        if (StrUtil::iequals(t, token) || t == StringPiece("*"))
            return;
    }
    if (!value->empty())
        *value += ", ";
    value->append(token.data(), token.size());
}

void add_vary(HttpResp* resp, const StringPiece& token)
{
    auto it = resp->headers.find(kVary);
    if (it == resp->headers.end())
    {
        std::string value;
        std::string line;
        protocol::HttpHeaderCursor cursor(resp);
        while (cursor.find(kVary, line))
        {
            cursor.erase();
            if (!value.empty())
                value += ", ";
            value += line;
        }
        it = resp->headers.emplace(kVary, std::move(value)).first;
    }
    add_vary_token(&it->second, token);
}

}  // namespace detail
}  // namespace morvel

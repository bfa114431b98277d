/*
 * Turns the int result codes into fixed message texts through one constant table. A code that has
 * no row here is still usable as a result, but is reported as "unknown".
 */
#include "base/ErrorCode.h"

namespace morvel
{

const std::map<int, const char*> error_code_table = {
    {StatusOK, "OK"},
    {StatusNotFound, "404 Not Found"},
    {StatusCompressError, "Compress Error"},
    {StatusCompressNotSupport, "Compress Not Support"},
    {StatusNoComrpess, "No Comrpession"},
    {StatusUncompressError, "Uncompress Error"},
    {StatusUncompressNotSupport, "Uncompress Not Support"},
    {StatusNoUncomrpess, "No Uncomrpess"},
    {StatusFileRangeInvalid, "File Range Invalid"},
    {StatusFileReadError, "File Read Error"},
    {StatusFileWriteError, "File Write Error"},
    {StatusJsonInvalid, "Invalid Json Syntax"},
    {StatusProxyError, "Http Proxy Error"},
    {StatusRouteVerbNotImplment, "Route Http Method not implement"},
    {StatusRouteNotFound, "Route Not Found"},
};

const char* error_code_to_str(int code)
{
    // Uses find because operator[] would insert a row for a missing code and does not exist on a
    // const map.
    auto it = error_code_table.find(code);
    return it == error_code_table.end() ? "unknown" : it->second;
}

}  // namespace morvel

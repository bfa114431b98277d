#pragma once

#include <map>

namespace morvel
{

// Failures travel as plain int codes; 0 always means success. The
// misspellings (Comrpess, Implment) are part of the public names.
enum ErrorCode : int
{
    StatusOK = 0,
    StatusNotFound = 1,
    StatusCompressError = 2,
    StatusCompressNotSupport = 3,
    StatusNoComrpess = 4,
    StatusUncompressError = 5,
    StatusUncompressNotSupport = 6,
    StatusNoUncomrpess = 7,
    StatusFileRangeInvalid = 8,
    StatusFileReadError = 9,
    StatusFileWriteError = 10,
    StatusJsonInvalid = 11,
    StatusProxyError = 12,
    StatusRouteVerbNotImplment = 13,
    StatusRouteNotFound = 14,
};

// Code -> message. Filled during static initialisation and only read
// afterwards, so any thread may look it up without a lock. The messages are
// string literals and are never freed.
extern const std::map<int, const char*> error_code_table;

// The message of code, or "unknown" for a code outside the table. The
// pointer refers to static storage.
const char* error_code_to_str(int code);

}  // namespace morvel

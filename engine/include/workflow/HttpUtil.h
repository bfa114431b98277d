#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "workflow/HttpMessage.h"

#define HttpMethodGet     "GET"
#define HttpMethodHead    "HEAD"
#define HttpMethodPost    "POST"
#define HttpMethodPut     "PUT"
#define HttpMethodPatch   "PATCH"
#define HttpMethodDelete  "DELETE"
#define HttpMethodConnect "CONNECT"
#define HttpMethodOptions "OPTIONS"
#define HttpMethodTrace   "TRACE"

enum
{
    HttpStatusContinue = 100,
    HttpStatusSwitchingProtocols = 101,
    HttpStatusProcessing = 102,

    HttpStatusOK = 200,
    HttpStatusCreated = 201,
    HttpStatusAccepted = 202,
    HttpStatusNonAuthoritativeInformation = 203,
    HttpStatusNoContent = 204,
    HttpStatusResetContent = 205,
    HttpStatusPartialContent = 206,
    HttpStatusMultiStatus = 207,
    HttpStatusAlreadyReported = 208,
    HttpStatusIMUsed = 226,

    HttpStatusMultipleChoices = 300,
    HttpStatusMovedPermanently = 301,
    HttpStatusFound = 302,
    HttpStatusSeeOther = 303,
    HttpStatusNotModified = 304,
    HttpStatusUseProxy = 305,
    HttpStatusSwitchProxy = 306,
    HttpStatusTemporaryRedirect = 307,
    HttpStatusPermanentRedirect = 308,

    HttpStatusBadRequest = 400,
    HttpStatusUnauthorized = 401,
    HttpStatusPaymentRequired = 402,
    HttpStatusForbidden = 403,
    HttpStatusNotFound = 404,
    HttpStatusMethodNotAllowed = 405,
    HttpStatusNotAcceptable = 406,
    HttpStatusProxyAuthenticationRequired = 407,
    HttpStatusRequestTimeout = 408,
    HttpStatusConflict = 409,
    HttpStatusGone = 410,
    HttpStatusLengthRequired = 411,
    HttpStatusPreconditionFailed = 412,
    HttpStatusRequestEntityTooLarge = 413,
    HttpStatusRequestURITooLong = 414,
    HttpStatusUnsupportedMediaType = 415,
    HttpStatusRequestedRangeNotSatisfiable = 416,
    HttpStatusExpectationFailed = 417,
    HttpStatusImATeapot = 418,
    HttpStatusEnhanceYourCaim = 420,
    HttpStatusMisdirectedRequest = 421,
    HttpStatusUnprocessableEntity = 422,
    HttpStatusLocked = 423,
    HttpStatusFailedDependency = 424,
    HttpStatusTooEarly = 425,
    HttpStatusUpgradeRequired = 426,
    HttpStatusPreconditionRequired = 428,
    HttpStatusTooManyRequests = 429,
    HttpStatusRequestHeaderFieldsTooLarge = 431,
    HttpStatusNoResponse = 444,
    HttpStatusBlocked = 450,
    HttpStatusUnavailableForLegalReasons = 451,
    HttpStatusRequestHeaderTooLarge = 494,

    HttpStatusInternalServerError = 500,
    HttpStatusNotImplemented = 501,
    HttpStatusBadGateway = 502,
    HttpStatusServiceUnavailable = 503,
    HttpStatusGatewayTimeout = 504,
    HttpStatusHTTPVersionNotSupported = 505,
    HttpStatusVariantAlsoNegotiates = 506,
    HttpStatusInsufficientStorage = 507,
    HttpStatusLoopDetected = 508,
    HttpStatusNotExtended = 510,
    HttpStatusNetworkAuthenticationRequired = 511,
};

namespace protocol
{

// Walks the header lines of a message in stored order. find matches the
// whole name case-insensitively, forward from the current position: called
// again it finds the next occurrence; rewind restarts at the first line.
// Values point into the message while it is unchanged. erase removes the
// line last returned by next or find (the message must not really be const:
// the cursor is built from a const pointer as the engine's is).
class HttpHeaderCursor
{
public:
    explicit HttpHeaderCursor(const HttpMessage *message);

    bool next(struct HttpMessageHeader *header)
    {
        if (!message_->header_text(next_, header))
            return false;
        last_ = next_++;
        return true;
    }
    bool next(std::string& name, std::string& value);
    // header->name and name_len in; value and value_len out.
    bool find(struct HttpMessageHeader *header);
    bool find(const std::string& name, std::string& value);
    bool erase();
    bool find_and_erase(struct HttpMessageHeader *header);
    bool find_and_erase(const std::string& name);
    void rewind();

private:
    HttpMessage *message_;
    size_t next_ = 0;
    // Index of the line last returned, or (size_t)-1.
    size_t last_ = (size_t)-1;
};

// Header lookups by name (case-insensitive), built once from a message.
class HttpHeaderMap
{
public:
    explicit HttpHeaderMap(const HttpMessage *message);

    bool key_exists(const std::string& key) const;
    // The first value of key, "" when absent.
    std::string get(const std::string& key) const;
    bool get(const std::string& key, std::string& value) const;
    // Every value of key in order.
    std::vector<std::string> get_strict(const std::string& key) const;
    bool get_strict(const std::string& key, std::vector<std::string>& values) const;

private:
    const std::vector<std::string> *lookup(const std::string& key) const;

    // (lower-cased name, values) in first-seen order.
    std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Walks the chunks of a received chunked body (the raw bytes kept by
// get_parsed_body). Extensions are ignored; the walk ends at the zero
// chunk. A message that is not chunked yields its whole body as one chunk.
class HttpChunkCursor
{
public:
    explicit HttpChunkCursor(const HttpMessage *message);

    // Points *chunk into the message; false at the end.
    bool next(const void **chunk, size_t *size);
    void rewind();

private:
    const char *body_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool chunked_ = false;
    bool end_ = true;
    bool has_body_ = false;
};

class HttpUtil
{
public:
    // Sets the status code (decimal) and its reason phrase, replacing both;
    // codes without a registered phrase get "Unknown".
    static void set_response_status(HttpResponse *resp, int status_code);
    // The phrase set_response_status uses.
    static const char *reason_phrase(int status_code);
    // "" without a parsed body; the whole parsed body if not chunked; else
    // the chunk data concatenated (extensions ignored, stops at the zero
    // chunk, trailers dropped).
    static std::string decode_chunked_body(const HttpMessage *msg);
};

} // namespace protocol

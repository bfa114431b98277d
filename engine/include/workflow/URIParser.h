#pragma once

#include <map>
#include <string>
#include <vector>

// clang-format off
#define URI_STATE_INIT      0
#define URI_STATE_SUCCESS   1
#define URI_STATE_INVALID   2
#define URI_STATE_ERROR     3
// clang-format on

// The components of one URI as URIParser::parse split it. Each component is
// a NUL-terminated copy owned by this object (malloc'ed, freed by the
// destructor) or null when the URI has no such component or it is empty.
// Nothing is decoded or case-folded.
class ParsedURI
{
public:
    char *scheme;
    char *userinfo;
    char *host;
    char *port;
    char *path;
    char *query;
    char *fragment;
    int state; // URI_STATE_*
    int error; // errno when state is URI_STATE_ERROR

    ParsedURI();
    // Copies state and error; the components only when the source parsed
    // successfully (a failed source leaves all components null). An
    // allocation failure gives URI_STATE_ERROR with error ENOMEM.
    ParsedURI(const ParsedURI& other);
    ParsedURI& operator=(const ParsedURI& other);
    // Takes the components over; the source is left in URI_STATE_INIT with
    // all components null.
    ParsedURI(ParsedURI&& other) noexcept;
    ParsedURI& operator=(ParsedURI&& other) noexcept;
    ~ParsedURI();

    // Frees all components and returns to URI_STATE_INIT.
    void reset();

private:
    void copy_from(const ParsedURI& other);
    void take_from(ParsedURI& other);
};

// RFC 3986 style splitting of an absolute URI into ParsedURI components.
// A class of static functions so that users can derive helpers from it.
class URIParser
{
public:
    // Parses str into uri, replacing what uri held. Returns 0 with
    // uri.state URI_STATE_SUCCESS, or -1 with URI_STATE_INVALID (a syntax
    // error; the components found before the error stay set) or
    // URI_STATE_ERROR (allocation failure, uri.error = errno). A null str is
    // invalid.
    static int parse(const char *str, ParsedURI& uri);
    static int parse(const std::string& str, ParsedURI& uri);

    // Query text (without '?') split at '&': empty items and items with an
    // empty key are skipped, the value is the text between the first and
    // the second '=' (empty without '='), and the first occurrence of a key
    // wins. Nothing is decoded.
    static std::map<std::string, std::string> split_query(const std::string& query);

    // As split_query, but every value of a key is kept, in order.
    static std::map<std::string, std::vector<std::string>>
    split_query_strict(const std::string& query);

    // Path split at '/', empty parts dropped: "/a//b/" gives "a" and "b".
    static std::vector<std::string> split_path(const std::string& path);
};

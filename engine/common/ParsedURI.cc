/*
 * Manages the memory behind a parsed URI: seven malloc'd strings, null where a component is
 * absent, with a state and an error code. Copying duplicates the strings and moving hands over the
 * pointers. Both assignments call reset first, because copy_from and take_from overwrite the
 * pointers without freeing them.
 */
#include "workflow/URIParser.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Null stays null; true when the copy worked.
bool copy_field(char *& dst, const char *src)
{
    dst = nullptr;
    if (!src)
        return true;
    dst = strdup(src);
    return dst != nullptr;
}

} // namespace

ParsedURI::ParsedURI() :
    scheme(nullptr),
    userinfo(nullptr),
    host(nullptr),
    port(nullptr),
    path(nullptr),
    query(nullptr),
    fragment(nullptr),
    state(URI_STATE_INIT),
    error(0)
{
}

ParsedURI::ParsedURI(const ParsedURI& other) : ParsedURI()
{
    copy_from(other);
}

ParsedURI& ParsedURI::operator=(const ParsedURI& other)
{
    // Without this test, assigning an object to itself would free the strings before they are
    // copied.
    if (this != &other) {
        reset();
        copy_from(other);
    }
    return *this;
}

ParsedURI::ParsedURI(ParsedURI&& other) noexcept : ParsedURI()
{
    take_from(other);
}

ParsedURI& ParsedURI::operator=(ParsedURI&& other) noexcept
{
    if (this != &other) {
        reset();
        take_from(other);
    }
    return *this;
}

ParsedURI::~ParsedURI()
{
    reset();
}

void ParsedURI::reset()
{
    free(scheme);
    free(userinfo);
    free(host);
    free(port);
    free(path);
    free(query);
    free(fragment);
    scheme = userinfo = host = port = path = query = fragment = nullptr;
    state = URI_STATE_INIT;
    error = 0;
}

// Expects all fields null.
void ParsedURI::copy_from(const ParsedURI& other)
{
    state = other.state;
    error = other.error;
    // A failed parse can leave some components set; a copy takes over only its state and error.
    if (other.state != URI_STATE_SUCCESS)
        return;

    if (copy_field(scheme, other.scheme) && copy_field(userinfo, other.userinfo) &&
        copy_field(host, other.host) && copy_field(port, other.port) &&
        copy_field(path, other.path) && copy_field(query, other.query) &&
        copy_field(fragment, other.fragment))
        return;

    // The && chain stops at the first failed strdup, with that field and the later ones null, so
    // reset frees just the copies made so far.
    reset();
    state = URI_STATE_ERROR;
    error = ENOMEM;
}

// Expects all fields null.
void ParsedURI::take_from(ParsedURI& other)
{
    scheme = other.scheme;
    userinfo = other.userinfo;
    host = other.host;
    port = other.port;
    path = other.path;
    query = other.query;
    fragment = other.fragment;
    state = other.state;
    error = other.error;
    // Clearing the source leaves each string with one owner; otherwise both destructors would free
    // it.
    other.scheme = other.userinfo = other.host = other.port = nullptr;
    other.path = other.query = other.fragment = nullptr;
    other.state = URI_STATE_INIT;
    other.error = 0;
}

/*
 * Sets the status code and reason phrase as the second and third start line parts. Null pointers
 * are refused here; set_part() checks the code as a word and the phrase as line text.
 */
#include "workflow/HttpMessage.h"

#include <string.h>

namespace protocol
{

bool HttpResponse::set_status_code(const char *code)
{
    return code && set_part(PART_SECOND, code, strlen(code));
}

bool HttpResponse::set_status_code(const std::string& code)
{
    return set_part(PART_SECOND, code.data(), code.size());
}

bool HttpResponse::set_reason_phrase(const char *phrase)
{
    return phrase && set_part(PART_THIRD, phrase, strlen(phrase));
}

bool HttpResponse::set_reason_phrase(const std::string& phrase)
{
    return set_part(PART_THIRD, phrase.data(), phrase.size());
}

} // namespace protocol

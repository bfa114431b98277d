#include "core/MultiPartParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/HttpContent.h"

using namespace morvel;

namespace
{

// Records the parser's events. Consecutive pieces of one name, value or data
// run are joined, so logs of the same body fed in different pieces compare
// equal. Kinds: F header field, V header value, D data, B part begin,
// H headers complete, E part end, Z body end.
struct Recorder
{
    std::vector<std::pair<char, std::string>> events;
    int stop_after = -1;  // non-zero return from the event with this number
    // Counts callback calls, not entries in `events`: two joined pieces of one name are one entry
    // but two calls.
    int count = 0;

    // Joining looks at the kind alone, so "Con" then "tent" becomes F[Content], but two header
    // names with no value event between them would run together too. B, H, E and Z are left out of
    // joining, so a repeated one still shows up as a separate event.
    void add(char kind, const char* at, size_t n)
    {
        if (!events.empty() && events.back().first == kind && kind != 'B' && kind != 'H' &&
            kind != 'E' && kind != 'Z')
            events.back().second.append(at, n);
        else
            events.emplace_back(kind, std::string(at, n));
    }

    // The comparison uses the count before the increment, so events are numbered from 0 and the
    // default of -1 matches none. Callbacks call add() first, which means the event that stops the
    // parse is still in the log.
    int result() { return count++ == stop_after ? 1 : 0; }

    // F, V and D print their brackets even around empty text, while the other kinds print as a
    // bare letter. The text goes in unescaped, so the string suits equality checks; code that
    // needs event limits should read `events`.
    std::string str() const
    {
        std::string out;
        for (const auto& e : events)
        {
            out += e.first;
            if (!e.second.empty() || e.first == 'F' || e.first == 'V' || e.first == 'D')
                out += "[" + e.second + "]";
        }
        return out;
    }
};

// The cast is unchecked: the data pointer must have been set to a Recorder before a callback runs.
Recorder* rec(multipart_parser* p)
{
    return static_cast<Recorder*>(multipart_parser_get_data(p));
}

// The length check pins a rule of the parser: it does not report empty pieces. It has to be
// EXPECT, since gtest's ASSERT macros return without a value and would not compile in a function
// returning int.
int on_field(multipart_parser* p, const char* at, size_t n)
{
    EXPECT_GT(n, 0u);
    rec(p)->add('F', at, n);
    return rec(p)->result();
}
int on_value(multipart_parser* p, const char* at, size_t n)
{
    EXPECT_GT(n, 0u);
    rec(p)->add('V', at, n);
    return rec(p)->result();
}
int on_data(multipart_parser* p, const char* at, size_t n)
{
    EXPECT_GT(n, 0u);
    rec(p)->add('D', at, n);
    return rec(p)->result();
}
int on_begin(multipart_parser* p)
{
    rec(p)->add('B', "", 0);
    return rec(p)->result();
}
int on_headers(multipart_parser* p)
{
    rec(p)->add('H', "", 0);
    return rec(p)->result();
}
int on_end(multipart_parser* p)
{
    rec(p)->add('E', "", 0);
    return rec(p)->result();
}
int on_body_end(multipart_parser* p)
{
    rec(p)->add('Z', "", 0);
    return rec(p)->result();
}

// Header line ends are not logged: the readers' tests check them.
const multipart_parser_settings k_settings = {on_field,   on_value, on_data,     on_begin,
                                              on_headers, on_end,   on_body_end, nullptr};

// Holds copies taken from the Recorder, so it stays valid after the parser and the recorder are
// gone.
struct Outcome
{
    std::string log;
    size_t stop;  // absolute position where the parse stopped, or body size
    std::vector<std::pair<char, std::string>> events;
};

// What a split parse may add to the events of the whole when the body is
// malformed: a name, value or data piece reported at the end of one piece
// cannot be taken back when a later byte turns out to be wrong. So the whole's
// events are a prefix of the split's, the last one possibly extended, plus at
// most one more name, value or data event.
bool extends(const Outcome& split, const Outcome& whole)
{
    const auto& s = split.events;
    const auto& w = whole.events;
    // For example, a whole log of B, stopped by the digit in "Content-MD5", may become B F[Cont]
    // when a cut falls after "Cont": one event more, which is the limit.
    if (s.size() < w.size() || s.size() > w.size() + 1)
        return false;
    for (size_t i = 0; i < w.size(); i++)
    {
        bool last = i + 1 == w.size();
        if (s[i].first != w[i].first)
            return false;
        // The last shared event needs only to start with the whole's text; compare() also returns
        // non-zero when the split's text is the shorter one. Earlier events were complete before
        // the error and must be equal.
        if (last ? s[i].second.compare(0, w[i].second.size(), w[i].second) != 0
                 : s[i].second != w[i].second)
            return false;
    }
    // An extra B, H, E or Z would mean that the split parse got further through the body's
    // structure than the whole one did.
    if (s.size() > w.size() && std::string("FVD").find(s.back().first) == std::string::npos)
        return false;
    return true;
}

// Feeds `body` in pieces that end at each position in `cuts`.
Outcome feed(const std::string& boundary, const std::string& body, std::vector<size_t> cuts,
             int stop_after = -1)
{
    Recorder r;
    r.stop_after = stop_after;
    multipart_parser* p = multipart_parser_init(boundary.c_str(), &k_settings);
    multipart_parser_set_data(p, &r);
    // Adding the body's end as a last cut makes the loop feed the tail as well; with no cuts
    // given, it is the single piece.
    cuts.push_back(body.size());
    size_t from = 0;
    size_t stop = body.size();
    for (size_t to : cuts)
    {
        // Cuts are expected in rising order. One that does not advance is skipped, so no
        // zero-length piece is fed, and an empty body ends with stop 0 without a call to the
        // parser.
        if (to <= from)
            continue;
        size_t n = multipart_parser_execute(p, body.data() + from, to - from);
        if (n != to - from)
        {
            // The parser counts from the start of the piece, so the offset is added back. With a
            // bad byte at 23 and a cut at 20, the second call returns 3 and stop is 23, the same
            // as for one piece.
            stop = from + n;
            break;
        }
        from = to;
    }
    multipart_parser_free(p);
    return {r.str(), stop, r.events};
}

// Callers depend on this layout: the first line is 7 bytes long, a number used below as a search
// start and in substr(7). The parser is given "--XyZ" for this body, while the form is given
// "XyZ".
std::string two_part_body()
{
    return "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"a\"\r\n"
           "\r\n"
           "1\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"f\"; filename=\"t.txt\"\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n"
           "hello\r\n"
           "--XyZ--\r\n";
}

}  // namespace

TEST(MultiPartParser, InitStartsCleanAndKeepsCallerData)
{
    multipart_parser* p = multipart_parser_init("--XyZ", &k_settings);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, 2);  // s_start
    EXPECT_EQ(p->index, 0u);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->boundary_length, 5u);
    EXPECT_STREQ(p->multipart_boundary, "--XyZ");
    EXPECT_EQ(p->settings, &k_settings);
    int token = 0;
    multipart_parser_set_data(p, &token);
    EXPECT_EQ(multipart_parser_get_data(p), &token);
    // A length of zero consumes nothing, even though the pointer leads to readable bytes.
    EXPECT_EQ(multipart_parser_execute(p, "--", 0), 0u);
    multipart_parser_free(p);
}

TEST(MultiPartParser, ReportsPartsInOrder)
{
    Outcome o = feed("--XyZ", two_part_body(), {});
    EXPECT_EQ(o.stop, two_part_body().size());
    // The blank after the colon is not part of the value, and the CR LF in front of a delimiter
    // belongs to the delimiter, so the data is "1" and not "1\r\n".
    EXPECT_EQ(o.log, "BF[Content-Disposition]V[form-data; name=\"a\"]HD[1]E"
                     "BF[Content-Disposition]V[form-data; name=\"f\"; filename=\"t.txt\"]"
                     "F[Content-Type]V[text/plain]HD[hello]EZ");
}

// Bodies that every split below must parse exactly as in one piece.
struct SplitCase
{
    const char* what;
    std::string body;
    // True when the one-piece parse must stop before the body's end. A body that is merely cut
    // short, like the two "ends inside" rows, counts as false.
    bool malformed;
};

std::vector<SplitCase> split_cases()
{
    // In the near miss row, "\r\n--XyQ" agrees with the delimiter up to the "y". Bytes held back
    // as a possible delimiter must then come out as data, even if they arrived in an earlier
    // piece.
    return {
        {"two parts", two_part_body(), false},
        {"near miss of the delimiter in data",
         "--XyZ\r\nA: b\r\n\r\nx\r\n--XyQ\r\n--Xy\r\r\n--XyZ\r\n\r\ny\r\n--XyZ--", false},
        {"lone CRs and LFs in data", "--XyZ\r\nA:b\r\n\r\n\r\r\r\n\n\r\n\r--X\r\n--XyZ--tail",
         false},
        {"empty part data", "--XyZ\r\nA: \r\n\r\n\r\n--XyZ--", false},
        {"no headers", "--XyZ\r\n\r\ndata\r\n--XyZ--\r\n", false},
        {"ends inside data", "--XyZ\r\nA: b\r\n\r\nunfinished\r\n--X", false},
        {"ends inside a header", "--XyZ\r\nContent-Disposition: form-da", false},
        {"digit in header name", "--XyZ\r\nA: b\r\n\r\n1\r\n--XyZ\r\nContent-MD5: x\r\n\r\n2",
         true},
        {"header line without colon", "--XyZ\r\nAbc\r\nB: c\r\n\r\nd\r\n--XyZ--", true},
        {"blank after delimiter", "--XyZ\r\nA: b\r\n\r\n1\r\n--XyZ \r\n", true},
        {"preamble", "junk\r\n--XyZ\r\n", true},
        {"single final hyphen", "--XyZ\r\nA: b\r\n\r\n1\r\n--XyZ-x", true},
        {"value CR without LF", "--XyZ\r\nA: bcd\rx", true},
    };
}

// Well-formed bodies (and bodies that merely end early) give exactly the same
// events however they are cut; malformed ones stop at the same byte.
TEST(MultiPartParser, EverySplitParsesTheSame)
{
    for (const SplitCase& c : split_cases())
    {
        SCOPED_TRACE(c.what);
        Outcome whole = feed("--XyZ", c.body, {});
        // Taken from the parse itself and checked against the row's label, so a wrong label fails
        // here instead of quietly choosing the looser comparison below.
        bool malformed = whole.stop != c.body.size();
        EXPECT_EQ(malformed, c.malformed);
        std::vector<std::vector<size_t>> splits;
        // Cuts at 0 and at the body's size are left out, as they would only repeat the one-piece
        // parse.
        for (size_t cut = 1; cut < c.body.size(); ++cut)
            splits.push_back({cut});
        // The number of pairs grows with the square of the body length, so the steps thin them
        // out: a = 1 goes with b = 2, 7, 12, and a = 4 with b = 5, 10, 15.
        for (size_t a = 1; a < c.body.size(); a += 3)
            for (size_t b = a + 1; b < c.body.size(); b += 5)
                splits.push_back({a, b});
        // Cutting at every position feeds one byte per call, so each state of the parser has to
        // survive a return and a new call.
        std::vector<size_t> every;
        for (size_t cut = 1; cut < c.body.size(); ++cut)
            every.push_back(cut);
        splits.push_back(every);

        for (const std::vector<size_t>& cuts : splits)
        {
            // cuts[0] exists because every list holds at least one cut; a body shorter than two
            // bytes would leave `every` empty and break this.
            SCOPED_TRACE("first cut at " + std::to_string(cuts[0]) + ", " +
                         std::to_string(cuts.size()) + " cuts");
            Outcome split = feed("--XyZ", c.body, cuts);
            ASSERT_EQ(split.stop, whole.stop);
            if (malformed)
                ASSERT_TRUE(extends(split, whole)) << split.log << " vs " << whole.log;
            else
                ASSERT_EQ(split.log, whole.log);
        }
    }
}

TEST(MultiPartParser, DelimiterLookalikesStayData)
{
    struct Case
    {
        const char* what;
        std::string data;  // part content; must come back unchanged
    };
    // In "a\r", the data's CR is followed by the delimiter's own CR LF. The first CR looks like
    // the start of a delimiter, so the parser must give it back as data and begin matching again
    // at the second.
    const Case cases[] = {
        {"near miss", "x\r\n--XyQ y"},
        {"lone CR", "a\rb"},
        {"CR CR LF before delimiter", "a\r"},
        {"boundary without leading CR LF", "a--XyZ b"},
        {"partial delimiter", "\r\n--Xy"},
        {"delimiter prefix twice", "\r\n--X\r\n--Xy\r"},
        {"LF only", "\n--XyZ\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string body = "--XyZ\r\nA: b\r\n\r\n" + c.data + "\r\n--XyZ--";
        Outcome o = feed("--XyZ", body, {});
        EXPECT_EQ(o.stop, body.size());
        // The pattern needs non-empty data: a part without content logs no D at all, so its log
        // would read HEZ.
        EXPECT_EQ(o.log, "BF[A]V[b]HD[" + c.data + "]EZ");
    }
}

TEST(MultiPartParser, MalformedBodiesStopAtTheOffendingByte)
{
    struct Case
    {
        const char* what;
        std::string body;
        // Zero-based offset of the first byte not accepted. For the line without a colon, 7 bytes
        // of delimiter line plus "Abc" put the CR at 10.
        size_t stop;
        const char* log;
    };
    // The logs also fix when events are sent. A name goes out at its colon, so the digit row logs
    // only B; a value goes out at its CR, before the missing LF is noticed; E is sent once the
    // delimiter text has matched, before the bytes after it are checked.
    const Case cases[] = {
        {"preamble", "x--XyZ\r\n", 0, ""},
        {"wrong boundary", "--XyQ\r\n", 4, ""},
        {"blank after first delimiter", "--XyZ \r\n", 5, ""},
        {"CR without LF after first delimiter", "--XyZ\rx", 6, ""},
        {"blank after later delimiter", "--XyZ\r\nA: b\r\n\r\n1\r\n--XyZ \r\n", 23,
         "BF[A]V[b]HD[1]E"},
        {"digit in header name", "--XyZ\r\nContent-MD5: x\r\n", 17, "B"},
        {"header line without colon", "--XyZ\r\nAbc\r\n\r\nx", 10, "B"},
        {"value CR without LF", "--XyZ\r\nA: b\rx", 12, "BF[A]V[b]"},
        {"empty line CR without LF", "--XyZ\r\nA: b\r\n\rx", 14, "BF[A]V[b]"},
        {"single final hyphen", "--XyZ\r\n\r\n1\r\n--XyZ-x", 18, "BHD[1]E"},
        {"byte after delimiter", "--XyZ\r\n\r\n1\r\n--XyZx", 17, "BHD[1]E"},
        {"LF missing after delimiter CR", "--XyZ\r\n\r\n1\r\n--XyZ\rx", 18, "BHD[1]E"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Outcome o = feed("--XyZ", c.body, {});
        EXPECT_EQ(o.stop, c.stop);
        EXPECT_EQ(o.log, c.log);
    }
}

TEST(MultiPartParser, IgnoresEverythingAfterTheFinalDelimiter)
{
    std::string body = "--XyZ\r\n\r\n1\r\n--XyZ--\r\n--XyZ\r\nA: b\r\n\r\n2\r\n--XyZ--";
    Outcome o = feed("--XyZ", body, {});
    // The bytes after the final delimiter still count as consumed, so stop equals the size
    // although the second message yields no events.
    EXPECT_EQ(o.stop, body.size());
    EXPECT_EQ(o.log, "BHD[1]EZ");
}

TEST(MultiPartParser, NonZeroCallbackReturnStopsAtThatByte)
{
    const std::string body = two_part_body();
    struct Case
    {
        // These numbers hold because the body is fed in one piece: B, F, V, H, D are calls 0 to 4.
        // A cut inside the name would make two F calls and shift the rest.
        int stop_after;  // number of the event that answers non-zero
        size_t stop;
    };
    const Case cases[] = {
        {0, body.find('\n')},             // part begin, at the LF of the delimiter
        {1, body.find(':')},              // header name, at its colon
        {2, body.find('\r', 7)},          // header value, at its CR
        {3, body.find("1\r\n")},          // headers complete, at the first data byte
        {4, body.find("\r\n--XyZ", 20)},  // data, at the CR before the delimiter
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stop_after);
        Outcome o = feed("--XyZ", body, {}, c.stop_after);
        EXPECT_EQ(o.stop, c.stop);
    }
}

TEST(MultiPartParser, HeaderNameLettersAnyCase)
{
    Outcome o = feed("--b", "--b\r\nCoNTent-tYpe:   x y \r\n\r\n\r\n--b--", {});
    // Blanks before the value are dropped but the trailing one is kept, and the name keeps its
    // spelling. The empty content gives no D between H and E.
    EXPECT_EQ(o.log, "BF[CoNTent-tYpe]V[x y ]HEZ");
}

TEST(MultiPartParser, EmptyBoundaryNeverOverruns)
{
    // With an empty boundary a delimiter is CR LF alone; nothing may be read
    // or written past the boundary copy.
    std::string body = "\r\n\r\nab\r\ncd\r\n--";
    Outcome o = feed("", body, {});
    EXPECT_EQ(o.stop, body.size());
    // The first CR LF opens the part and the second ends an empty header block. From "ab" on,
    // everything is data, later CR LFs included, and the part is never closed, hence no E or Z.
    EXPECT_EQ(o.log, "BHD[ab\r\ncd\r\n--]");
}

// ---- MultiPartForm ---------------------------------------------------------

namespace
{

// Each call uses a new form, so nothing carries over between cases. The boundary is given without
// the two hyphens that the body's delimiter lines begin with.
Form parse_form(const std::string& body, const std::string& boundary = "XyZ")
{
    MultiPartForm form;
    form.set_boundary(boundary);
    return form.parse_multipart(body);
}

// Each line in extra_headers must bring its own CR LF, because the "\r\n" added after them is the
// blank line that ends the headers. The closing "--XyZ--" is left to the caller, so parts can be
// chained.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "")
{
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers + "\r\n" +
           content + "\r\n";
}

}  // namespace

TEST(MultiPartForm, CollectsFieldsAndFiles)
{
    struct Case
    {
        const char* what;
        std::string body;
        Form expected;
    };
    const Case cases[] = {
        {"two parts", two_part_body(), {{"a", {"", "1"}}, {"f", {"t.txt", "hello"}}}},
        {"text before the first delimiter", "x" + two_part_body(), {}},
        {"unfinished part dropped",
         part("form-data; name=\"a\"", "1") +
             "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2",
         {{"a", {"", "1"}}}},
        {"blank after the first delimiter", "--XyZ \r\n" + two_part_body().substr(7), {}},
        {"blank after a later delimiter",
         part("form-data; name=\"a\"", "1") + "--XyZ \r\n" +
             "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
         {{"a", {"", "1"}}}},
        {"near miss kept as data",
         part("form-data; name=\"a\"", "x\r\n--XyQ") + "--XyZ--",
         {{"a", {"", "x\r\n--XyQ"}}}},
        {"lone CR kept", part("form-data; name=\"a\"", "x\ry") + "--XyZ--", {{"a", {"", "x\ry"}}}},
        {"later part of the same name wins",
         part("form-data; name=\"a\"", "1") + part("form-data; name=\"a\"", "2") + "--XyZ--",
         {{"a", {"", "2"}}}},
        {"apostrophes", part("form-data; name='x'", "1") + "--XyZ--", {{"x", {"", "1"}}}},
        {"empty name dropped", part("form-data; name=\"\"", "1") + "--XyZ--", {}},
        {"digit in a header name stops",
         part("form-data; name=\"a\"", "1") +
             part("form-data; name=\"b\"", "2", "Content-MD5: x\r\n") + "--XyZ--",
         {{"a", {"", "1"}}}},
        {"header with an empty value",
         "--XyZ\r\nX-Empty:\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
         {{"a", {"", "1"}}}},
        {"file name with a blank",
         part("form-data; name=\"doc\"; filename=\"a b.pdf\"", "%PDF") + "--XyZ--",
         {{"doc", {"a b.pdf", "%PDF"}}}},
        {"filename* replaces the file name with its raw value",
         part("form-data; name=\"doc\"; filename=\"a b.pdf\"; filename*=UTF-8''a%20b.pdf", "x") +
             "--XyZ--",
         {{"doc", {"UTF-8''a%20b.pdf", "x"}}}},
        {"blank before = still names",
         part("form-data; name =\"n\"", "v") + "--XyZ--",
         {{"n", {"", "v"}}}},
        {"header name any case",
         "--XyZ\r\ncontent-disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
         {{"a", {"", "v"}}}},
        {"no Content-Disposition dropped",
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
         {}},
        {"binary content",
         part("form-data; name=\"b\"", std::string("\0\xff\r\x01", 4)) + "--XyZ--",
         {{"b", {"", std::string("\0\xff\r\x01", 4)}}}},
        {"quoted value with = and ;",
         part("form-data; name=\"a\"; filename=\"x=y;z\"", "1") + "--XyZ--",
         {{"a", {"x=y;z", "1"}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_form(c.body), c.expected);
    }
}

TEST(MultiPartForm, FilenameDoesNotLeakIntoNextPart)
{
    // The order matters: the part with a file name comes first, so a name left over from it would
    // show up in "g".
    Form f = parse_form(part("form-data; name=\"f\"; filename=\"t.txt\"", "x") +
                        part("form-data; name=\"g\"", "y") + "--XyZ--");
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(f, (Form{{"f", {"t.txt", "x"}}, {"g", {"", "y"}}}));
}

TEST(MultiPartForm, EmptyBoundaryOrBodyGivesEmptyForm)
{
    EXPECT_TRUE(parse_form("", "XyZ").empty());
    // The bare parser accepts an empty boundary and finds a part; the form must return nothing,
    // even for a body that holds two.
    EXPECT_TRUE(parse_form(two_part_body(), "").empty());
    EXPECT_TRUE(MultiPartForm().parse_multipart(StringPiece()).empty());
}

TEST(MultiPartForm, MoveKeepsBoundaryAndCallbacks)
{
    MultiPartForm a;
    a.set_boundary(std::string("XyZ"));
    MultiPartForm b(std::move(a));
    EXPECT_EQ(b.parse_multipart(two_part_body()).size(), 2u);
    MultiPartForm c;
    // c was never given "XyZ", so finding both parts shows that the boundary came over from b. By
    // now b has already parsed once, so the move starts from a used form.
    c = std::move(b);
    EXPECT_EQ(c.parse_multipart(two_part_body()).size(), 2u);
}

// ---- MultiPartEncoder ------------------------------------------------------

TEST(MultiPartEncoder, StartsWithDefaultBoundaryAndNoContents)
{
    MultiPartEncoder e;
    EXPECT_EQ(e.boundary(), "----WebKitFormBoundary7MA4YWxkTrZu0gW");
    EXPECT_EQ(e.boundary().size(), 37u);
    // Ties the encoder's default to the form's constant, so changing one text without the other
    // fails here.
    EXPECT_EQ(e.boundary(), MultiPartForm::k_default_boundary);
    EXPECT_TRUE(e.params().empty());
    EXPECT_TRUE(e.files().empty());
}

TEST(MultiPartEncoder, KeepsEntriesInOrderWithoutMerging)
{
    MultiPartEncoder e;
    e.add_param("a", "1");
    e.add_param("b", "2");
    e.add_param("a", "3");
    // The path need not lead to a real file: the entry must be listed exactly as given.
    e.add_file("up", "/no/such/file");
    e.add_file("up", "rel/path.txt");
    // Both "a" entries stay, in the order added, unlike in a parsed form, where a later part
    // replaces an earlier one of the same name.
    EXPECT_EQ(e.params(), (MultiPartEncoder::ParamList{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
    EXPECT_EQ(e.files(),
              (MultiPartEncoder::FileList{{"up", "/no/such/file"}, {"up", "rel/path.txt"}}));
}

TEST(MultiPartEncoder, SetBoundaryAcceptsAnyText)
{
    MultiPartEncoder e;
    e.set_boundary("");
    EXPECT_EQ(e.boundary(), "");
    std::string b = "abc";
    // Passes a named string, while the call further down passes a temporary; both must replace the
    // previous boundary completely.
    e.set_boundary(b);
    EXPECT_EQ(e.boundary(), "abc");
    e.set_boundary(std::string("moved"));
    EXPECT_EQ(e.boundary(), "moved");
}

TEST(MultiPartEncoder, CopiesAreIndependent)
{
    MultiPartEncoder e;
    e.add_param("a", "1");
    e.add_file("f", "/tmp/x");
    e.set_boundary("B");
    MultiPartEncoder copy(e);
    // Changes the original after the copy was made, so a copy sharing its list would show two
    // parameters below.
    e.add_param("b", "2");
    EXPECT_EQ(copy.params().size(), 1u);
    EXPECT_EQ(copy.files().size(), 1u);
    EXPECT_EQ(copy.boundary(), "B");
    MultiPartEncoder moved(std::move(copy));
    EXPECT_EQ(moved.params(), (MultiPartEncoder::ParamList{{"a", "1"}}));
    EXPECT_EQ(moved.boundary(), "B");
}

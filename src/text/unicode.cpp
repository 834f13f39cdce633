#include "text/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/panic.h"

namespace kv::text {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale's case map; immutable after creation, so one instance can
// serve every thread.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status) || m == nullptr)
            throw Panic(std::string("ICU case map unavailable: ") + u_errorName(status));
        return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
    }();
    return map.get();
}

// Decodes the code point starting at `i` (advancing `i`); ill-formed input
// gives a negative value and advances past the offending bytes.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, len, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

// The code point ending at `i` (moving `i` to its first byte); a negative
// value when the bytes before `i` are not a well-formed sequence ending
// there, in which case `i` moves back by one byte.
UChar32 previous_code_point(std::string_view s, std::size_t i_end, std::size_t& i) {
    std::size_t start = i_end - 1;
    // At most three continuation bytes (10xxxxxx) precede a lead byte.
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
         ++k)
        --start;
    std::size_t next = start;
    const UChar32 c = next_code_point(s, next);
    if (c >= 0 && next == i_end) {
        i = start;
        return c;
    }
    i = i_end - 1;
    return -1;
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Plain ASCII (most camera names) lower-cases byte by byte to the very
    // text the full mapping gives, without a round trip through ICU.
    if (std::all_of(utf8.begin(), utf8.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 3))
        throw Panic("text too long to lower-case");
    const auto src_len = static_cast<int32_t>(utf8.size());
    // Lower-casing grows UTF-8 text by at most a factor of 3/2 in practice;
    // retry with the exact size ICU reports when the guess was short.
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n =
            ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                 utf8.data(), src_len, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status))
            throw Panic(std::string("ICU lower-casing failed: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw Panic("ICU lower-casing failed: buffer size not stable");
}

bool is_white_space(char32_t c) {
    if (c > 0x10FFFF) return false;
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space_start(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t next = i;
        const UChar32 c = next_code_point(utf8, next);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = next;
    }
    return utf8.substr(i);
}

std::string_view trim_white_space_end(std::string_view utf8) {
    std::size_t end = utf8.size();
    while (end > 0) {
        std::size_t prev = end;
        const UChar32 c = previous_code_point(utf8, end, prev);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return utf8.substr(0, end);
}

std::string_view trim_white_space(std::string_view utf8) {
    return trim_white_space_end(trim_white_space_start(utf8));
}

}  // namespace kv::text

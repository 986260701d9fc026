#pragma once
// UTF-8 text helpers: ASCII letter case, trimming, counting and cutting by Unicode scalar values, control classes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// ASCII letters only, whatever the locale: for names compared as git and file systems compare
// them (section and key names, ".git", "HEAD").
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// `s` with its ASCII letters lower-cased; other bytes as they are.
std::string ascii_lower(std::string_view s);

// U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t c);
// Unicode White_Space.
bool is_whitespace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Whether the text is valid UTF-8.
bool valid_utf8(std::string_view s);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t count_scalars(std::string_view s);
// The first `max` scalar values, never splitting a multi-byte character.
std::string_view cut_scalars(std::string_view s, std::size_t max);
// Whether any control character (as above) occurs.
bool has_control(std::string_view s);
// Bytes to text: each maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes one scalar at s[i]; advances i. Invalid bytes give U+FFFD and advance by their
// maximal invalid prefix.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// Outside text made safe for one line of standard error: control characters escaped ("\n",
// "\u{1b}"), invalid bytes replaced, cut to `max` scalars with "…" when longer.
std::string escape_for_log(std::string_view s, std::size_t max = 512);

// Characters that change how the text around them is shown without showing themselves:
// bidirectional controls, zero-width and other default-ignorable characters, line and paragraph
// separators.
bool is_invisible(char32_t c);

// Outside text as a person is to see it in plain text (a question that grants something), so that
// nothing in it can hide or disguise another part: every control, invisible or direction-changing
// character and every white space but the plain blank is written as an escape ("\n", "\t",
// "\u{202e}"), each invalid byte as "\x{ff}", a run of more than 8 blanks as " [N spaces] ".
// Cut once the shown text would pass `max` scalars, never inside an escape; `cut` counts the
// scalars of `s` left out.
struct Shown {
  std::string text;
  std::size_t cut = 0;
};
Shown escape_for_display(std::string_view s, std::size_t max);

}  // namespace platform::text

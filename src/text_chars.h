// The characters of names and paths as the report shows them: read as UTF-8,
// and told apart by what they do on a screen.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the UTF-8 character that begins the IN_len bytes at IN_bytes (IN_len
// at least 1) into IN_value. Returns its length in bytes, or -1 when those
// bytes begin no character: a byte that leads none, a sequence cut short, a
// longer form than the shortest, a surrogate or a value above U+10FFFF.
int utf8_char(const unsigned char* IN_bytes, std::size_t IN_len, std::uint32_t* IN_value);

// 1 when IN_value is a control character (C0, DEL or C1), which a terminal
// may take for a command, else 0.
int char_is_control(std::uint32_t IN_value);

// 1 when the character IN_value shows as itself, visible on its own, so that
// names that look alike are alike: no control, no combining mark (it joins
// the character before it), no format character or bidirectional control, no
// space but U+0020, no other character that shows nothing. Else 0.
int char_shows_alone(std::uint32_t IN_value);

// 1 when the character IN_value is a bidirectional control, which reorders
// the text around it (a name could then reorder a line), else 0.
int char_reorders(std::uint32_t IN_value);

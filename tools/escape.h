// Making untrusted bytes safe to show.
//
// Messages on a channel come from any process of the user: they may hold
// control bytes, terminal escape sequences, bidirectional overrides or bytes
// that are not UTF-8.  Nothing of that may reach a terminal as it is, and
// nothing may be dropped either, so every such byte is shown as an escape.
#ifndef RAVELIN_TOOLS_ESCAPE_H
#define RAVELIN_TOOLS_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ravelin::tools {

enum class LineBreaks {
  kEscape,  // '\n' and '\t' become "\n" and "\t": one message, one line
  kKeep,    // '\n' and '\t' pass unchanged (multi-line text such as a dump)
};

// Appends `bytes` to *out as text that is safe for a terminal:
//  * printable ASCII passes unchanged, except '\' which becomes "\\";
//  * "\t", "\n", "\r" stand for tab, line feed and carriage return;
//  * every other control byte (0x00-0x1f, 0x7f) becomes "\xHH";
//  * well-formed UTF-8 passes unchanged, except the C1 controls (U+0080 to
//    U+009F, which some terminals obey like ESC sequences), the format
//    characters of Unicode's category Cf (bidirectional marks, embeddings,
//    overrides and isolates, zero-width space and joiners, the byte order
//    mark, tag characters and the like, which are invisible or change how
//    what follows is shown), the other characters that show nothing (the
//    Hangul fillers, the combining grapheme joiner, reserved ignorable code
//    points; not the variation selectors), the non-characters (U+FDD0 to
//    U+FDEF, U+FFFE and U+FFFF of every plane) and the line and paragraph
//    separators (Zl, Zp): their bytes become "\xHH" each;
//  * every byte that is not part of well-formed UTF-8 (stray continuation
//    bytes, truncated or overlong sequences, surrogates, values above
//    U+10FFFF) becomes "\xHH".
// The result is well-formed UTF-8 without any control character, and
// UnescapeText gives back `bytes` exactly.
void AppendEscaped(std::string_view bytes, std::string* out,
                   LineBreaks breaks = LineBreaks::kEscape);
std::string EscapeText(std::string_view bytes, LineBreaks breaks = LineBreaks::kEscape);

// The inverse of EscapeText (either mode): false for text that EscapeText
// cannot produce (a lone '\', an unknown escape, a short "\x").
bool UnescapeText(std::string_view text, std::string* bytes);

// Appends `bytes` as the contents of a JSON string (without the quotes):
// '"' and '\' escaped, control characters, DEL, the C1 controls and the
// characters that EscapeText escapes as "\uXXXX" (a surrogate pair above
// U+FFFF), other well-formed UTF-8
// unchanged, and every byte outside well-formed UTF-8 as U+FFFD ("\ufffd").
// Returns false when such a byte was replaced, so that the caller can add
// the exact bytes (HexString) beside the text.
bool AppendJsonString(std::string_view bytes, std::string* out);

// Whether `bytes` is well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// The columns that `text`, well-formed UTF-8 without control characters
// (what EscapeText gives), takes on a terminal: two for a wide character,
// none for a combining one.
std::size_t DisplayWidth(std::string_view text);

// Two lower-case hex digits per byte, nothing between them.
std::string HexString(std::string_view bytes);

// A classic hex dump: lines of 16 bytes, each "OOOOOOOO  hh hh ... hh  hh ...
// |text|" with the offset in hex and the printable ASCII bytes of the line
// in the text column ('.' for every other byte).  Every line ends in '\n';
// an empty input gives an empty string.
std::string HexDump(std::string_view bytes);

}  // namespace ravelin::tools

#endif

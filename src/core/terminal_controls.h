// Escape sequences and control characters in text bound for a terminal: how long a sequence is,
// and text made safe to print where a model or a command wrote it. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// Length of the escape sequence at the start of `s`, which begins with ESC: CSI sequences up to
// their final byte, string sequences (OSC, DCS, APC, PM, SOS) up to BEL or ST, else ESC and one
// byte. A sequence `s` cuts off takes the rest of `s`; a CSI sequence cut off ends before the next
// character, whose first byte it never takes.
size_t TerminalEscapeLength(std::string_view s);

// Whether `esc`, a whole escape sequence, sets colours or attributes (SGR: "ESC [ ... m").
bool IsSgrSequence(std::string_view esc);

// Text of any number of lines made safe to print: invalid UTF-8 replaced; line feeds, tabs and
// colour and attribute sequences (SGR) kept; every other escape sequence (window titles, the
// clipboard, cursor moves, modes), control character and C1 control removed.
std::string StripTerminalControls(std::string_view s);

// Where an escape sequence that `s` cuts off at its end begins (the rest of it may come with the
// next piece of a stream), or s.size() when `s` ends none.
size_t UnfinishedEscapeStart(std::string_view s);

}  // namespace mivo

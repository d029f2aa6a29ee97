#pragma once

// Rune classes and case mappings of Go's unicode package, with the Unicode version of the Go
// toolchain the reference program is built with (tables generated from it), so that results agree
// with the Go programs whose behaviour we reproduce. Runes outside 0..0x10FFFF belong to no class
// and map to themselves.

namespace zarn::golang {

bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsTitle(char32_t r);
bool IsLetter(char32_t r);
bool IsNumber(char32_t r);  // category N
bool IsDigit(char32_t r);   // category Nd
bool IsPunct(char32_t r);
bool IsSpace(char32_t r);  // unicode.IsSpace: Latin-1 spaces and the White_Space property

// strconv.IsPrint (the same set as unicode.IsPrint): letters, marks, numbers, punctuation,
// symbols and U+0020; not other spaces, controls, format characters, private use, surrogates,
// unassigned code points.
bool IsPrint(char32_t r);
// strconv.IsGraphic (unicode.IsGraphic): IsPrint and the space separators (Zs).
bool IsGraphic(char32_t r);

char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);

}  // namespace zarn::golang

#pragma once

// Go's fmt printing of dynamic values: what templates print, and the print, printf and println
// built-ins.
//
// %v forms: nil "<nil>", bools "true"/"false", integers in decimal, float64 as %g with the
// shortest digits (1e+06, 1.5, 1e-05), strings as they are, lists "[a b c]", maps "map[k:v]"
// with keys sorted as Go's fmt sorts them, objects by Object::Format(). Lists of element type
// uint8 print like Go's []byte.
//
// Sprintf supports the verbs %v %+v %#v %T %t %d %b %o %O %x %X %c %q %U %e %E %f %F %g %G %s %p
// and %%, the flags '+', '-', '#', ' ', '0', widths and precisions (also '*'), and argument
// indexes ([n]). Mistakes print as Go prints them: "%!d(string=x)", "%!v(MISSING)",
// "%!(EXTRA int=3)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)", "%!(BADINDEX)".

#include <span>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace zarn::tmpl {

// fmt.Sprint(v): the %v text of one value.
std::string FormatValue(const value::Value& v);

// fmt.Sprint(args...): operands in %v form, with a space between two operands when neither is a
// string.
std::string Sprint(std::span<const value::Value> args);

// fmt.Sprintln(args...): operands in %v form separated by spaces, then a newline.
std::string Sprintln(std::span<const value::Value> args);

// fmt.Sprintf(format, args...).
std::string Sprintf(std::string_view format, std::span<const value::Value> args);

}  // namespace zarn::tmpl

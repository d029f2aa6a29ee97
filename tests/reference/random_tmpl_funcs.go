package main

// The pools of literals and the function table of the random template generator
// (random_tmpl.go).

// ---- pools -----------------------------------------------------------------------------------

var rtStrings = []string{
	"", "a", "abc", "Hello World", "  padded  ", "hello_world-foo Bar", "héllo wörld", "ÀÉÎ ß",
	"x/y/z", "a,b,c", "a b  c", "line1\nline2", "\ttab", "42", "-7", "3.14", "0x1F", "0755", "1e3",
	"true", "null", "<a href=\"x\">&</a>", "'q'", "\"dq\"", "日本語", "\u00a0nbsp", "CamelCaseString",
	"snake_case_string", "%d", "\\", "a.b.c", "123abc", "b", "c", "name", "items", "m",
}
var rtKeys = []string{"a", "b", "c", "name", "items", "tags", "m", "n", "x", "s", "on", "port", "list", "cfg", "Count"}
var rtOddKeys = []string{"a-b", "1", "with space", ""}
var rtInts = []string{"-3", "-1", "0", "1", "2", "3", "5", "7", "10", "42", "255", "1000000",
	"9223372036854775807", "0x1F", "0o17", "017", "1_000", "'a'", "'\\n'"}
var rtSmallInts = []string{"-2", "-1", "0", "1", "2", "3", "4", "5", "8"}
var rtFloats = []string{"0.5", "2.5", "-1.25", "3.0", "1e3", "1.5e-7", "123456.789", "0.1", "1e21",
	"100.0", ".5", "0x1p4"}
var rtTexts = []string{"x", " ", "\n", "  ", "a b", "-", ":", "\n  ", "é", "<b>", ",", "}", "[", "]", "=", "\t"}
var rtRegexes = []string{"a", "^a", "[a-c]+", `(\w+)@(\w+)`, `\d+`, ".", "a(", "(?i)A", "x*", "", "b$",
	"[[:alpha:]]+", `\s+`, "(a|b)c?", "[^,]+"}
var rtRepl = []string{"$1", "${1}x", "X", "", "$$", "<$0>"}
var rtJSONTexts = []string{`{"a":1}`, `[1,2]`, `"x"`, `1.5`, `null`, `{bad`, `{"a":{"b":[true,null]}}`, `[]`,
	`{}`, `{"big":12345678901234567890}`, `{"s":"\u00e9\n"}`, `[{"k":"v"},3]`, ``}
var rtYAMLTexts = []string{"a: 1", "- x\n- y", "a: [1, 2]\nb: {c: d}", "", "x", "a: b: c", "on: yes",
	"n: 0x1F", "k: ~", "a: &x 1\nb: *x", "- 1\n- two\n- 3.5", "{", "key: 'quoted'", "n: 1e3", "o: 0755",
	"f: .inf", "a:\n  b:\n    - c"}
var rtSemverC = []string{">=1.0.0", "^1.2", "~1.2.3", "<2.0.0", "1.x", "*", "!=1.2.3", ">1.0 <2.0",
	">=1.0, <1.5", "bogus", "=1.2.3", "1.2.3 || 2.x"}
var rtVersions = []string{"1.2.3", "1.5.0", "2.0.0-rc.1", "v1.2", "0.1", "bad", "1.2.3+build"}
var rtPaths = []string{"/a/b/c.txt", "a/b/", "../x/./y", "", ".", "/", "c.tar.gz", "//a//b", "a/../.."}
var rtTypeNames = []string{"string", "int", "int64", "float64", "bool", "[]interface {}",
	"map[string]interface {}", "[]string", "<nil>", "uint8"}
var rtKindNames = []string{"string", "int", "int64", "float64", "bool", "slice", "map", "invalid", "ptr"}
var rtURLs = []string{"https://user:pw@host:8080/p/a?x=1#f", "http://example.com", "not a url", "%zz",
	"/rel/path?q=2", "mailto:a@b.c"}
var rtDateFormats = []string{"2006-01-02", "15:04:05", "Jan 2, 2006 at 3:04pm (MST)",
	"2006-01-02T15:04:05Z07:00", "Mon", "", "06/01/02 .000"}
var rtDateStrings = [][2]string{{"2006-01-02", "2024-02-29"}, {"2006-01-02 15:04", "2023-10-29 02:30"},
	{"2006-01-02", "not a date"}, {"02/01/2006", "31/12/1999"}}
var rtZones = []string{"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo", "Nope/Zone"}
var rtUnixTimes = []string{"0", "1700000000", "-86400", "951782400"}
var rtDurations = []string{`"1h30m"`, `"90s"`, `"-2m"`, `"bad"`, `"0"`, `"1.5h"`, "3600", "59", "-1"}
var rtEmptyOperands = []string{"(list)", "(until 0)", "(dict)", "(rest (list 1))", "(initial (until 1))",
	"(compact (list nil))", `(splitList "," "")`, "$.Values.missing"}
var rtBrokenActions = []string{"{{end}}", "{{else}}", "{{ .Values.a", `{{ "unterminated }}`,
	"{{ $undefined }}", "{{ nosuchfn 1 }}", "{{break}}", "{{continue}}", "{{if}}x{{end}}",
	"{{range}}{{end}}", "{{ 1 | 2 }}", "{{ ( }}", "{{ ) }}", "{{ .Values.a. }}", "{{ $x := }}",
	"{{template}}", `{{define "d"}}`, "{{ /* c */ }}", "{{/* c */ x}}", "{{ .Values | }}",
	"{{ 3 4 }}", "{{ nil }}", `{{ "a" "b" }}`, "{{ printf }}", "{{ len }}", "{{ index }}",
	`{{ with $a, $b := 1 }}{{end}}`, "{{ $ := 1 }}", "{{ .a.b.c.d.e }}", "{{ call .Values }}",
	`{{ template "nosuch" }}`}

// ---- functions -------------------------------------------------------------------------------

// rtFunc is a function of the maps with the kinds of its arguments and result. Argument
// tokens: s string, i int, si small int, n number, b bool, l list, m map, a anything, k map key,
// re regexp, rp replacement, js JSON text, ym YAML text, sv semver constraint, ver version,
// p path, ty type name, kd kind name, url URL, lc a value built from literals only. A trailing
// "..." repeats the last token 0 to 3 times.
type rtFunc struct {
	name string
	args string
	res  rkind
	mode string // "" both, "sprig" or "helm" only
}

var rtFuncs = []rtFunc{
	// Go's builtins
	{"and", "b b...", kBool, ""}, {"or", "b b...", kBool, ""}, {"not", "a", kBool, ""},
	{"len", "l", kInt, ""}, {"len", "s", kInt, ""}, {"len", "m", kInt, ""},
	{"index", "l i", kAny, ""}, {"index", "m k", kAny, ""}, {"index", "a a...", kAny, ""},
	{"slice", "l i...", kList, ""}, {"slice", "s i...", kStr, ""},
	{"eq", "s s...", kBool, ""}, {"eq", "n n...", kBool, ""}, {"eq", "a a", kBool, ""},
	{"ne", "s s", kBool, ""}, {"ne", "n n", kBool, ""}, {"lt", "n n", kBool, ""},
	{"le", "s s", kBool, ""}, {"gt", "i i", kBool, ""}, {"ge", "n n", kBool, ""},
	{"print", "a...", kStr, ""}, {"println", "a...", kStr, ""}, {"html", "a...", kStr, ""},
	{"js", "a...", kStr, ""}, {"urlquery", "a...", kStr, ""},
	// strings
	{"trim", "s", kStr, ""}, {"trimAll", "s s", kStr, ""}, {"trimall", "s s", kStr, ""},
	{"trimPrefix", "s s", kStr, ""}, {"trimSuffix", "s s", kStr, ""}, {"upper", "s", kStr, ""},
	{"lower", "s", kStr, ""}, {"title", "s", kStr, ""}, {"untitle", "s", kStr, ""},
	{"repeat", "si s", kStr, ""}, {"substr", "i i s", kStr, ""}, {"nospace", "s", kStr, ""},
	{"trunc", "i s", kStr, ""}, {"abbrev", "i s", kStr, ""}, {"abbrevboth", "i i s", kStr, ""},
	{"initials", "s", kStr, ""}, {"wrap", "si s", kStr, ""}, {"wrapWith", "si s s", kStr, ""},
	{"contains", "s s", kBool, ""}, {"hasPrefix", "s s", kBool, ""}, {"hasSuffix", "s s", kBool, ""},
	{"quote", "a...", kStr, ""}, {"squote", "a...", kStr, ""}, {"cat", "a...", kStr, ""},
	{"indent", "si s", kStr, ""}, {"nindent", "si s", kStr, ""}, {"replace", "s s s", kStr, ""},
	{"plural", "s s i", kStr, ""}, {"snakecase", "s", kStr, ""}, {"kebabcase", "s", kStr, ""},
	{"swapcase", "s", kStr, ""}, {"toString", "a", kStr, ""}, {"toStrings", "a", kList, ""},
	{"join", "s a", kStr, ""}, {"split", "s s", kMap, ""}, {"splitList", "s s", kList, ""},
	{"splitn", "s i s", kMap, ""}, {"sortAlpha", "a", kList, ""}, {"sha1sum", "s", kStr, ""},
	{"sha256sum", "s", kStr, ""}, {"adler32sum", "s", kStr, ""}, {"b64enc", "s", kStr, ""},
	{"b64dec", "s", kStr, ""}, {"b32enc", "s", kStr, ""}, {"b32dec", "s", kStr, ""},
	{"hello", "", kStr, ""}, {"base", "p", kStr, ""}, {"dir", "p", kStr, ""}, {"clean", "p", kStr, ""},
	{"ext", "p", kStr, ""}, {"isAbs", "p", kBool, ""}, {"osBase", "p", kStr, ""},
	{"osDir", "p", kStr, ""}, {"osClean", "p", kStr, ""}, {"osExt", "p", kStr, ""},
	{"osIsAbs", "p", kBool, ""},
	// conversions and math
	{"atoi", "s", kInt, ""}, {"int", "a", kInt, ""}, {"int64", "a", kNum, ""},
	{"float64", "a", kNum, ""}, {"toDecimal", "a", kNum, ""}, {"seq", "si si...", kStr, ""},
	{"add", "n n...", kNum, ""}, {"add1", "n", kNum, ""}, {"sub", "n n", kNum, ""},
	{"div", "n n", kNum, ""}, {"mod", "n n", kNum, ""}, {"mul", "n n...", kNum, ""},
	{"max", "n n...", kNum, ""}, {"min", "n n...", kNum, ""}, {"biggest", "n n...", kNum, ""},
	{"floor", "n", kNum, ""}, {"ceil", "n", kNum, ""}, {"round", "n i", kNum, ""},
	{"addf", "n n...", kNum, ""}, {"add1f", "n", kNum, ""}, {"subf", "n n...", kNum, ""},
	{"mulf", "n n...", kNum, ""}, {"divf", "n n...", kNum, ""}, {"maxf", "n n...", kNum, ""},
	{"minf", "n n...", kNum, ""}, {"until", "si", kList, ""}, {"untilStep", "si si si", kList, ""},
	// defaults, encodings, reflection
	{"default", "a a", kAny, ""}, {"default", "s s", kStr, ""}, {"default", "l l", kList, ""},
	{"empty", "a", kBool, ""}, {"coalesce", "a a...", kAny, ""}, {"all", "a...", kBool, ""},
	{"any", "a...", kBool, ""}, {"compact", "l", kList, ""}, {"mustCompact", "l", kList, ""},
	{"ternary", "a a b", kAny, ""}, {"ternary", "s s b", kStr, ""}, {"deepCopy", "a", kAny, ""},
	{"mustDeepCopy", "m", kMap, ""}, {"toJson", "a", kStr, ""}, {"toPrettyJson", "a", kStr, "sprig"},
	{"toRawJson", "a", kStr, ""}, {"mustToJson", "a", kStr, "sprig"}, {"mustToRawJson", "a", kStr, ""},
	{"mustToPrettyJson", "a", kStr, ""}, {"fromJson", "js", kAny, "sprig"},
	{"mustFromJson", "js", kAny, ""}, {"typeOf", "a", kStr, ""}, {"typeIs", "ty a", kBool, ""},
	{"typeIsLike", "ty a", kBool, ""}, {"kindOf", "a", kStr, ""}, {"kindIs", "kd a", kBool, ""},
	{"deepEqual", "a a", kBool, ""},
	// lists
	{"list", "a...", kList, ""}, {"tuple", "a...", kList, ""}, {"first", "l", kAny, ""},
	{"mustFirst", "l", kAny, ""}, {"rest", "l", kList, ""}, {"mustRest", "l", kList, ""},
	{"last", "l", kAny, ""}, {"mustLast", "l", kAny, ""}, {"initial", "l", kList, ""},
	{"mustInitial", "l", kList, ""}, {"append", "l a", kList, ""}, {"push", "l a", kList, ""},
	{"mustAppend", "l a", kList, ""}, {"prepend", "l a", kList, ""}, {"mustPrepend", "l a", kList, ""},
	{"concat", "l l...", kList, ""}, {"reverse", "l", kList, ""}, {"mustReverse", "l", kList, ""},
	{"uniq", "l", kList, ""}, {"mustUniq", "l", kList, ""}, {"without", "l a...", kList, ""},
	{"mustWithout", "l a...", kList, ""}, {"has", "a l", kBool, ""}, {"mustHas", "a l", kBool, ""},
	{"slice", "l si...", kList, ""}, {"mustSlice", "l si...", kList, ""}, {"chunk", "si l", kList, ""},
	{"mustChunk", "si l", kList, ""},
	// dicts (dict, set, merge, keys, values and dig have their own generators)
	{"get", "m k", kAny, ""}, {"unset", "m k", kMap, ""}, {"hasKey", "m k", kBool, ""},
	{"pluck", "k m m...", kList, ""}, {"pick", "m k...", kMap, ""}, {"omit", "m k...", kMap, ""},
	// regular expressions, URLs, versions, durations
	{"regexMatch", "re s", kBool, ""}, {"mustRegexMatch", "re s", kBool, ""},
	{"regexFind", "re s", kStr, ""}, {"mustRegexFind", "re s", kStr, ""},
	{"regexFindAll", "re s i", kList, ""}, {"mustRegexFindAll", "re s i", kList, ""},
	{"regexReplaceAll", "re s rp", kStr, ""}, {"mustRegexReplaceAll", "re s rp", kStr, ""},
	{"regexReplaceAllLiteral", "re s rp", kStr, ""}, {"regexSplit", "re s i", kList, ""},
	{"mustRegexSplit", "re s i", kList, ""}, {"regexQuoteMeta", "s", kStr, ""},
	{"urlParse", "url", kMap, ""}, {"urlJoin", "m", kStr, ""}, {"semverCompare", "sv ver", kBool, ""},
	{"duration", "a", kStr, ""},
	// Helm's
	{"toYaml", "a", kStr, "helm"}, {"fromYaml", "ym", kMap, "helm"}, {"fromYamlArray", "ym", kList, "helm"},
	{"fromJson", "js", kMap, "helm"}, {"fromJsonArray", "js", kList, "helm"}, {"toToml", "a", kStr, "helm"},
	{"required", "s a", kAny, "helm"}, {"fail", "s", kStr, ""}, {"lookup", "s s s s", kMap, "helm"},
	{"getHostByName", "s", kStr, "helm"},
}

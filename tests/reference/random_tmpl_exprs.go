package main

// Arguments, calls and pipelines of the random template generator (random_tmpl.go).

import (
	"fmt"
	"strconv"
	"strings"
)

func (g *rtGen) strLit(pool []string) string {
	s := g.pick(pool)
	if g.chance(0.15) && !strings.Contains(s, "`") {
		return "`" + s + "`"
	}
	return strconv.Quote(s)
}

// illKind is the kind an ill-typed argument takes instead of k. Lists and maps are never
// replaced by integers, so that no range runs over one.
func (g *rtGen) illKind(k rkind) rkind {
	switch k {
	case kList, kMap:
		return []rkind{kStr, kBool, kMap, kList}[g.n(4)]
	case kInt:
		return []rkind{kStr, kNum, kBool, kList, kMap}[g.n(5)]
	default:
		return []rkind{kStr, kInt, kNum, kBool, kList, kMap}[g.n(6)]
	}
}

// arg is one argument of kind k (sometimes another kind): an operand, or a call in parentheses.
func (g *rtGen) arg(s *rtScope, k rkind, depth int) string {
	if k != kAny && g.chance(rtIllTyped) {
		if g.chance(0.1) && k != kList && k != kMap {
			return "nil"
		}
		k = g.illKind(k)
	}
	return g.operand(s, k, depth)
}

func (g *rtGen) variable(s *rtScope, k rkind) string {
	var fit []string
	for _, v := range s.vars {
		if v.kind == k || k == kAny || k == kNum && v.kind == kInt {
			fit = append(fit, v.name)
		}
	}
	if len(fit) == 0 {
		return ""
	}
	return fit[g.n(len(fit))]
}

// operand is a value of kind k that can stand as an argument.
func (g *rtGen) operand(s *rtScope, k rkind, depth int) string {
	g.nodes++
	callP := 0.35
	if depth >= rtMaxExprDepth || g.spent() {
		callP = 0
	}
	if g.chance(callP) {
		if g.chance(0.15) {
			return "(" + g.pipeline(s, k, depth+1) + ")"
		}
		if c := g.call(s, k, depth+1); c != "" {
			return "(" + c + ")"
		}
	}
	if g.chance(0.25) {
		if v := g.variable(s, k); v != "" {
			return v
		}
	}
	if g.chance(0.35) && (k != kInt || g.chance(0.3)) {
		if e, _, ok := g.fieldExpr(s, k); ok || e != "" {
			return e
		}
	}
	return g.literal(s, k, depth)
}

func (g *rtGen) literal(s *rtScope, k rkind, depth int) string {
	switch k {
	case kStr:
		if g.chance(0.08) {
			return "$.Release.Name"
		}
		return g.strLit(rtStrings)
	case kInt:
		if g.chance(0.05) {
			return "$.Release.Revision"
		}
		return g.pick(rtInts)
	case kNum:
		if g.chance(0.5) {
			return g.pick(rtFloats)
		}
		return g.pick(rtInts)
	case kBool:
		if g.chance(0.05) {
			return "$.Release.IsInstall"
		}
		return g.pick([]string{"true", "false"})
	case kList:
		if g.chance(0.15) {
			// Empty lists, some of them nil slices in Go (null in JSON).
			return g.pick([]string{"(list)", "(rest (list))", "(initial (list))", "(rest (list 1))",
				"(concat)", "(mustInitial (until 0))", "(compact (list nil))"})
		}
		if depth < rtMaxExprDepth {
			if g.chance(0.5) {
				return "(" + g.listCall(s, depth+1) + ")"
			}
			return "(until " + g.pick([]string{"0", "1", "3", "5"}) + ")"
		}
		return "(list)"
	case kMap:
		if depth < rtMaxExprDepth && g.chance(0.6) {
			return "(" + g.dictCall(s, depth+1, false) + ")"
		}
		if g.chance(0.5) {
			return "$.Values"
		}
		return "(dict)"
	default:
		switch g.n(12) {
		case 0:
			return "nil"
		case 1:
			return "."
		case 2:
			return "$"
		case 3:
			return "$.Bytes"
		case 4:
			return g.literal(s, kList, depth)
		case 5:
			return g.literal(s, kMap, depth)
		case 6:
			if g.chance(0.3) {
				return "2i"
			}
			return g.pick(rtFloats)
		default:
			return g.literal(s, []rkind{kStr, kInt, kNum, kBool}[g.n(4)], depth)
		}
	}
}

func (g *rtGen) listCall(s *rtScope, depth int) string {
	parts := []string{"list"}
	for i := g.n(5); i > 0; i-- {
		parts = append(parts, g.arg(s, kAny, depth))
	}
	return strings.Join(parts, " ")
}

// literalClosed is a value built from literals only: what mutating functions may store. No
// integers: a value of the fixture must never become one, ranges run over them.
func (g *rtGen) literalClosed(depth int) string {
	switch g.n(6) {
	case 0, 1:
		return g.strLit(rtStrings)
	case 2:
		return g.pick(rtFloats)
	case 3:
		return g.pick([]string{"true", "false", "nil"})
	case 4:
		if depth < 2 {
			parts := []string{"(list"}
			for i := g.n(3); i > 0; i-- {
				parts = append(parts, g.literalClosed(depth+1))
			}
			return strings.Join(parts, " ") + ")"
		}
		return "(list)"
	default:
		return g.literalDict(depth)
	}
}

func (g *rtGen) literalDict(depth int) string {
	if depth >= 2 {
		return "(dict)"
	}
	parts := []string{"(dict"}
	for i := g.n(3); i > 0; i-- {
		parts = append(parts, strconv.Quote(g.pick(rtKeys)), g.literalClosed(depth+1))
	}
	return strings.Join(parts, " ") + ")"
}

// dictCall is dict with key/value pairs; odd argument counts and non-string keys now and then.
func (g *rtGen) dictCall(s *rtScope, depth int, literal bool) string {
	parts := []string{"dict"}
	for i := g.n(4); i > 0; i-- {
		key := strconv.Quote(g.pick(rtKeys))
		if g.chance(0.05) {
			key = g.operand(s, kAny, depth)
		}
		val := g.arg(s, kAny, depth)
		if literal {
			val = g.literalClosed(1)
		}
		parts = append(parts, key, val)
	}
	if g.chance(0.05) {
		parts = append(parts, strconv.Quote(g.pick(rtKeys)))
	}
	return strings.Join(parts, " ")
}

// tokenArg is one argument for an argument token of rtFunc.args.
func (g *rtGen) tokenArg(s *rtScope, tok string, depth int) string {
	special := func(pool []string) string {
		if g.chance(rtIllTyped) {
			return g.arg(s, kAny, depth)
		}
		if g.chance(0.2) {
			return g.arg(s, kStr, depth)
		}
		return g.strLit(pool)
	}
	switch tok {
	case "s":
		return g.arg(s, kStr, depth)
	case "i":
		return g.arg(s, kInt, depth)
	case "si":
		// Sizes (until, repeat, seq, indent): ill-typed ones are never integers, which could be
		// huge.
		if g.chance(rtIllTyped) {
			if g.chance(0.3) {
				return g.pick(rtFloats)
			}
			return g.operand(s, []rkind{kStr, kBool, kList, kMap}[g.n(4)], depth)
		}
		if g.chance(0.15) {
			return "(len " + g.operand(s, kStr, depth) + ")"
		}
		return g.pick(rtSmallInts)
	case "n":
		return g.arg(s, kNum, depth)
	case "b":
		return g.arg(s, kBool, depth)
	case "l":
		return g.arg(s, kList, depth)
	case "m":
		return g.arg(s, kMap, depth)
	case "k":
		if g.chance(rtIllTyped) {
			return g.arg(s, kAny, depth)
		}
		return strconv.Quote(g.pick(rtKeys))
	case "re":
		return special(rtRegexes)
	case "rp":
		return special(rtRepl)
	case "js":
		return special(rtJSONTexts)
	case "ym":
		return special(rtYAMLTexts)
	case "sv":
		return special(rtSemverC)
	case "ver":
		return special(rtVersions)
	case "p":
		return special(rtPaths)
	case "ty":
		return special(rtTypeNames)
	case "kd":
		return special(rtKindNames)
	case "url":
		return special(rtURLs)
	case "lc":
		return g.literalClosed(0)
	}
	return g.arg(s, kAny, depth)
}

// call is an unparenthesised function call with a result of kind k; "" when none fits.
func (g *rtGen) call(s *rtScope, k rkind, depth int) string {
	g.nodes++
	// Calls with their own generators.
	switch {
	case k == kStr && g.chance(0.12):
		return g.printfCall(s, depth)
	case k == kStr && g.chance(0.04):
		return g.dateCall(s, depth)
	case k == kStr && g.helm && !g.inTpl && g.chance(0.05):
		return g.tplCall(s, depth)
	case k == kStr && g.helm && s.callable > 0 && g.chance(0.05):
		return fmt.Sprintf("include %q %s", fmt.Sprintf("t%d", g.n(s.callable)), g.templateData(s, depth))
	case k == kMap && g.chance(0.35):
		return g.dictCall(s, depth, false)
	case k == kMap && g.chance(0.2):
		return g.mutateCall(s, depth)
	case k == kList && g.chance(0.2):
		return g.listCall(s, depth)
	case k == kList && g.chance(0.12):
		return g.pick([]string{"keys", "values"}) + " " + g.arg(s, kMap, depth) + " | sortAlpha"
	case k == kAny && g.chance(0.06):
		return g.digCall(s, depth)
	}
	fs := g.byKind[k]
	if k == kAny {
		for _, kk := range []rkind{kStr, kInt, kNum, kBool, kList, kMap} {
			fs = append(fs, g.byKind[kk]...)
		}
	}
	if k == kNum {
		fs = append(append([]rtFunc(nil), fs...), g.byKind[kInt]...)
	}
	if len(fs) == 0 {
		return ""
	}
	f := fs[g.n(len(fs))]
	if f.name == "fail" || f.name == "required" || f.name == "lookup" {
		f = fs[g.n(len(fs))] // they end the execution: less often
	}
	parts := []string{f.name}
	for _, tok := range g.expandArgs(f.args) {
		parts = append(parts, g.tokenArg(s, tok, depth))
	}
	// A missing or an extra argument now and then.
	if g.chance(0.015) && len(parts) > 1 {
		parts = parts[:len(parts)-1]
	} else if g.chance(0.015) {
		parts = append(parts, g.arg(s, kAny, depth))
	}
	return strings.Join(parts, " ")
}

func (g *rtGen) expandArgs(args string) []string {
	toks := strings.Fields(args)
	if len(toks) == 0 {
		return nil
	}
	last := toks[len(toks)-1]
	if strings.HasSuffix(last, "...") {
		last = strings.TrimSuffix(last, "...")
		toks = toks[:len(toks)-1]
		for i := g.n(4); i > 0; i-- {
			toks = append(toks, last)
		}
	}
	return toks
}

// mutateCall is set, unset or one of the merges. What they store is built from literals unless
// the target is a fresh dict, so no value ever holds itself.
func (g *rtGen) mutateCall(s *rtScope, depth int) string {
	switch g.n(4) {
	case 0:
		return "set (" + g.dictCall(s, depth, false) + ") " + strconv.Quote(g.pick(rtKeys)) + " " + g.arg(s, kAny, depth)
	case 1:
		return "set " + g.arg(s, kMap, depth) + " " + g.tokenArg(s, "k", depth) + " " + g.literalClosed(0)
	case 2:
		return "unset " + g.arg(s, kMap, depth) + " " + g.tokenArg(s, "k", depth)
	default:
		name := g.pick([]string{"merge", "mustMerge", "mergeOverwrite", "mustMergeOverwrite"})
		parts := []string{name, g.arg(s, kMap, depth)}
		for i := 1 + g.n(2); i > 0; i-- {
			src := g.literalDict(0)
			if strings.HasPrefix(name, "must") || name == "mergeOverwrite" {
				src = g.flatLiteralDict()
			}
			parts = append(parts, src)
		}
		return strings.Join(parts, " ")
	}
}

// flatLiteralDict has scalar values only: the overwriting merges answer differently between
// the library versions when a map meets a non-map.
func (g *rtGen) flatLiteralDict() string {
	parts := []string{"(dict"}
	for i := g.n(3); i > 0; i-- {
		v := g.literalClosed(0)
		for strings.HasPrefix(v, "(") {
			v = g.literalClosed(0)
		}
		parts = append(parts, strconv.Quote(g.pick(rtKeys)), v)
	}
	return strings.Join(parts, " ") + ")"
}

func (g *rtGen) digCall(s *rtScope, depth int) string {
	parts := []string{"dig"}
	for i := 1 + g.n(3); i > 0; i-- {
		parts = append(parts, g.tokenArg(s, "k", depth))
	}
	parts = append(parts, g.arg(s, kAny, depth), g.arg(s, kMap, depth))
	return strings.Join(parts, " ")
}

// dateCall formats fixed times only: given anything else the date functions use the clock.
func (g *rtGen) dateCall(s *rtScope, depth int) string {
	tm := g.pick(rtUnixTimes)
	if g.chance(0.4) {
		p := rtDateStrings[g.n(len(rtDateStrings))]
		tm = fmt.Sprintf("(toDate %q %q)", p[0], p[1])
	}
	switch g.n(7) {
	case 0:
		return fmt.Sprintf("date %q %s", g.pick(rtDateFormats), tm)
	case 1:
		return fmt.Sprintf("dateInZone %q %s %q", g.pick(rtDateFormats), tm, g.pick(rtZones))
	case 2:
		return "htmlDate " + tm
	case 3:
		return fmt.Sprintf("htmlDateInZone %s %q", tm, g.pick(rtZones))
	case 4:
		p := rtDateStrings[g.n(len(rtDateStrings))]
		return fmt.Sprintf("toDate %q %q | unixEpoch", p[0], p[1])
	case 5:
		return "duration " + g.pick(rtDurations)
	default:
		return "durationRound " + g.pick(rtDurations)
	}
}

// printfCall is printf with a random format: flags, widths, precisions (also from arguments),
// explicit argument indexes, bad verbs, and missing or extra arguments.
func (g *rtGen) printfCall(s *rtScope, depth int) string {
	var format strings.Builder
	var kinds []rkind // of the arguments the format takes
	anyKind := func() rkind { return []rkind{kStr, kInt, kNum, kNum, kBool, kList, kMap, kAny}[g.n(8)] }
	for i := 1 + g.n(3); i > 0; i-- {
		if g.chance(0.3) {
			format.WriteString(g.pick([]string{"", "x", " ", "=", "%%", "[", "]"}))
		}
		format.WriteByte('%')
		for _, f := range []string{"+", "-", "#", "0", " "} {
			if g.chance(0.12) {
				format.WriteString(f)
			}
		}
		if g.chance(0.05) {
			format.WriteString(fmt.Sprintf("[%d]", 1+g.n(3)))
		}
		switch g.n(6) {
		case 0, 1:
			format.WriteString(strconv.Itoa(1 + g.n(8)))
		case 2:
			format.WriteString("*")
			kinds = append(kinds, kInt)
		}
		switch g.n(6) {
		case 0, 1:
			format.WriteString("." + strconv.Itoa(g.n(5)))
		case 2:
			if g.chance(0.5) {
				format.WriteString(".")
			} else {
				format.WriteString(".*")
				kinds = append(kinds, kInt)
			}
		}
		verb := g.pick([]string{"v", "v", "v", "v", "v", "d", "s", "s", "q", "x", "X", "o", "b", "e",
			"E", "f", "F", "g", "G", "c", "U", "t", "T", "z"})
		format.WriteString(verb)
		// Mostly an argument the verb is made for, else anything.
		k := anyKind()
		if g.chance(0.6) {
			switch verb {
			case "d", "o", "b", "c", "U":
				k = kInt
			case "e", "E", "f", "F", "g", "G":
				k = kNum
			case "s", "q", "x", "X":
				k = []rkind{kStr, kStr, kInt, kNum, kList}[g.n(5)]
			case "t":
				k = kBool
			case "v":
				k = []rkind{kNum, kNum, kStr, kInt, kList, kMap}[g.n(6)]
			}
		}
		kinds = append(kinds, k)
	}
	// Missing and extra arguments now and then.
	if g.chance(0.05) && len(kinds) > 0 {
		kinds = kinds[:len(kinds)-1]
	} else if g.chance(0.05) {
		kinds = append(kinds, anyKind())
	}
	parts := []string{"printf", strconv.Quote(format.String())}
	for _, k := range kinds {
		parts = append(parts, g.arg(s, k, depth))
	}
	return strings.Join(parts, " ")
}

// templateData is the argument of a template call: mostly the root data, never an integer
// (the called tree may range over its dot).
func (g *rtGen) templateData(s *rtScope, depth int) string {
	switch g.n(10) {
	case 0, 1:
		if s.dotIsRoot || s.dotKnown {
			return "."
		}
	case 2:
		return g.arg(s, []rkind{kStr, kList, kMap, kBool}[g.n(4)], depth)
	case 3:
		if g.chance(0.3) {
			return "nil" // not a command
		}
	}
	return "$"
}

// tplCall renders a small generated template text with Helm's tpl.
func (g *rtGen) tplCall(s *rtScope, depth int) string {
	inner := g.treeScope(s.callable)
	g.inTpl = true
	text := g.body(inner, rtMaxBodyDepth-1, 1+g.n(2))
	g.inTpl = false
	return "tpl " + strconv.Quote(text) + " " + g.templateData(s, depth)
}

// pipeline is a command followed by up to two piped calls, ending with kind k.
func (g *rtGen) pipeline(s *rtScope, k rkind, depth int) string {
	stages := 0
	if !g.spent() {
		stages = []int{0, 0, 0, 1, 1, 2}[g.n(6)]
	}
	var tail []string
	want := k
	for i := 0; i < stages; i++ {
		f, args, last := g.pipedCall(s, want, depth)
		if f == "" {
			break
		}
		tail = append([]string{strings.TrimSpace(f + " " + args)}, tail...)
		want = last
	}
	head := g.command(s, want, depth)
	if len(tail) == 0 {
		return head
	}
	return head + " | " + strings.Join(tail, " | ")
}

// pipedCall is a call of result kind k whose last argument comes from the pipe; it returns the
// name, the other arguments and the kind the pipe should deliver.
func (g *rtGen) pipedCall(s *rtScope, k rkind, depth int) (string, string, rkind) {
	if k == kStr && g.chance(0.2) {
		return g.pick([]string{"quote", "upper", "toJson", "toJson", "trim", "squote", "b64enc", "title"}), "", kAny
	}
	if k == kStr && g.chance(0.1) {
		return "printf", strconv.Quote(g.pick([]string{"%v", "[%s]", "%q", "%5.1f", "%d", "%x", "%T"})), kAny
	}
	if k == kStr && g.chance(0.1) {
		return g.pick([]string{"indent", "nindent"}), g.pick(rtSmallInts), kStr
	}
	if k == kStr && g.helm && g.chance(0.15) {
		return "toYaml", "", kAny
	}
	if g.chance(0.12) {
		return "default", g.arg(s, k, depth), k
	}
	fs := g.byKind[k]
	if k == kAny {
		fs = append(append([]rtFunc(nil), fs...), g.byKind[kStr]...)
	}
	var fit []rtFunc
	for _, f := range fs {
		// A piped value of any size must not set how much a call makes (until, seq).
		if f.args != "" && !strings.HasSuffix(f.args, "si") && !strings.HasSuffix(f.args, "si...") {
			fit = append(fit, f)
		}
	}
	if len(fit) == 0 {
		return "", "", k
	}
	f := fit[g.n(len(fit))]
	toks := g.expandArgs(f.args)
	if len(toks) == 0 {
		toks = []string{strings.TrimSuffix(f.args[strings.LastIndex(f.args, " ")+1:], "...")}
	}
	var args []string
	for _, tok := range toks[:len(toks)-1] {
		args = append(args, g.tokenArg(s, tok, depth+1))
	}
	return f.name, strings.Join(args, " "), tokenKind(toks[len(toks)-1])
}

func tokenKind(tok string) rkind {
	switch tok {
	case "i", "si":
		return kInt
	case "n":
		return kNum
	case "b":
		return kBool
	case "l":
		return kList
	case "m":
		return kMap
	case "a", "lc":
		return kAny
	}
	return kStr
}

// command is the first command of a pipeline: a call or an operand.
func (g *rtGen) command(s *rtScope, k rkind, depth int) string {
	if depth < rtMaxExprDepth && !g.spent() && g.chance(0.55) {
		if c := g.call(s, k, depth); c != "" {
			return c
		}
	}
	if g.chance(0.04) {
		// A field of a parenthesised value.
		return "(" + g.dictCall(s, depth+1, false) + ")." + g.pick(rtKeys)
	}
	op := g.operand(s, k, depth)
	if op == "nil" && g.chance(0.8) {
		op = g.operand(s, k, depth) // nil is not a command: now and then only
	}
	return op
}

// rangeOperand is what a range runs over: a list or a map, sometimes nil or a value that
// cannot be iterated. Returns the fixture value when the operand is a fixture path.
func (g *rtGen) rangeOperand(s *rtScope, depth int) (string, interface{}, bool) {
	switch g.n(12) {
	case 0, 1, 2, 3:
		k := kList
		if g.chance(0.4) {
			k = kMap
		}
		if e, v, ok := g.fieldExpr(s, k); ok {
			return e, v, true
		}
	case 4:
		return g.pick([]string{"$.Values.missing", `"abc"`, "true", "2.5", "$.Values.a.b.c"}), nil, false
	case 10, 11:
		return g.pick(rtEmptyOperands), nil, false
	case 5:
		if v := g.variable(s, kList); v != "" {
			return v, nil, false
		}
		if v := g.variable(s, kMap); v != "" {
			return v, nil, false
		}
	}
	k := kList
	if g.chance(0.3) {
		k = kMap
	}
	if g.chance(0.4) {
		if c := g.call(s, k, depth); c != "" {
			return c, nil, false
		}
	}
	return g.literal(s, k, depth), nil, false
}

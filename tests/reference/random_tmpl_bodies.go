package main

// Text, actions and control structures of the random template generator (random_tmpl.go).

import (
	"fmt"
	"strings"
)

func (g *rtGen) open() string {
	switch g.n(5) {
	case 0:
		return "{{- "
	case 1:
		return "{{ "
	}
	return "{{"
}

func (g *rtGen) close() string {
	switch g.n(5) {
	case 0:
		return " -}}"
	case 1:
		return " }}"
	}
	return "}}"
}

func (g *rtGen) action(inner string) string { return g.open() + inner + g.close() }

func (g *rtGen) newVar(prefix string) string {
	g.varSeq++
	return fmt.Sprintf("$%s%d", prefix, g.varSeq)
}

// body is a list of up to n items in scope s at nesting depth.
func (g *rtGen) body(s *rtScope, depth, n int) string {
	var b strings.Builder
	for i := 0; i < n; i++ {
		b.WriteString(g.item(s, depth))
	}
	return b.String()
}

func (g *rtGen) item(s *rtScope, depth int) string {
	g.nodes++
	if g.spent() {
		if g.chance(0.5) {
			return g.pick(rtTexts)
		}
		return g.action(g.command(s, kAny, rtMaxExprDepth))
	}
	control := depth < rtMaxBodyDepth
	// Weighted choice among the items that fit here.
	type option struct {
		weight int
		make   func() string
	}
	options := []option{
		{4, func() string { return g.pick(rtTexts) }},
		{4, func() string { return g.action(g.pipeline(s, kAny, 0)) }},
		{2, func() string { return g.declare(s) }},
		{1, func() string { return g.assign(s) }},
		{1, g.comment},
	}
	if s.rangeDepth > 0 {
		options = append(options, option{2, func() string { return g.loopControl(s) }})
	}
	if s.callable > 0 {
		options = append(options, option{2, func() string { return g.templateCall(s) }})
	}
	if control {
		options = append(options, option{3, func() string { return g.ifOrWith(s, depth) }},
			option{3, func() string { return g.rangeItem(s, depth) }})
		if !g.inTpl {
			options = append(options, option{1, func() string { return g.block(s, depth) }})
		}
	}
	total := 0
	for _, o := range options {
		total += o.weight
	}
	c := g.n(total)
	for _, o := range options {
		if c < o.weight {
			return o.make()
		}
		c -= o.weight
	}
	panic("unreachable")
}

func (g *rtGen) declare(s *rtScope) string {
	k := []rkind{kStr, kInt, kNum, kBool, kList, kMap, kAny}[g.n(7)]
	name := g.newVar("v")
	if g.chance(0.1) && len(s.vars) > 1 {
		name = s.vars[1+g.n(len(s.vars)-1)].name // declared again
	}
	text := g.action(name + " := " + g.pipeline(s, k, 0))
	s.vars = append(s.vars, rtVar{name, k})
	return text
}

// assign gives a variable in scope a new value of its kind ($ cannot be assigned).
func (g *rtGen) assign(s *rtScope) string {
	if len(s.vars) == 1 {
		return g.action(g.pick([]string{"$", "$.Values"}))
	}
	v := s.vars[1+g.n(len(s.vars)-1)]
	return g.action(v.name + " = " + g.pipeline(s, v.kind, 0))
}

// templateCall runs a define: with template, or in helm mode now and then with include.
func (g *rtGen) templateCall(s *rtScope) string {
	name := fmt.Sprintf("t%d", g.n(s.callable))
	if g.chance(0.05) {
		name = "nosuch"
	}
	switch {
	case g.helm && g.chance(0.4):
		pipe := fmt.Sprintf("include %q %s", name, g.templateData(s, 0))
		if g.chance(0.5) {
			pipe += " | " + g.pick([]string{"indent 2", "nindent 4", "trim", "upper", "quote", "fromYaml", "len"})
		}
		return g.action(pipe)
	case g.chance(0.2):
		return g.action(fmt.Sprintf("template %q", name))
	}
	return g.action(fmt.Sprintf("template %q %s", name, g.templateData(s, 0)))
}

func (g *rtGen) comment() string {
	text := g.pick([]string{"/* c */", "/*\nmulti\nline */", "/**/", "/* {{ x }} */"})
	switch g.n(3) {
	case 0:
		return "{{- " + text + " -}}"
	case 1:
		return "{{- " + text + "}}"
	}
	return "{{" + text + "}}"
}

// loopControl is break or continue, often under an if.
func (g *rtGen) loopControl(s *rtScope) string {
	word := g.pick([]string{"break", "continue"})
	if g.chance(0.6) {
		return g.action("if "+g.pipeline(s, kBool, 1)) + g.action(word) + g.action("end")
	}
	return g.action(word)
}

// scoped runs fn and forgets the variables declared meanwhile, as {{end}} does.
func (g *rtGen) scoped(s *rtScope, fn func()) {
	n := len(s.vars)
	fn()
	s.vars = s.vars[:n]
}

// withDot runs fn with dot set to another value (the fixture value when known).
func (g *rtGen) withDot(s *rtScope, node interface{}, known bool, fn func()) {
	isRoot, dotNode, dotKnown := s.dotIsRoot, s.dotNode, s.dotKnown
	s.dotIsRoot, s.dotNode, s.dotKnown = false, node, known
	fn()
	s.dotIsRoot, s.dotNode, s.dotKnown = isRoot, dotNode, dotKnown
}

func (g *rtGen) ifOrWith(s *rtScope, depth int) string {
	var b strings.Builder
	g.scoped(s, func() {
		isWith := g.chance(0.35)
		head := "if "
		if isWith {
			head = "with "
		}
		k := []rkind{kBool, kBool, kAny, kStr, kMap, kList, kNum}[g.n(7)]
		var node interface{}
		known := false
		var pipe string
		if isWith && g.chance(0.4) {
			if e, v, ok := g.fieldExpr(s, kAny); ok {
				pipe, node, known = e, v, true
				k = kindOfValue(v)
			}
		}
		if pipe == "" {
			pipe = g.pipeline(s, k, 0)
		}
		if g.chance(0.2) {
			name := g.newVar("w")
			pipe = name + " := " + pipe
			s.vars = append(s.vars, rtVar{name, k})
		}
		b.WriteString(g.action(head + pipe))
		n := 1 + g.n(3)
		if isWith {
			g.withDot(s, node, known, func() { b.WriteString(g.body(s, depth+1, n)) })
		} else {
			b.WriteString(g.body(s, depth+1, n))
		}
		if !isWith {
			for i := g.n(3) - 1; i > 0; i-- {
				b.WriteString(g.action("else if " + g.pipeline(s, kBool, 0)))
				b.WriteString(g.body(s, depth+1, 1+g.n(2)))
			}
		}
		if g.chance(0.5) {
			b.WriteString(g.action("else"))
			b.WriteString(g.body(s, depth+1, 1+g.n(2)))
		}
		b.WriteString(g.action("end"))
	})
	return b.String()
}

func (g *rtGen) rangeItem(s *rtScope, depth int) string {
	var b strings.Builder
	g.scoped(s, func() {
		withElse := g.chance(0.4)
		// A break or continue in the else branch of a range inside another range belongs to
		// the outer one: mostly over nothing, so that the branch runs.
		elseControl := withElse && s.rangeDepth > 0 && g.chance(0.5)
		operand, node, known := g.rangeOperand(s, 0)
		if elseControl && g.chance(0.7) {
			operand, node, known = g.pick(rtEmptyOperands), nil, false
		}
		var elem interface{}
		elemKnown := false
		if known {
			// Dot runs over the elements; field paths are taken from the first one.
			switch v := node.(type) {
			case []interface{}:
				if len(v) > 0 {
					elem, elemKnown = v[0], true
				}
			case map[string]interface{}:
				for _, p := range sortedKeys(v) {
					elem, elemKnown = v[p], true
					break
				}
			}
		}
		decl := ""
		switch g.n(4) {
		case 1:
			e := g.newVar("e")
			decl = e + " := "
			s.vars = append(s.vars, rtVar{e, kAny})
		case 2, 3:
			i, e := g.newVar("i"), g.newVar("e")
			decl = i + ", " + e + " := "
			s.vars = append(s.vars, rtVar{i, kStr}, rtVar{e, kAny})
			if _, isList := node.([]interface{}); isList || !known {
				s.vars[len(s.vars)-2].kind = kAny
			}
		}
		if g.chance(0.15) && !strings.Contains(operand, "|") && !strings.HasPrefix(operand, "(") {
			// A pipe into the range operand.
			operand = operand + " | " + g.pick([]string{"compact", "reverse", "uniq", "sortAlpha", "default (list)", "rest", "initial"})
			elemKnown = false
		}
		b.WriteString(g.action("range " + decl + operand))
		s.rangeDepth++
		g.withDot(s, elem, elemKnown, func() { b.WriteString(g.body(s, depth+1, 1+g.n(3))) })
		s.rangeDepth--
		if withElse {
			b.WriteString(g.action("else"))
			b.WriteString(g.body(s, depth+1, 1+g.n(2)))
			if elseControl {
				b.WriteString(g.loopControl(s))
			}
		}
		b.WriteString(g.action("end"))
	})
	return b.String()
}

// treeScope is the scope of a define or block body: only $, dot taken to be the root data.
func (g *rtGen) treeScope(callable int) *rtScope {
	return &rtScope{vars: []rtVar{{"$", kMap}}, dotIsRoot: true, callable: callable}
}

func (g *rtGen) block(s *rtScope, depth int) string {
	name := fmt.Sprintf("b%d", g.blocks)
	g.blocks++
	inner := g.treeScope(s.callable)
	body := g.body(inner, depth+1, 1+g.n(2))
	return g.action(fmt.Sprintf("block %q %s", name, g.templateData(s, 0))) + body + g.action("end")
}

// defineText is {{define "tN"}}...{{end}}; tN calls only t0..t(N-1).
func (g *rtGen) defineText() string {
	idx := g.defines
	g.defines++
	name := fmt.Sprintf("t%d", idx)
	callable := idx
	if idx > 0 && g.chance(0.03) {
		name = fmt.Sprintf("t%d", idx-1) // defined twice
		callable = idx - 1
	}
	inner := g.treeScope(callable)
	body := g.body(inner, 1, 1+g.n(3))
	return g.action(fmt.Sprintf("define %q", name)) + body + g.action("end")
}

// template is one whole template text.
func (g *rtGen) template() string {
	var defs []string
	for i := []int{0, 0, 0, 1, 1, 2, 3}[g.n(7)]; i > 0; i-- {
		defs = append(defs, g.defineText())
	}
	// Blocks are named after the defines, so their bodies call only defines.
	main := g.treeScope(g.defines)
	items := []string{}
	for i := 2 + g.n(4); i > 0; i-- {
		items = append(items, g.item(main, 0))
	}
	for _, d := range defs {
		at := g.n(len(items) + 1)
		items = append(items[:at], append([]string{d}, items[at:]...)...)
	}
	if g.chance(rtBrokenChance) {
		at := g.n(len(items) + 1)
		items = append(items[:at], append([]string{g.pick(rtBrokenActions)}, items[at:]...)...)
	}
	return strings.Join(items, "")
}

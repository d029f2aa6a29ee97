package main

// random-tmpl-cases SEED COUNT writes COUNT small random templates, in the case format of
// sprig.go, for the differential test of the template engine against Go. The same seed gives the
// same cases. Each case has its own small random .Values (nested maps, lists, strings, numbers,
// booleans, null) and runs either with Sprig's functions ("sprig" mode) or with Helm's functions
// and engine conventions ("helm" mode).
//
// The templates mix text, trim markers, comments, variables (declared, assigned, used out of
// their scope), pipelines, parenthesised arguments, if/else if/else, with/else, range over lists
// and maps with one or two variables and else, break and continue, define/template/block (and
// include and tpl in helm mode), and the deterministic functions with well-typed and ill-typed
// arguments; a few carry a broken action, for parse errors.
//
// Left out on purpose: functions whose answer depends on chance, the clock, the environment or
// the network (and date functions given anything but a fixed time); camelcase and
// mergeOverwrite with nested maps, whose answers changed with the library versions Helm ships;
// values that contain themselves (mutating functions only receive values built from literals,
// unless their target is a fresh dict); templates that call each other in a cycle; range over
// an integer, which the Go release the reference is built with does not have. A candidate whose
// output exceeds a few kilobytes, or on which Go panics, is replaced by the next one.

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"math/rand"
	"os"
	"sort"
	"strconv"
	"strings"
)

type rkind int

const (
	kStr rkind = iota
	kInt       // a Go int (literals, len, int, atoi)
	kNum       // any number: int, int64, float64
	kBool
	kList
	kMap
	kAny
)

// Bounds of one template.
const (
	rtMaxBodyDepth = 3    // nested control structures
	rtMaxExprDepth = 3    // nested calls in one argument
	rtMaxNodes     = 28   // actions, texts and calls generated
	rtMaxTextLen   = 500  // characters of template text
	rtMaxOutput    = 3000 // bytes of output or error text; longer candidates are replaced
	rtIllTyped     = 0.05 // chance that an argument has another kind than the one wanted
	rtBrokenChance = 0.04 // chance that a case carries a broken action
)

// ---- generator state -------------------------------------------------------------------------

type rtVar struct {
	name string
	kind rkind
}

// rtScope is what one template tree (the main one, a define or a block body) sees.
type rtScope struct {
	vars       []rtVar
	rangeDepth int
	dotIsRoot  bool        // dot is the data the tree was called with
	dotNode    interface{} // otherwise the fixture value dot holds, when known
	dotKnown   bool
	callable   int // defines t0..t(callable-1) may be called from here
}

type rtGen struct {
	r       *rand.Rand
	helm    bool
	values  map[string]interface{}
	nodes   int
	varSeq  int
	defines int // defines t0.. generated so far
	blocks  int
	byKind  map[rkind][]rtFunc
	inTpl   bool // generating the text of a tpl call
}

func newRtGen(r *rand.Rand, helm bool) *rtGen {
	g := &rtGen{r: r, helm: helm, byKind: map[rkind][]rtFunc{}}
	for _, f := range rtFuncs {
		if f.mode == "helm" && !helm || f.mode == "sprig" && helm {
			continue
		}
		g.byKind[f.res] = append(g.byKind[f.res], f)
	}
	return g
}

func (g *rtGen) chance(p float64) bool { return g.r.Float64() < p }
func (g *rtGen) n(k int) int           { return g.r.Intn(k) }
func (g *rtGen) pick(xs []string) string {
	return xs[g.r.Intn(len(xs))]
}
func (g *rtGen) spent() bool { return g.nodes >= rtMaxNodes }

// ---- fixture ---------------------------------------------------------------------------------

func (g *rtGen) fixValue(depth int) interface{} {
	c := g.n(10)
	if depth >= 2 {
		c = g.n(6) // leaves only
	}
	switch c {
	case 0, 1:
		return g.pick(rtStrings)
	case 2:
		return float64(g.n(12) - 3)
	case 3:
		f, _ := strconv.ParseFloat(g.pick([]string{"2.5", "-0.5", "1e6", "0.1", "3.0", "1e21", "1.5e-7"}), 64)
		return f
	case 4:
		return g.chance(0.5)
	case 5:
		return nil
	case 6, 8:
		l := []interface{}{}
		for i := g.n(4); i > 0; i-- {
			l = append(l, g.fixValue(depth+1))
		}
		return l
	default:
		return g.fixMap(depth+1, 0, 3)
	}
}

func (g *rtGen) fixMap(depth, min, max int) map[string]interface{} {
	m := map[string]interface{}{}
	for i := min + g.n(max-min+1); i > 0; i-- {
		k := g.pick(rtKeys)
		if g.chance(0.05) {
			k = g.pick(rtOddKeys)
		}
		m[k] = g.fixValue(depth)
	}
	return m
}

func (g *rtGen) newValues() map[string]interface{} {
	m := g.fixMap(1, 2, 4)
	// At least one list and one map to range over.
	l := []interface{}{}
	for i := 1 + g.n(4); i > 0; i-- {
		l = append(l, g.fixValue(2))
	}
	m[g.pick([]string{"list", "items", "tags"})] = l
	m[g.pick([]string{"m", "cfg", "a"})] = g.fixMap(2, 1, 3)
	return m
}

func kindOfValue(v interface{}) rkind {
	switch v.(type) {
	case string:
		return kStr
	case float64:
		return kNum
	case bool:
		return kBool
	case []interface{}:
		return kList
	case map[string]interface{}:
		return kMap
	}
	return kAny
}

func isIdent(s string) bool {
	if s == "" {
		return false
	}
	for i, c := range s {
		if !(c == '_' || c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || i > 0 && c >= '0' && c <= '9') {
			return false
		}
	}
	return true
}

type rtPath struct {
	keys  []string
	value interface{}
}

// fixPaths lists the paths through maps below v, v itself first.
func fixPaths(v interface{}, prefix []string, out *[]rtPath) {
	*out = append(*out, rtPath{append([]string(nil), prefix...), v})
	m, ok := v.(map[string]interface{})
	if !ok {
		return
	}
	for _, k := range sortedKeys(m) {
		fixPaths(m[k], append(prefix, k), out)
	}
}

func sortedKeys(m map[string]interface{}) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// pathExpr spells base.k1.k2... with index for keys that are not identifiers.
func pathExpr(base string, keys []string) string {
	expr := base
	for i, k := range keys {
		if !isIdent(k) {
			args := []string{}
			for _, k2 := range keys[i:] {
				args = append(args, strconv.Quote(k2))
			}
			return "(index " + expr + " " + strings.Join(args, " ") + ")"
		}
		if expr == "." {
			expr = ""
		}
		expr += "." + k
	}
	return expr
}

// fieldExpr is a field chain from dot or $ with a value of kind k, when the fixture has one; it
// returns the value too. A missing key or a key below a non-map comes up now and then.
func (g *rtGen) fieldExpr(s *rtScope, k rkind) (string, interface{}, bool) {
	type root struct {
		base string
		v    interface{}
	}
	roots := []root{{"$.Values", g.values}}
	if s.dotIsRoot {
		roots = append(roots, root{".Values", g.values}, root{".Values", g.values})
	} else if s.dotKnown {
		roots = append(roots, root{".", s.dotNode}, root{".", s.dotNode})
	}
	rt := roots[g.n(len(roots))]
	var paths []rtPath
	fixPaths(rt.v, nil, &paths)
	if k == kInt {
		k = kNum // numbers of the values are float64: ill-typed where an int is expected
	}
	var fit []rtPath
	for _, p := range paths {
		if k == kAny || kindOfValue(p.value) == k {
			fit = append(fit, p)
		}
	}
	if len(fit) == 0 || g.chance(0.05) {
		if k == kList || k == kMap || len(paths) == 0 || len(fit) == 0 && g.chance(0.7) {
			return "", nil, false
		}
		// A key that is not there, mostly in a map, or one below a leaf.
		var maps []rtPath
		for _, p := range paths {
			if kindOfValue(p.value) == kMap {
				maps = append(maps, p)
			}
		}
		p := paths[g.n(len(paths))]
		if len(maps) > 0 && g.chance(0.7) {
			p = maps[g.n(len(maps))]
		}
		return pathExpr(rt.base, append(p.keys, g.pick(rtKeys))), nil, false
	}
	p := fit[g.n(len(fit))]
	if len(p.keys) == 0 && rt.base == "." {
		return ".", p.value, true
	}
	if len(p.keys) == 0 && rt.base == ".Values" && g.chance(0.5) {
		return "$.Values", p.value, true
	}
	return pathExpr(rt.base, p.keys), p.value, true
}

// ---- cases -----------------------------------------------------------------------------------

func writeCaseValue(w *bufio.Writer, key, val string) {
	if val == "" || strings.ContainsAny(val, "\n\r") || strings.HasPrefix(val, `"`) ||
		strings.HasPrefix(val, " ") || strings.HasSuffix(val, " ") || strings.HasSuffix(val, "\t") ||
		!utf8Valid(val) {
		b, _ := json.Marshal(val)
		fmt.Fprintf(w, "%s: %s\n", key, b)
		return
	}
	fmt.Fprintf(w, "%s: %s\n", key, val)
}

func utf8Valid(s string) bool { return strings.ToValidUTF8(s, "\ufffd") == s }

func init() {
	register("random-tmpl-cases", func(args []string) error {
		if len(args) != 2 {
			return errors.New("usage: random-tmpl-cases SEED COUNT")
		}
		seed, err1 := strconv.ParseInt(args[0], 10, 64)
		count, err2 := strconv.Atoi(args[1])
		if err1 != nil || err2 != nil || count < 0 {
			return errors.New("usage: random-tmpl-cases SEED COUNT")
		}
		r := rand.New(rand.NewSource(seed))
		w := bufio.NewWriter(os.Stdout)
		defer w.Flush()
		fmt.Fprintf(w, "# Random templates made by the Go reference program (tests/reference/random_tmpl.go):\n"+
			"# random-tmpl-cases %d %d. Format: see tests/reference/sprig.go. Regenerate with\n"+
			"# tests/reference/regen-random.sh.\n\n", seed, count)
		rejected := map[string]int{}
		for i := 0; i < count; {
			helm := r.Intn(2) == 0
			g := newRtGen(r, helm)
			g.values = g.newValues()
			text := g.template()
			vals, _ := json.Marshal(g.values)
			c := sprigCase{Name: fmt.Sprintf("random-%04d", i), Mode: "sprig", Tmpl: text,
				Values: string(vals), HasValues: true}
			if helm {
				c.Mode = "helm"
			}
			if len(text) > rtMaxTextLen {
				rejected["long template"]++
				continue
			}
			out, err := runSprigCase(c)
			if err != nil && strings.HasPrefix(err.Error(), "panic: ") {
				rejected["Go panicked"]++
				continue
			}
			if len(out) > rtMaxOutput || err != nil && len(err.Error()) > rtMaxOutput {
				rejected["long output"]++
				continue
			}
			fmt.Fprintf(w, "name: %s\nmode: %s\n", c.Name, c.Mode)
			writeCaseValue(w, "tmpl", c.Tmpl)
			writeCaseValue(w, "values", c.Values)
			w.WriteString("\n")
			i++
		}
		for _, why := range sortedCounts(rejected) {
			fmt.Fprintf(os.Stderr, "replaced %d candidates: %s\n", rejected[why], why)
		}
		return nil
	})
}

func sortedCounts(m map[string]int) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

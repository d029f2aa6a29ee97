package main

// Semantic versions and constraints as github.com/Masterminds/semver/v3 answers them: parsing,
// printing, precedence, constraint parsing and checking.
//
// The inputs live in tables (one JSON string per line) that semver-tables writes; the other
// commands read them and print one JSON object per line.

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"strings"

	"github.com/Masterminds/semver/v3"
)

// semverVersionInputs: lenient and strict parsing, printing and the Inc* methods.
func semverVersionInputs() []string {
	return []string{
		// plain and partial versions, the "v" prefix
		"1.2.3", "v1.2.3", "1.2", "v1.2", "1", "v1", "0", "0.0.0", "0.0.1", "0.1.0", "0.9.0",
		"1.0.0", "1.1.0", "1.2.0", "1.2.4", "1.3.0", "1.4.5", "1.9.9", "2.0.0", "2.1.0", "10.0.0",
		"v0.0.0",
		// pre-releases and metadata
		"1.5.0-beta", "2.0.0-0", "2.0.0-rc.1", "1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-alpha.2",
		"1.2.3-alpha.10", "1.2.3-alpha.beta", "1.2.3-beta", "1.2.3-beta.2", "1.2.3-beta.11",
		"1.2.3-rc.1", "1.2.3-0", "1.2.3-1", "1.2.3-a-b", "1.2.3--", "1.2.3-x.7.z.92",
		"1.2.3-alpha.1.1", "1.2.3-1.alpha", "1.2.3-A", "1.2.3-a", "1.2.3-0a",
		"1.2.3+build", "1.2.3-beta.1+build", "1.2.3+build.5", "1.4.0+build.5", "1.2.3+001",
		"1.2.3+exp.sha.5114f85", "1.2.3-alpha+001", "1.2+meta", "1-beta", "v1.2-rc.1+b",
		"1.2.3+a-b", "1.2.3-a+b-c",
		// leading zeros
		"01.2.3", "1.02.3", "1.2.03", "00", "v01", "1.2.3-01", "1.2.3-alpha.01", "1.2.3+01",
		"1.2.3-00a",
		// 64-bit limits
		"18446744073709551615.18446744073709551615.18446744073709551615",
		"18446744073709551616.0.0", "1.18446744073709551616", "1.2.18446744073709551616",
		"1.2.3-99999999999999999999", "1.2.3-18446744073709551615", "1.2.3-18446744073709551616",
		// not versions
		"", " ", " 1.2.3", "1.2.3 ", "1.2.3.4", "V1.2.3", "vv1", "v", "1.", "1.2.", ".1", "a.b.c",
		"1.2.3-", "1.2.3+", "1.2.3-+", "1.2.3-alpha..1", "1.2.3-alpha.", "1.2.3+build..1",
		"1.2.3_beta", "1.x", "*", "1.2.3-\u03b2", "1.2.3\n", "-1.2.3", "+1.2.3", "1.2.3-alpha_1",
		"1.2.3-a+b+c", "1..2", "1.2.3-a..b", "1.2.3+", "1,2,3", "1.2.3 - 1.4", ">=1.2.3",
	}
}

// semverCheckVersions are checked against every valid constraint.
func semverCheckVersions() []string {
	return []string{
		"0", "0.0.0", "0.0.1", "0.0.2", "0.1.0", "0.1.5", "0.9.0", "1.0.0", "1.0.0-rc.1", "1.1.0",
		"1.2.0", "1.2.3", "v1.2.3", "1.2.3-alpha", "1.2.3-beta", "1.2.3-beta.2", "1.2.3+build",
		"1.2.4", "1.3.0", "1.4.5", "1.4.6", "1.5.0-beta", "1.9.9", "2.0.0", "2.0.0-0",
		"2.0.0-rc.1", "2.5.0", "3.0.0", "10.0.0", "11.1.0", "12.0.0",
	}
}

// semverConstraintInputs: a hand-picked list of forms and traps, then every operator with a
// set of operands.
func semverConstraintInputs() []string {
	in := []string{
		// the empty text, separators alone
		"", " ", "||", "|", "1 ||", "|| 1", ",", "1,", ",1",
		// bare versions and wildcards
		"1.2.3", "v1.2.3", "=v1.2.3", "1.2", "1", "1.x", "1.X", "1.*", "1.2.x", "1.2.*", "*", "x",
		"X", "x.x.x", "1.x.3", "*.2", "1.x.x", "01.2.3", "1.02", "1.2.3+build", "1.x+build",
		"1.2.x-beta", "1.x-beta",
		// operators and their spellings
		"=1.2.3", "= 1.2.3", "=>1.0", "=<1.2", "~>1.2", ">= v1.0", "==1.2.3", "=!1", "<>1", "~=1",
		">==1", "! =1", "!=1.2.3", "!=1.x", "!=1.2.x", "!=*", "!=1", "!=1.2", "!=1.2.3-beta",
		"!=1.2.x-beta", "!=0.x",
		// wildcard comparisons
		">*", "<*", "<=*", ">=*", ">1.x", ">1.2.x", "<1.x", "<=1.x", "<=1.2.x", ">=1.x", ">11",
		">1.2", "~1.x", "^1.x", "^0.x", "^0.0.x", "^0.x.x", "~1.2.x", "~*", "~x", "^*", "^x",
		"~0", "~0.0", "~0.0.0", "^0", "^0.0", "^0.0.1", "^0.0.3", "^0.2", "^0.2.3", "~1",
		// pre-release comparisons
		">=1.2.3-0", ">=1.2.3-alpha", "<2.0.0-0", "~1.2.3-beta", "^1.2.3-alpha.1", "1.2.3-beta",
		">0.0.0-0", ">=1.0.0-0 <2.0.0-0", ">=1.2.3-beta.1", "<=1.2.3-beta.2", ">1.2.3-alpha",
		"~1.2.x-0", "^1.x-0", ">=1.2.3-01", "1.2.3-beta.x",
		// conjunctions and alternatives
		">=1.0 <2.0", ">=1.0, <2.0", ">=1.0,<2.0", ">=1.0 , <2.0", ">=1.0,,<2.0", ">= 1.0 <",
		">=1.0 <2.0 >3", "1 || 2", "1||2", ">1 <3 || >=5", ">=1.0 <2.0 ||", "1.0 | 2.0", "1|2",
		">=1|2", "1 2", "1 ,2", ">=1.0\t<2.0", "\t>=1.0\n", "1.0 \n 2.0", " >= 1.2 , < 3 ",
		"<2 || >=2.0.0-0 <2.1", "~1.2 || ^2 || 3.x", ">=1.2.3 <1.2.3",
		// hyphen ranges
		"1.2 - 1.4.5", "1.2.3 - 2.3.4", "1.2 - 1.4.5 || 2 - 3", "1.2.3 - 2.3.4 - 5", " - 1",
		"1 -2", "1- 2", "1 - ", "1.x - 2.x", "* - 2", "1.0.0-rc.1 - 2.0.0", "v1 - v2",
		">1 - 2", "1 - 2 -beta - 3 2-beta - 3", "1 - 2 1 - 2", "1 - 22 - 3", "1 - 2, 3 - 4",
		"1.2.3 -  2.3.4", "1.2.3\t-\t2.3.4",
		// broken versions inside comparisons
		"1.2.3.4", ">=01", "abc", "1.2.3 abc", "1x.2.3", ">=1.2.3-", "1.2.3-+", "v", ">v1",
		"V1.2.3", "~>", "^", ">=", "18446744073709551616", ">=1.18446744073709551616",
		"1.2.3-\u03b2", ">=1.0 \u00a0<2.0",
	}
	ops := []string{"", "=", "!=", ">", "<", ">=", "=>", "<=", "=<", "~", "~>", "^"}
	operands := []string{"1", "1.2", "1.2.3", "1.x", "0", "0.1", "0.0.1", "*", "1.2.3-beta",
		"2.0.0-0"}
	seen := map[string]bool{}
	for _, s := range in {
		seen[s] = true
	}
	for _, op := range ops {
		for _, operand := range operands {
			if s := op + operand; !seen[s] {
				seen[s] = true
				in = append(in, s)
			}
		}
	}
	return in
}

// semverRangeInputs are made-up texts full of hyphen ranges, to pin down where each range is
// substituted when one range's text occurs more than once. A fixed linear congruential sequence
// picks the pieces, so the list is the same on every run.
func semverRangeInputs() []string {
	state := uint32(12345)
	next := func(n int) int {
		state = state*1103515245 + 12345
		return int((state >> 16) % uint32(n))
	}
	var in []string
	seen := map[string]bool{}
	add := func(s string) {
		if !seen[s] && strings.Contains(s, "-") {
			seen[s] = true
			in = append(in, s)
		}
	}
	// loose pieces
	pieces := []string{"1", "2", "1.2", "2-beta", "beta", "v1", "x", "1.x", " ", " - ", "  -  ",
		"-", ",", ", ", "||", " || ", "\t-\t", ">", ">=", "~", "^"}
	for len(in) < 150 {
		var b strings.Builder
		for k := 3 + next(10); k > 0; k-- {
			b.WriteString(pieces[next(len(pieces))])
		}
		add(b.String())
	}
	// whole ranges and near-ranges, often the same text twice
	items := []string{"1 - 2", "2 - 3", "1 - 22", "2-beta - 3", " 2-beta - 3", "1.x - 2", "v1 - 2",
		"-beta", "2", "1", "-", " - ", " -beta - 3", "1.2.3 - 1.2.3", ">=1"}
	seps := []string{" ", "", ", ", " || ", "  ", ","}
	for len(in) < 300 {
		var b strings.Builder
		b.WriteString(items[next(len(items))])
		for k := 1 + next(4); k > 0; k-- {
			b.WriteString(seps[next(len(seps))])
			b.WriteString(items[next(len(items))])
		}
		add(b.String())
	}
	return in
}

func writeTable(path string, items []string) error {
	var b strings.Builder
	for _, s := range items {
		j, err := json.Marshal(s)
		if err != nil {
			return err
		}
		b.Write(j)
		b.WriteByte('\n')
	}
	return os.WriteFile(path, []byte(b.String()), 0o644)
}

func readTable(path string) ([]string, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var out []string
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for sc.Scan() {
		var s string
		if err := json.Unmarshal(sc.Bytes(), &s); err != nil {
			return nil, fmt.Errorf("%s: %v", path, err)
		}
		out = append(out, s)
	}
	return out, sc.Err()
}

type semverParsed struct {
	Error      string `json:"error,omitempty"`
	String     string `json:"string,omitempty"`
	Original   string `json:"original,omitempty"`
	Major      uint64 `json:"major"`
	Minor      uint64 `json:"minor"`
	Patch      uint64 `json:"patch"`
	Prerelease string `json:"prerelease"`
	Metadata   string `json:"metadata"`
	IncMajor   string `json:"incMajor,omitempty"` // Original() of the result
	IncMinor   string `json:"incMinor,omitempty"`
	IncPatch   string `json:"incPatch,omitempty"`
}

func semverParsedOf(v *semver.Version, err error) semverParsed {
	if err != nil {
		return semverParsed{Error: err.Error()}
	}
	maj, min, pat := v.IncMajor(), v.IncMinor(), v.IncPatch()
	return semverParsed{
		String: v.String(), Original: v.Original(), Major: v.Major(), Minor: v.Minor(),
		Patch: v.Patch(), Prerelease: v.Prerelease(), Metadata: v.Metadata(),
		IncMajor: maj.Original(), IncMinor: min.Original(), IncPatch: pat.Original(),
	}
}

func newEncoder() *json.Encoder {
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	return enc
}

// parsedVersions reads a table and keeps the texts that NewVersion accepts.
func parsedVersions(path string) ([]string, []*semver.Version, error) {
	texts, err := readTable(path)
	if err != nil {
		return nil, nil, err
	}
	var keep []string
	var vs []*semver.Version
	for _, s := range texts {
		if v, err := semver.NewVersion(s); err == nil {
			keep = append(keep, s)
			vs = append(vs, v)
		}
	}
	return keep, vs, nil
}

// semverBig is a long text: a prefix, a unit repeated count times, and a tail.
type semverBig struct {
	Kind   string `json:"kind"` // "constraint" or "version"
	Prefix string `json:"prefix"`
	Unit   string `json:"unit"`
	Count  int    `json:"count"`
	Tail   string `json:"tail"`
}

func semverBigInputs() []semverBig {
	return []semverBig{
		{"constraint", "", "1.0.0 || ", 3000, "2.0.0"},
		{"constraint", "", "||", 5000, ""},
		{"constraint", "", "||", 5000, "1"},
		{"constraint", "", ">=1.0 ", 5000, "<2.0"},
		{"constraint", "", ">=1.0, ", 5000, "<2.0"},
		{"constraint", "", "1 - 2 ", 2000, ""},
		{"constraint", "", "1 - 2 || ", 1500, "3"},
		{"constraint", "", "x", 60000, ""},
		{"constraint", "", "1.", 30000, "1"},
		{"constraint", "", " ", 60000, ">=1"},
		{"constraint", "", "9", 60000, ""},
		{"constraint", "~1.2.3-", "beta.", 10000, "1"},
		{"constraint", "", "!=1.x ", 6000, ""},
		{"version", "", "1", 60000, ""},
		{"version", "1.2.3-", "a.", 30000, "a"},
		{"version", "1.2.3-", "a.", 30000, ""},
		{"version", "1.2.3+", "0", 60000, ""},
		{"version", "", "0", 60000, "1.2.3"},
	}
}

func headTail(s string) (int, string, string) {
	const n = 120
	if len(s) <= 2*n {
		return len(s), s, ""
	}
	return len(s), s[:n], s[len(s)-n:]
}

type semverBigRow struct {
	semverBig
	Error      bool            `json:"error"`
	TextLength int             `json:"textLength"` // of String() or of the error text
	TextHead   string          `json:"textHead"`
	TextTail   string          `json:"textTail"`
	Checks     map[string]bool `json:"checks,omitempty"`
}

func init() {
	// semver-tables DIR: writes the input tables versions.txt, check-versions.txt,
	// constraints.txt and ranges.txt into DIR.
	register("semver-tables", func(args []string) error {
		if len(args) != 1 {
			return fmt.Errorf("usage: semver-tables DIR")
		}
		tables := map[string][]string{
			"versions.txt":       semverVersionInputs(),
			"check-versions.txt": semverCheckVersions(),
			"constraints.txt":    semverConstraintInputs(),
			"ranges.txt":         semverRangeInputs(),
		}
		for name, items := range tables {
			if err := writeTable(filepath.Join(args[0], name), items); err != nil {
				return err
			}
		}
		return nil
	})

	// semver-versions TABLE: NewVersion and StrictNewVersion of every text.
	register("semver-versions", func(args []string) error {
		if len(args) != 1 {
			return fmt.Errorf("usage: semver-versions TABLE")
		}
		texts, err := readTable(args[0])
		if err != nil {
			return err
		}
		enc := newEncoder()
		for _, s := range texts {
			row := struct {
				Input  string       `json:"input"`
				New    semverParsed `json:"new"`
				Strict semverParsed `json:"strict"`
			}{Input: s, New: semverParsedOf(semver.NewVersion(s)),
				Strict: semverParsedOf(semver.StrictNewVersion(s))}
			if err := enc.Encode(row); err != nil {
				return err
			}
		}
		return nil
	})

	// semver-compare TABLE: Compare of every ordered pair of the texts NewVersion accepts.
	register("semver-compare", func(args []string) error {
		if len(args) != 1 {
			return fmt.Errorf("usage: semver-compare TABLE")
		}
		texts, vs, err := parsedVersions(args[0])
		if err != nil {
			return err
		}
		enc := newEncoder()
		for i := range vs {
			for j := range vs {
				row := struct {
					A       string `json:"a"`
					B       string `json:"b"`
					Compare int    `json:"compare"`
				}{texts[i], texts[j], vs[i].Compare(vs[j])}
				if err := enc.Encode(row); err != nil {
					return err
				}
			}
		}
		return nil
	})

	// semver-constraints TABLE: NewConstraint of every text.
	register("semver-constraints", func(args []string) error {
		if len(args) != 1 {
			return fmt.Errorf("usage: semver-constraints TABLE")
		}
		texts, err := readTable(args[0])
		if err != nil {
			return err
		}
		enc := newEncoder()
		for _, s := range texts {
			row := struct {
				Input  string `json:"input"`
				Error  string `json:"error,omitempty"`
				String string `json:"string,omitempty"`
			}{Input: s}
			if c, err := semver.NewConstraint(s); err != nil {
				row.Error = err.Error()
			} else {
				row.String = c.String()
			}
			if err := enc.Encode(row); err != nil {
				return err
			}
		}
		return nil
	})

	// semver-check VERSIONS CONSTRAINTS: Check and Validate of every version NewVersion accepts
	// against every constraint NewConstraint accepts.
	register("semver-check", func(args []string) error {
		if len(args) != 2 {
			return fmt.Errorf("usage: semver-check VERSIONS CONSTRAINTS")
		}
		vtexts, vs, err := parsedVersions(args[0])
		if err != nil {
			return err
		}
		ctexts, err := readTable(args[1])
		if err != nil {
			return err
		}
		enc := newEncoder()
		for _, cs := range ctexts {
			c, err := semver.NewConstraint(cs)
			if err != nil {
				continue
			}
			for i, v := range vs {
				ok, errs := c.Validate(v)
				row := struct {
					Constraint string   `json:"constraint"`
					Version    string   `json:"version"`
					Check      bool     `json:"check"`
					Validate   bool     `json:"validate"`
					Reasons    []string `json:"reasons,omitempty"`
				}{Constraint: cs, Version: vtexts[i], Check: c.Check(v), Validate: ok}
				for _, e := range errs {
					row.Reasons = append(row.Reasons, e.Error())
				}
				if err := enc.Encode(row); err != nil {
					return err
				}
			}
		}
		return nil
	})

	// semver-big: long generated texts; the results are summarised by length, head and tail.
	register("semver-big", func(args []string) error {
		checks := []string{"1.0.0", "1.5.0", "2.0.0", "1.0.0-rc.1", "3.0.0", "1.2.3-beta.1"}
		enc := newEncoder()
		for _, in := range semverBigInputs() {
			text := in.Prefix + strings.Repeat(in.Unit, in.Count) + in.Tail
			row := semverBigRow{semverBig: in}
			var out string
			if in.Kind == "constraint" {
				c, err := semver.NewConstraint(text)
				if err != nil {
					row.Error, out = true, err.Error()
				} else {
					out = c.String()
					row.Checks = map[string]bool{}
					for _, s := range checks {
						row.Checks[s] = c.Check(semver.MustParse(s))
					}
				}
			} else {
				v, err := semver.NewVersion(text)
				if err != nil {
					row.Error, out = true, err.Error()
				} else {
					out = v.String()
				}
			}
			row.TextLength, row.TextHead, row.TextTail = headTail(out)
			if err := enc.Encode(row); err != nil {
				return err
			}
		}
		return nil
	})
}

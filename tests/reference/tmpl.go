package main

// Go's text/template answering a corpus of template cases: the output of each execution and
// the error text of failed parses and executions.
//
// Case files hold blocks separated by blank lines; each line is "key: value", and a value that
// starts with a double quote is a JSON string (for newlines and other escapes). Keys:
//   name    the case (and template) name, unique
//   tmpl    the template text
//   parse2  a second text parsed into the same template afterwards
//   data    the data: "@fixture" for the typed fixture below, else YAML/JSON read through
//           sigs.k8s.io/yaml (numbers become float64); absent means nil
//   opts    options for Option, separated by spaces
//   exec    the associated template to run with ExecuteTemplate instead of Execute
//   delims  the left and right delimiters, separated by a space
// Lines starting with '#' are comments. The answer is one JSON object per case:
// {"name":..., "out":..., "err":...} where out is what was written (also on error).

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
	"text/template"
	"time"

	"sigs.k8s.io/yaml"
)

type tmplCase struct {
	Name, Tmpl, Parse2, Data, Opts, Exec, Delims string
	HasData, HasParse2                           bool
}

func readTmplCases(path string) ([]tmplCase, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var cases []tmplCase
	var cur *tmplCase
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	lineNo := 0
	for sc.Scan() {
		lineNo++
		line := sc.Text()
		if strings.HasPrefix(line, "#") {
			continue
		}
		if line == "" {
			if cur != nil {
				cases = append(cases, *cur)
				cur = nil
			}
			continue
		}
		key, val, ok := strings.Cut(line, ": ")
		if !ok {
			if strings.HasSuffix(line, ":") {
				key, val = strings.TrimSuffix(line, ":"), ""
			} else {
				return nil, fmt.Errorf("%s:%d: expected key: value", path, lineNo)
			}
		}
		if strings.HasPrefix(val, `"`) {
			if err := json.Unmarshal([]byte(val), &val); err != nil {
				return nil, fmt.Errorf("%s:%d: %v", path, lineNo, err)
			}
		}
		if cur == nil {
			cur = &tmplCase{}
		}
		switch key {
		case "name":
			cur.Name = val
		case "tmpl":
			cur.Tmpl = val
		case "parse2":
			cur.Parse2, cur.HasParse2 = val, true
		case "data":
			cur.Data, cur.HasData = val, true
		case "opts":
			cur.Opts = val
		case "exec":
			cur.Exec = val
		case "delims":
			cur.Delims = val
		default:
			return nil, fmt.Errorf("%s:%d: unknown key %q", path, lineNo, key)
		}
	}
	if cur != nil {
		cases = append(cases, *cur)
	}
	return cases, sc.Err()
}

// fixtureObj is a host object with exported and unexported fields and methods.
type fixtureObj struct {
	Name   string
	Count  int
	Inner  *fixtureObj
	hidden int
}

func (o *fixtureObj) Greet(who string) string { return "hello " + who + " from " + o.Name }
func (o *fixtureObj) Twice(n int) int         { return 2 * n }
func (o *fixtureObj) Fail() (string, error)   { return "", errors.New("method failed") }
func (o *fixtureObj) Names(sep string, names ...string) string {
	return strings.Join(names, sep)
}

// tmplFixture is the typed data of "@fixture" cases; the C++ test builds the same values.
func tmplFixture() interface{} {
	return map[string]interface{}{
		"I":      17,
		"Neg":    -3,
		"I64":    int64(-5),
		"U":      uint64(7),
		"F":      2.5,
		"Big":    1e6,
		"S":      "str",
		"E":      "",
		"T":      true,
		"Fa":     false,
		"Z":      0,
		"SS":     []string{"a", "b"},
		"IS":     []interface{}{1, "two", 3.0, nil},
		"MSS":    map[string]string{"k": "v", "a": "b"},
		"MI":     map[string]int{"one": 1, "two": 2},
		"M":      map[string]interface{}{"x": 1, "y": map[string]interface{}{"z": "deep"}, "n": nil},
		"AM":     map[interface{}]interface{}{"k": "v", "a": 1},
		"Nil":    nil,
		"Obj":    &fixtureObj{Name: "obj", Count: 3},
		"Fn":     func(a, b int) int { return a + b },
		"FnErr":  func() (string, error) { return "", errors.New("fn failed") },
		"FnV":    func(sep string, xs ...string) string { return strings.Join(xs, sep) },
		"FnAny":  func(x interface{}) interface{} { return x },
		"Bytes":  []byte("hi"),
		"EmptyL": []interface{}{},
		"EmptyM": map[string]interface{}{},
		"Lists":  []interface{}{[]interface{}{1, 2}, []interface{}{3}},
	}
}

// tmplTestFuncs are functions with typed parameters, to check argument conversion; the C++ test
// registers the same ones.
func tmplTestFuncs() template.FuncMap {
	return template.FuncMap{
		"tUpper": strings.ToUpper,
		"tAdd":   func(a, b int) int { return a + b },
		"tAdd64": func(a, b int64) int64 { return a + b },
		"tFadd":  func(a, b float64) float64 { return a + b },
		"tJoin":  func(xs []string, sep string) string { return strings.Join(xs, sep) },
		"tFail":  func() (string, error) { return "", errors.New("boom") },
		"tVjoin": func(sep string, xs ...string) string { return strings.Join(xs, sep) },
		"tEcho":  func(x interface{}) interface{} { return x },
		"tNil":   func() interface{} { return nil },
		"tBool":  func(b bool) string { return fmt.Sprint(!b) },
		"tUint":  func(u uint64) uint64 { return u + 1 },
		"tList":  func(xs ...interface{}) []interface{} { return xs },
		"tMap":   func() map[string]interface{} { return map[string]interface{}{"a": 1, "b": "two"} },
		"tStrs":  func() []string { return []string{"x", "y"} },
		"tLen":   func(xs []interface{}) int { return len(xs) },
		"tKeys":  func(m map[string]interface{}) int { return len(m) },
		"tCheck": func(n int) (int, error) {
			if n < 0 {
				return 0, errors.New("negative")
			}
			return n * 10, nil
		},
		"tNilMap": func() map[string]interface{} { return nil },
	}
}

func runTmplCase(c tmplCase) (out string, err error) {
	var buf bytes.Buffer
	defer func() {
		if r := recover(); r != nil {
			out, err = buf.String(), fmt.Errorf("panic: %v", r)
		}
	}()
	t := template.New(c.Name)
	if c.Delims != "" {
		l, r, _ := strings.Cut(c.Delims, " ")
		t.Delims(l, r)
	}
	t.Funcs(tmplTestFuncs())
	if c.Opts != "" {
		t.Option(strings.Fields(c.Opts)...)
	}
	if _, err := t.Parse(c.Tmpl); err != nil {
		return "", err
	}
	if c.HasParse2 {
		if _, err := t.Parse(c.Parse2); err != nil {
			return "", err
		}
	}
	var data interface{}
	if c.HasData {
		if c.Data == "@fixture" {
			data = tmplFixture()
		} else if err := yaml.Unmarshal([]byte(c.Data), &data); err != nil {
			return "", fmt.Errorf("bad data: %v", err)
		}
	}
	if c.Exec != "" {
		err = t.ExecuteTemplate(&buf, c.Exec, data)
	} else {
		err = t.Execute(&buf, data)
	}
	return buf.String(), err
}

func init() {
	register("tmpl-cases", func(args []string) error {
		if len(args) != 1 {
			return errors.New("usage: tmpl-cases CASES_FILE")
		}
		cases, err := readTmplCases(args[0])
		if err != nil {
			return err
		}
		seen := map[string]bool{}
		w := bufio.NewWriter(os.Stdout)
		defer w.Flush()
		for _, c := range cases {
			if seen[c.Name] {
				return fmt.Errorf("duplicate case %q", c.Name)
			}
			seen[c.Name] = true
			out, err := runTmplCase(c)
			row := map[string]string{"name": c.Name, "out": out, "err": ""}
			if err != nil {
				row["err"] = err.Error()
			}
			b, _ := json.Marshal(row)
			w.Write(b)
			w.WriteByte('\n')
		}
		return nil
	})
}

// tmplBenchFuncs are the few helpers of bench/tmpl_core/chart.tmpl; bench/tmpl_core/tmpl_core_bench.cpp
// defines the same ones.
func tmplBenchFuncs(t **template.Template) template.FuncMap {
	orDefault := func(def string) func(v interface{}) string {
		return func(v interface{}) string {
			if v == nil {
				return def
			}
			return fmt.Sprint(v)
		}
	}
	return template.FuncMap{
		"default_proto": orDefault("TCP"),
		"default_type":  orDefault("ClusterIP"),
		"include_labels": func(data interface{}) (string, error) {
			var buf bytes.Buffer
			err := (*t).ExecuteTemplate(&buf, "app.labels", data)
			return buf.String(), err
		},
		"nindent": func(n int, s string) string {
			pad := strings.Repeat(" ", n)
			return "\n" + pad + strings.ReplaceAll(s, "\n", "\n"+pad)
		},
	}
}

func init() {
	// tmpl-bench TEMPLATE DATA N: renders the template N times; prints renders per second and the
	// size and a checksum of the output, so that the C++ benchmark can check it did the same work.
	register("tmpl-bench", func(args []string) error {
		if len(args) != 3 {
			return errors.New("usage: tmpl-bench TEMPLATE DATA N")
		}
		text, err := os.ReadFile(args[0])
		if err != nil {
			return err
		}
		raw, err := os.ReadFile(args[1])
		if err != nil {
			return err
		}
		var data interface{}
		if err := json.Unmarshal(raw, &data); err != nil {
			return err
		}
		var n int
		fmt.Sscan(args[2], &n)
		var t *template.Template
		t = template.New("chart").Funcs(tmplBenchFuncs(&t))
		if _, err := t.Parse(string(text)); err != nil {
			return err
		}
		var out string
		start := time.Now()
		for i := 0; i < n; i++ {
			var buf bytes.Buffer
			if err := t.Execute(&buf, data); err != nil {
				return err
			}
			out = buf.String()
		}
		secs := time.Since(start).Seconds()
		fmt.Printf("renders/s %.1f bytes %d fnv %08x\n", float64(n)/secs, len(out), fnv32(out))
		return nil
	})
}

func fnv32(s string) uint32 {
	h := uint32(2166136261)
	for i := 0; i < len(s); i++ {
		h ^= uint32(s[i])
		h *= 16777619
	}
	return h
}

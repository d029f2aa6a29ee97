package main

// Sprig's function map (and Helm's additions, mirrored by small functions below) answering a
// corpus of template cases, for the C++ function library's golden test.
//
// Case files hold blocks separated by blank lines, one "key: value" per line; a value that
// starts with a double quote is a JSON string. Keys:
//   name    the case name (and template name), unique
//   mode    "sprig" (default): Sprig's TxtFuncMap without env/expandenv, plain text/template,
//           raw output and error; "helm": Helm's function map and engine conventions (the case
//           is a file template of the set "gotpl", missingkey=zero, "<no value>" removed,
//           parse/execution errors shortened as Helm's engine does)
//   tmpl    the template text
//   values  YAML for .Values (read through sigs.k8s.io/yaml); absent means the shared fixture
// Lines starting with '#' are comments. The answer is one JSON object per case:
// {"name":..., "out":..., "err":...}.
//
// The data is {"Values": <values>, "Release": {Name, Namespace, IsInstall, IsUpgrade, Revision,
// Service}} as Helm gives it, and "Bytes", a []byte (what .Files.GetBytes hands a template).

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"regexp"
	"sort"
	"strings"
	"text/template"
	"time"

	"github.com/BurntSushi/toml"
	"github.com/Masterminds/sprig/v3"
	"sigs.k8s.io/yaml"
)

type sprigCase struct {
	Name, Mode, Tmpl, Values string
	HasValues                bool
}

func readSprigCases(path string) ([]sprigCase, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var cases []sprigCase
	var cur *sprigCase
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	for lineNo := 1; sc.Scan(); lineNo++ {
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
			return nil, fmt.Errorf("%s:%d: expected key: value", path, lineNo)
		}
		if strings.HasPrefix(val, `"`) {
			if err := json.Unmarshal([]byte(val), &val); err != nil {
				return nil, fmt.Errorf("%s:%d: %v", path, lineNo, err)
			}
		}
		if cur == nil {
			cur = &sprigCase{Mode: "sprig"}
		}
		switch key {
		case "name":
			cur.Name = val
		case "mode":
			cur.Mode = val
		case "tmpl":
			cur.Tmpl = val
		case "values":
			cur.Values, cur.HasValues = val, true
		default:
			return nil, fmt.Errorf("%s:%d: unknown key %q", path, lineNo, key)
		}
	}
	if cur != nil {
		cases = append(cases, *cur)
	}
	return cases, sc.Err()
}

// sprigFixture is the .Values of cases without their own values.
const sprigFixture = `
name: my-app
replicas: 3
ratio: 2.5
big: 1000000
neg: -7
zero: 0
empty: ""
flag: true
off: false
nothing: null
octal: "0755"
numstr: "42"
list: [a, b, c]
nums: [3, 1, 2]
mixed: [1, two, 3.5, true, null]
dup: [a, b, a, c, b]
emptyList: []
emptyMap: {}
nested:
  a:
    b:
      c: deep
  port: 8080
labels:
  app: web
  tier: frontend
image:
  repository: nginx
  tag: "1.25"
text: |
  line one
  line two
spaces: "  padded  "
unicode: "héllo wörld ß"
url: "https://user:pa%20ss@example.com:8443/a/b%2Fc?x=1&y=2#frag"
`

// sprigData builds the top-level data of a case.
func sprigData(c sprigCase) (map[string]interface{}, error) {
	text := sprigFixture
	if c.HasValues {
		text = c.Values
	}
	vals := map[string]interface{}{}
	if err := yaml.Unmarshal([]byte(text), &vals); err != nil {
		return nil, fmt.Errorf("bad values: %v", err)
	}
	return map[string]interface{}{
		"Values": vals,
		"Release": map[string]interface{}{
			"Name":      "release-name",
			"Namespace": "default",
			"IsInstall": true,
			"IsUpgrade": false,
			"Revision":  1,
			"Service":   "Helm",
		},
		"Bytes": []byte("hi\xff<&"),
	}, nil
}

func sprigFuncs() template.FuncMap {
	f := sprig.TxtFuncMap()
	delete(f, "env")
	delete(f, "expandenv")
	return f
}

// ---- Helm's engine conventions, mirrored --------------------------------------------------

const helmMaxIncludes = 1000

var helmErrMarks = regexp.MustCompile(`HELM_ERR_START((?s).*)HELM_ERR_END`)

func helmMark(msg string) string { return "HELM_ERR_START" + msg + "HELM_ERR_END" }

func helmToYaml(v interface{}) string {
	b, err := yaml.Marshal(v)
	if err != nil {
		return ""
	}
	return strings.TrimSuffix(string(b), "\n")
}

func helmFromYaml(s string) map[string]interface{} {
	m := map[string]interface{}{}
	if err := yaml.Unmarshal([]byte(s), &m); err != nil {
		m["Error"] = err.Error()
	}
	return m
}

func helmFromYamlArray(s string) []interface{} {
	a := []interface{}{}
	if err := yaml.Unmarshal([]byte(s), &a); err != nil {
		a = []interface{}{err.Error()}
	}
	return a
}

func helmToJson(v interface{}) string {
	b, err := json.Marshal(v)
	if err != nil {
		return ""
	}
	return string(b)
}

func helmFromJson(s string) map[string]interface{} {
	m := map[string]interface{}{}
	if err := json.Unmarshal([]byte(s), &m); err != nil {
		m["Error"] = err.Error()
	}
	return m
}

func helmFromJsonArray(s string) []interface{} {
	a := []interface{}{}
	if err := json.Unmarshal([]byte(s), &a); err != nil {
		a = []interface{}{err.Error()}
	}
	return a
}

func helmToToml(v interface{}) string {
	var b bytes.Buffer
	if err := toml.NewEncoder(&b).Encode(v); err != nil {
		return err.Error()
	}
	return b.String()
}

// helmBind adds include and tpl bound to the template set t, sharing one include counter.
func helmBind(t *template.Template, counts map[string]int) {
	t.Funcs(template.FuncMap{
		"include": func(name string, data interface{}) (string, error) {
			if n, ok := counts[name]; ok && n > helmMaxIncludes {
				return "", fmt.Errorf("rendering template has a nested reference name: %s: %w", name,
					errors.New("unable to execute template"))
			}
			counts[name]++
			var buf strings.Builder
			err := t.ExecuteTemplate(&buf, name, data)
			counts[name]--
			return buf.String(), err
		},
		"tpl": func(text string, data interface{}) (string, error) {
			clone, err := t.Clone()
			if err != nil {
				return "", fmt.Errorf("cannot clone template: %w", err)
			}
			clone.Option("missingkey=zero")
			helmBind(clone, counts)
			nt, err := clone.New(t.Name()).Parse(text)
			if err != nil {
				return "", fmt.Errorf("cannot parse template %q: %w", text, err)
			}
			var buf strings.Builder
			if err := nt.Execute(&buf, data); err != nil {
				return "", fmt.Errorf("error during tpl function execution for %q: %w", text, err)
			}
			return strings.ReplaceAll(buf.String(), "<no value>", ""), nil
		},
	})
}

func helmFuncs() template.FuncMap {
	f := sprigFuncs()
	extra := template.FuncMap{
		"toToml":        helmToToml,
		"toYaml":        helmToYaml,
		"fromYaml":      helmFromYaml,
		"fromYamlArray": helmFromYamlArray,
		"toJson":        helmToJson,
		"fromJson":      helmFromJson,
		"fromJsonArray": helmFromJsonArray,
		"include":       func(string, interface{}) string { return "not implemented" },
		"tpl":           func(string, interface{}) interface{} { return "not implemented" },
		"required": func(warn string, val interface{}) (interface{}, error) {
			if val == nil {
				return val, errors.New(helmMark(warn))
			}
			if s, ok := val.(string); ok && s == "" {
				return val, errors.New(helmMark(warn))
			}
			return val, nil
		},
		"fail": func(msg string) (string, error) { return "", errors.New(helmMark(msg)) },
		"lookup": func(string, string, string, string) (map[string]interface{}, error) {
			return map[string]interface{}{}, nil
		},
		"getHostByName": func(string) string { return "" },
	}
	for k, v := range extra {
		f[k] = v
	}
	return f
}

func helmParseError(file string, err error) error {
	tokens := strings.Split(err.Error(), ": ")
	if len(tokens) == 1 {
		return fmt.Errorf("parse error in (%s): %s", file, err)
	}
	return fmt.Errorf("parse error at (%s): %s", tokens[1], tokens[len(tokens)-1])
}

func helmExecError(file string, err error) error {
	if _, ok := err.(template.ExecError); !ok {
		return err
	}
	tokens := strings.SplitN(err.Error(), ": ", 3)
	if len(tokens) != 3 {
		return fmt.Errorf("execution error in (%s): %s", file, err)
	}
	if parts := helmErrMarks.FindStringSubmatch(tokens[2]); len(parts) >= 2 {
		return fmt.Errorf("execution error at (%s): %s", tokens[1], parts[1])
	}
	return err
}

// helmRender renders one file template the way Helm's engine renders each chart file.
func helmRender(name, text string, data interface{}) (string, error) {
	t := template.New("gotpl")
	t.Option("missingkey=zero")
	t.Funcs(helmFuncs())
	helmBind(t, map[string]int{})
	if _, err := t.New(name).Parse(text); err != nil {
		return "", helmParseError(name, err)
	}
	var buf strings.Builder
	if err := t.ExecuteTemplate(&buf, name, data); err != nil {
		return "", helmExecError(name, err)
	}
	return strings.ReplaceAll(buf.String(), "<no value>", ""), nil
}

func runSprigCase(c sprigCase) (out string, err error) {
	var buf strings.Builder
	defer func() {
		if r := recover(); r != nil {
			out, err = buf.String(), fmt.Errorf("panic: %v", r)
		}
	}()
	data, err := sprigData(c)
	if err != nil {
		return "", err
	}
	if c.Mode == "helm" {
		return helmRender(c.Name, c.Tmpl, data)
	}
	t, err := template.New(c.Name).Funcs(sprigFuncs()).Parse(c.Tmpl)
	if err != nil {
		return "", err
	}
	err = t.Execute(&buf, data)
	return buf.String(), err
}

func init() {
	register("sprig-cases", func(args []string) error {
		if len(args) != 1 {
			return errors.New("usage: sprig-cases CASES_FILE")
		}
		cases, err := readSprigCases(args[0])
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
			if c.Mode != "sprig" && c.Mode != "helm" {
				return fmt.Errorf("case %q: unknown mode %q", c.Name, c.Mode)
			}
			seen[c.Name] = true
			out, err := runSprigCase(c)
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
	// helm-render renders one template file with values files as Helm would (for zarn-chart
	// tpl's goldens): helm-render TEMPLATE [VALUES.yaml...]; prints the output, or the error on
	// stderr with exit status 1.
	register("helm-render", func(args []string) error {
		if len(args) < 1 {
			return errors.New("usage: helm-render TEMPLATE [VALUES...]")
		}
		text, err := os.ReadFile(args[0])
		if err != nil {
			return helmCLIError(err)
		}
		vals := map[string]interface{}{}
		for _, p := range args[1:] {
			b, err := os.ReadFile(p)
			if err != nil {
				return helmCLIError(err)
			}
			cur := map[string]interface{}{}
			if err := yaml.Unmarshal(b, &cur); err != nil {
				return helmCLIError(fmt.Errorf("failed to parse %s: %w", p, err))
			}
			vals = helmMergeMaps(vals, cur)
		}
		data := map[string]interface{}{
			"Values": vals,
			"Release": map[string]interface{}{
				"Name": "release-name", "Namespace": "default", "IsInstall": true,
				"IsUpgrade": false, "Revision": 1, "Service": "Helm",
			},
			"Template": map[string]interface{}{"Name": args[0], "BasePath": dirOf(args[0])},
		}
		out, err := helmRender(args[0], string(text), data)
		if err != nil {
			return helmCLIError(err)
		}
		fmt.Print(out)
		return nil
	})
}

// helmCLIError prints an error as the helm command does and ends the program with status 1.
func helmCLIError(err error) error {
	fmt.Fprintf(os.Stderr, "Error: %v\n", err)
	os.Exit(1)
	return nil
}

func dirOf(p string) string {
	if i := strings.LastIndex(p, "/"); i >= 0 {
		return p[:i]
	}
	return "."
}

// helmMergeMaps merges b into a copy of a: nested maps merge, anything else replaces.
func helmMergeMaps(a, b map[string]interface{}) map[string]interface{} {
	out := make(map[string]interface{}, len(a))
	for k, v := range a {
		out[k] = v
	}
	for k, v := range b {
		if vm, ok := v.(map[string]interface{}); ok {
			if bv, ok := out[k]; ok {
				if bm, ok := bv.(map[string]interface{}); ok {
					out[k] = helmMergeMaps(bm, vm)
					continue
				}
			}
		}
		out[k] = v
	}
	return out
}

// helm-bench DIR N renders the chart written by bench/tmpl_render/gen_chart.py N times the way
// Helm's engine renders a chart (a fresh template set per render: parse every file, execute
// every file whose name does not start with "_"), and prints the rate with the size and a
// checksum of one render's output.
func init() {
	register("helm-bench", func(args []string) error {
		if len(args) != 2 {
			return errors.New("usage: helm-bench CHART_DIR N")
		}
		var n int
		if _, err := fmt.Sscan(args[1], &n); err != nil || n < 1 {
			return fmt.Errorf("bad count %q", args[1])
		}
		raw, err := os.ReadFile(args[0] + "/values.yaml")
		if err != nil {
			return err
		}
		vals := map[string]interface{}{}
		if err := yaml.Unmarshal(raw, &vals); err != nil {
			return err
		}
		entries, err := os.ReadDir(args[0] + "/templates")
		if err != nil {
			return err
		}
		type file struct{ name, text string }
		var files []file
		for _, e := range entries {
			b, err := os.ReadFile(args[0] + "/templates/" + e.Name())
			if err != nil {
				return err
			}
			files = append(files, file{"bench/templates/" + e.Name(), string(b)})
		}
		// Helm parses in descending path order; the files execute in ascending order.
		sort.Slice(files, func(i, j int) bool { return files[i].name > files[j].name })
		top := map[string]interface{}{
			"Values":  vals,
			"Release": map[string]interface{}{"Name": "release-name", "Namespace": "default", "IsInstall": true, "IsUpgrade": false, "Revision": 1, "Service": "Helm"},
			"Chart":   map[string]interface{}{"Name": "bench", "Version": "0.1.0"},
		}
		var out strings.Builder
		start := time.Now()
		for r := 0; r < n; r++ {
			out.Reset()
			t := template.New("gotpl")
			t.Option("missingkey=zero")
			t.Funcs(helmFuncs())
			helmBind(t, map[string]int{})
			for _, f := range files {
				if _, err := t.New(f.name).Parse(f.text); err != nil {
					return helmParseError(f.name, err)
				}
			}
			for i := len(files) - 1; i >= 0; i-- {
				f := files[i]
				if strings.HasPrefix(f.name[strings.LastIndex(f.name, "/")+1:], "_") {
					continue
				}
				top["Template"] = map[string]interface{}{"Name": f.name, "BasePath": "bench/templates"}
				var buf strings.Builder
				if err := t.ExecuteTemplate(&buf, f.name, top); err != nil {
					return helmExecError(f.name, err)
				}
				out.WriteString(strings.ReplaceAll(buf.String(), "<no value>", ""))
			}
		}
		secs := time.Since(start).Seconds()
		fmt.Printf("%d renders in %.3fs: %.2f renders/s, %d bytes, sha256 %x\n", n, secs,
			float64(n)/secs, out.Len(), sha256.Sum256([]byte(out.String())))
		return nil
	})
}

// func-names prints the names of Sprig's function map without env and expandenv ("sprig") or
// of Helm's ("helm"), one per line, sorted.
func init() {
	register("func-names", func(args []string) error {
		if len(args) != 1 || (args[0] != "sprig" && args[0] != "helm") {
			return errors.New("usage: func-names sprig|helm")
		}
		m := sprigFuncs()
		if args[0] == "helm" {
			m = helmFuncs()
		}
		names := make([]string, 0, len(m))
		for k := range m {
			names = append(names, k)
		}
		sort.Strings(names)
		for _, n := range names {
			fmt.Println(n)
		}
		return nil
	})
}
